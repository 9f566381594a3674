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
constexpr std::string_view kLiteral = KB_LINES64 "the end";

// A writable global, whose bytes the file does not hold.
char writable[] = "written at run time";

// Whatever a chunk is and wherever it lies, Load gives its characters.
// On Linux a chunk in the executable's read-only data comes from the
// file, into the reader's window; one elsewhere is handed out as it is.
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
      std::string_view got = reader.Load(c.chunk);
      EXPECT_EQ(got, c.chunk) << c.name;
      const bool copied = got.data() != c.chunk.data();
      EXPECT_EQ(copied, c.fromFile && ExeTextReader::Available()) << c.name;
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
