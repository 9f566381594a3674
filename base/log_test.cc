#include "base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// A logged message is always one line: control bytes become escapes, and
// every other text reads as it stands.
TEST(EscapeControlsTest, EscapesControlBytesOnly) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"Error creating files, error crating file '/tmp/a b', open /tmp/a b: "
       "File exists ",
       "Error creating files, error crating file '/tmp/a b', open /tmp/a b: "
       "File exists "},
      {R"(back\slash "quoted" $HOME; 'x')", R"(back\slash "quoted" $HOME; 'x')"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
      {std::string("nul\0end\x01\x1f", 9), R"(nul\x00end\x01\x1f)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace base
