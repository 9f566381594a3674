#include "system/exe_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/test_util.h"

namespace sys {
namespace {

// A read-only literal of this executable, as the generated chunks are,
// longer than the reader's window, so that it comes in pieces.
constexpr char kLiteralChars[] = KB_LINES4096 "the end";
constexpr std::string_view kLiteral(kLiteralChars, sizeof kLiteralChars - 1);
static_assert(kLiteral.size() > ExeTextReader::kWindow);

// A writable global, whose bytes the file does not hold.
char writable[] = "written at run time";

// Whatever a chunk is and wherever it lies, Load gives its characters, a
// piece at a time, and Copy all of them. On Linux a chunk in the executable's read-only data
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
      // Copy gives the same characters in one go, from the file or not.
      std::string all(c.chunk.size(), '?');
      ExeTextReader::Copy(c.chunk, all.data());
      EXPECT_EQ(all, c.chunk);
    }
  }
}

#if defined(__linux__)
TEST(ExeTextReader, AvailableOnLinux) {
  EXPECT_TRUE(ExeTextReader::Available());
}
#endif

}  // namespace
}  // namespace sys
