/*
 * Checks Base64Decoder through Decode, which drains a text into its bytes and its final error. One
 * test compares short texts with exact results; the other decodes a long text with several buffer
 * sizes and expects the same bytes and error each time.
 */
#include "filestore/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace filestore {
namespace {

struct Decoded {
  std::string bytes;
  std::string err;  // empty: ended cleanly
};

// Decodes `text` reading at most `step` (>= 3) bytes per call.
Decoded Decode(std::string_view text, std::size_t step = 4096) {
  Base64Decoder d(text);
  Decoded out;
  // With fewer than 3 bytes Read would return 0 at once without an error, and the text would seem
  // to have ended cleanly.
  std::vector<std::uint8_t> buf(step);
  while (std::size_t n = d.Read(buf)) out.bytes.append(buf.begin(), buf.begin() + n);
  if (d.err()) out.err = d.err()->Text();
  return out;
}

TEST(Base64Decoder, Table) {
  struct Case {
    std::string_view text;
    std::string bytes;
    std::string err;
  } cases[] = {
      {"", "", ""},
      {"\r\n", "", ""},
      {"TWFu", "Man", ""},
      {"TWE=", "Ma", ""},
      {"TQ==", "M", ""},
      {"T\nW\r\nF\nu\n", "Man", ""},
      {"TQ\n=\n=", "M", ""},
      {"AAEC/+/+", std::string("\x00\x01\x02\xff\xef\xfe", 6), ""},
      // Bytes ahead of an error are handed out.
      {"TWFuTW", "Man", "unexpected EOF"},
      {"TWFuT", "Man", "unexpected EOF"},
      {"TWE", "", "unexpected EOF"},
      {"TQ=", "", "unexpected EOF"},
      {"TWFu\nTW-u", "Man", "illegal base64 data at input byte 6"},
      {"TWFu TWFu", "Man", "illegal base64 data at input byte 4"},
      {std::string_view("TWFu\0", 5), "Man", "illegal base64 data at input byte 4"},
      {"TQ==TWFu", "M", "illegal base64 data at input byte 4"},
      {"TQ==\n=", "M", "illegal base64 data at input byte 4"},
      {"TWE==", "Ma", "illegal base64 data at input byte 4"},
      {"=AAA", "", "illegal base64 data at input byte 0"},
      {"A=AA", "", "illegal base64 data at input byte 1"},
      {"TQ=A", "", "illegal base64 data at input byte 3"},
      {"TR==", "", "illegal base64 data at input byte 1"},
      {"TWF=", "", "illegal base64 data at input byte 2"},
      {"\xc3\xa9", "", "illegal base64 data at input byte 0"},
  };
  // Bytes and error are both compared, since a failing text must still yield what precedes the
  // damage: "TWFuTW" gives "Man" and then "unexpected EOF".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Decoded got = Decode(c.text);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(Base64Decoder, OutputSizeDoesNotChangeTheResult) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo";
  // The repeated part is 500 * 35 = 17500 characters, a multiple of four, and "QQ==" brings that
  // to 17504. The line break is not counted, so the "A" after it is reported at 17504.
  text += "QQ==\nAB";  // error at the end, after the padding
  const Decoded whole = Decode(text);
  EXPECT_EQ(whole.err, "illegal base64 data at input byte 17504");
  // 3 is the smallest size Read accepts. Sizes such as 4 and 5 leave a remainder too small for
  // another quantum, so calls end with part of the buffer unused.
  for (std::size_t step : {3, 4, 5, 64, 1000}) {
    Decoded got = Decode(text, step);
    EXPECT_EQ(got.bytes, whole.bytes) << step;
    EXPECT_EQ(got.err, whole.err) << step;
  }
}

}  // namespace
}  // namespace filestore
