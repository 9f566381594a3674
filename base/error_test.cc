#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace base {
namespace {

// Every error with a fixed text has the kind that goes with it, and exactly
// one predicate answers true for each kind (none for kOther).
TEST(ErrorTest, KindsTextsAndPredicates) {
  struct Case {
    Error err;
    const char* text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {Error("anything"), "anything", ErrorKind::kOther},
      {EOFError(), "EOF", ErrorKind::kEOF},
      {UnexpectedEOFError(), "unexpected EOF", ErrorKind::kUnexpectedEOF},
      {NotExistError(), "file does not exist", ErrorKind::kNotExist},
      {NotDirectoryError(), "not a directory", ErrorKind::kNotDirectory},
      {CorruptError("gzip: invalid checksum"), "gzip: invalid checksum",
       ErrorKind::kCorrupt},
      {Error("write x: No space left on device", ErrorKind::kIO),
       "write x: No space left on device", ErrorKind::kIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.Kind(), c.kind);
    const bool says[] = {c.err.IsEOF(),      c.err.IsUnexpectedEOF(),
                         c.err.IsNotExist(), c.err.IsNotDirectory(),
                         c.err.IsCorrupt(),  c.err.IsIO()};
    const ErrorKind of[] = {ErrorKind::kEOF,      ErrorKind::kUnexpectedEOF,
                            ErrorKind::kNotExist, ErrorKind::kNotDirectory,
                            ErrorKind::kCorrupt,  ErrorKind::kIO};
    for (std::size_t i = 0; i < std::size(says); ++i) {
      EXPECT_EQ(says[i], of[i] == c.kind) << "predicate " << i;
    }
  }
}

// Equality needs both the text and the kind: an error made from the text
// "EOF" alone is not the end of the data.
TEST(ErrorTest, EqualityComparesTextAndKind) {
  EXPECT_EQ(EOFError(), EOFError());
  EXPECT_NE(Error("EOF"), EOFError());
  EXPECT_NE(Error("file does not exist", ErrorKind::kIO), NotExistError());
  EXPECT_NE(CorruptError("a"), CorruptError("b"));
  EXPECT_EQ(Error("x", ErrorKind::kCorrupt), CorruptError("x"));
}

TEST(ErrorTest, SysErrorKeepsItsTextAndSortsTheErrno) {
  struct Case {
    int errnum;
    const char* text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, "open /a/b: No such file or directory", ErrorKind::kNotExist},
      {ENOTDIR, "open /a/b: Not a directory", ErrorKind::kNotDirectory},
      {EACCES, "open /a/b: Permission denied", ErrorKind::kIO},
      {ENOSPC, "open /a/b: No space left on device", ErrorKind::kIO},
      {EISDIR, "open /a/b: Is a directory", ErrorKind::kIO},
  };
  for (const Case& c : cases) {
    Error err = SysError("open", "/a/b", c.errnum);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(err.Kind(), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace base
