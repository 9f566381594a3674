#include "tools/embed/json.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace embed {
namespace {

std::string Bytes(std::string_view b) {
  std::string out;
  AppendJsonBytes(out, b);
  return out;
}

// Each case: the bytes, and whether they are UTF-8.
TEST(JsonTest, TellsUtf8FromOtherBytes) {
  const struct {
    std::string_view bytes;
    bool utf8;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true},      // U+20AC, U+1F600
      {"\xf4\x8f\xbf\xbf", true},                   // U+10FFFF
      {"\xff", false},
      {"caf\xc3", false},                           // cut short
      {"\xc0\xaf", false},                          // overlong "/"
      {"\xe0\x80\xaf", false},                      // overlong, three bytes
      {"\xed\xa0\x80", false},                      // U+D800, a surrogate
      {"\xf4\x90\x80\x80", false},                  // above U+10FFFF
      {"\x80", false},                              // continuation alone
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
}

TEST(JsonTest, StringsEscapeQuotesBackslashesAndControls) {
  const struct {
    std::string_view bytes, json;
  } cases[] = {
      {"", "\"\""},
      {"a \"q\"", "\"a \\\"q\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string_view("x\ty\n\x01\x1f\x7f", 7), "\"x\\u0009y\\u000a\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 / ?\?=", "\"caf\xc3\xa9 / ?\?=\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.bytes), c.json);
}

TEST(JsonTest, BytesThatAreNotUtf8AreHex) {
  EXPECT_EQ(Bytes("tree \xff"), "{\"hex\": \"7472656520ff\"}");
  EXPECT_EQ(Bytes(std::string_view("\x00\x80\"", 3)), "{\"hex\": \"008022\"}");
}

}  // namespace
}  // namespace embed
