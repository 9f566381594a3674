#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <string>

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
// The system's text, whichever form of strerror_r the C library has, and a
// text of its own for a number the system does not know.
TEST(ErrnoTextTest, IsTheSystemsTextOrSaysItIsUnknown) {
  EXPECT_EQ(ErrnoText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(ErrnoText(EACCES), std::strerror(EACCES));
  const std::string unknown = ErrnoText(123456);
  EXPECT_NE(unknown.find("123456"), std::string::npos) << unknown;
  EXPECT_EQ(SysError("open", "/x", ENOTDIR).Text(), "open /x: " + ErrnoText(ENOTDIR));
}

// A Status reads as the optional error it replaced.
TEST(StatusTest, ReadsAsAnOptionalError) {
  Status ok = std::nullopt;
  Status err = Error("boom", ErrorKind::kIO);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok == std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "boom");
  EXPECT_TRUE(err == Error("boom", ErrorKind::kIO));
  EXPECT_FALSE(err == Error("boom"));  // another kind
  EXPECT_FALSE(ok == err);
  err.reset();
  EXPECT_TRUE(err == ok);
}

}  // namespace base
