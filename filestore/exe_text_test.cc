#include "filestore/exe_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace filestore {
namespace {

// A read-only literal of this executable, as the generated chunks are.
#define KB_LINE "H4sIAAAAAAAA/0tMSgYAAAD//wMAQ5bJ2QIAAAA=abcdefghijklmnopqrstuvwxyz0123456789\n"
#define KB_LINES4 KB_LINE KB_LINE KB_LINE KB_LINE
#define KB_LINES16 KB_LINES4 KB_LINES4 KB_LINES4 KB_LINES4
#define KB_LINES64 KB_LINES16 KB_LINES16 KB_LINES16 KB_LINES16
#define KB_LINES256 KB_LINES64 KB_LINES64 KB_LINES64 KB_LINES64
#define KB_LINES1024 KB_LINES256 KB_LINES256 KB_LINES256 KB_LINES256
#define KB_LINES4096 KB_LINES1024 KB_LINES1024 KB_LINES1024 KB_LINES1024
// Longer than the reader's window, so that it comes in pieces.
constexpr char kLiteralChars[] = KB_LINES4096 "the end";
constexpr std::string_view kLiteral(kLiteralChars, sizeof kLiteralChars - 1);
static_assert(kLiteral.size() > ExeTextReader::kWindow);

// A writable global, whose bytes the file does not hold.
char writable[] = "written at run time";

// Whatever a chunk is and wherever it lies, Load gives its characters, a
// piece at a time. On Linux a chunk in the executable's read-only data
// comes from the file, into the reader's window; one elsewhere is handed
// out as it is.
TEST(ExeTextReader, GivesEveryChunkItsOwnCharacters) {
  writable[0] = 'W';
  const std::string heap(kLiteral.substr(100));
  struct Case {
    const char* name;
    std::string_view chunk;
    bool fromFile;  // where the executable's file can be read
  };
  const Case cases[] = {
      {"whole literal", kLiteral, true},
      {"inside a literal", kLiteral.substr(81, 4000), true},
      {"literal's last bytes", kLiteral.substr(kLiteral.size() - 3), true},
      {"on the heap", heap, false},
      {"writable global", writable, false},
  };
  ExeTextReader reader;
  for (int round = 0; round < 2; ++round) {  // the window reused
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string got;
      bool copied = false;
      for (std::string_view rest = c.chunk; !rest.empty();) {
        std::string_view piece = reader.Load(rest);
        ASSERT_FALSE(piece.empty());
        ASSERT_LE(piece.size(), rest.size());
        copied = copied || piece.data() != rest.data();
        got.append(piece);
        rest.remove_prefix(piece.size());
      }
      EXPECT_EQ(got, c.chunk);
      EXPECT_EQ(copied, c.fromFile && ExeTextReader::Available());
    }
  }
}

#if defined(__linux__)
TEST(ExeTextReader, AvailableOnLinux) {
  EXPECT_TRUE(ExeTextReader::Available());
}
#endif

}  // namespace
}  // namespace filestore
