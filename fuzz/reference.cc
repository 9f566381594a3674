/*
 * Decodes content in two steps that each give nullopt on failure: text goes through Base64 to gzip
 * bytes, and those through Inflate to the contents. Gunzip and RefusedForLenientCode share the
 * Inflate loop; the first drops zlib's message, the second compares it with a fixed list. No state
 * outlives a call.
 */
#include "fuzz/reference.h"

#include <zlib.h>

#include <cstdint>

namespace fuzzref {
namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> Base64(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  // From here each group of four can be indexed without a bounds check. Empty text passes and
  // yields an empty string, which Inflate then refuses.
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = 1;
  if (s.size() >= 2 && s[s.size() - 2] == '=') {
    if (pad == 0) return std::nullopt;  // "x=y" at the end
    pad = 2;
  }
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;
      // Only the counted padding reads as zero bits; any other "=" reaches Value and is refused,
      // as in "====". "QQ==" gives v = 0x410000, so "A"; "QR==" gives 0x411000, whose low 16 bits
      // are not zero, and fails.
      if (!(last && j >= 4 - pad)) {
        d = Value(s[i + j]);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // Bits that padding leaves unused must be zero.
    if (last && (v & (pad == 2 ? 0xffff : pad == 1 ? 0xff : 0)) != 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(v >> 16));
    if (!(last && pad == 2)) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (!(last && pad >= 1)) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

namespace {

// Gunzip's loop; `why` gets zlib's message when it stops on damage.
std::optional<std::string> Inflate(std::string_view gz, std::string& why) {
  if (gz.empty()) return std::nullopt;
  z_stream z{};
  // Adding 16 makes zlib accept only the gzip wrapper and check its trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  unsigned char buf[16384];
  std::optional<std::string> result;
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int r = inflate(&z, Z_NO_FLUSH);
    // Append before looking at r, since the call that ends a member can also deliver its last
    // bytes.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) {
        result = std::move(out);
        break;
      }
      // Another member follows.
      if (inflateReset(&z) != Z_OK) break;
      // The reset keeps next_in and avail_in, so the next call reads a header right where the last
      // member ended.
      continue;
    }
    if (r == Z_OK) continue;
    // Z_BUF_ERROR with the output buffer not full means the input ran out
    // inside a member; anything else is damage.
    if (r == Z_BUF_ERROR && z.avail_out == 0) continue;
    // Input that merely runs out normally sets no message, so `why` stays empty and matches
    // nothing in RefusedForLenientCode.
    if (z.msg != nullptr) why = z.msg;
    break;
  }
  inflateEnd(&z);
  return result;
}

}  // namespace

std::optional<std::string> Gunzip(std::string_view gz) {
  std::string why;
  return Inflate(gz, why);
}

std::optional<std::string> DecodeContent(std::string_view text) {
  std::optional<std::string> gz = Base64(text);
  if (!gz) return std::nullopt;
  return Gunzip(*gz);
}

bool RefusedForLenientCode(std::string_view text) {
  std::optional<std::string> gz = Base64(text);
  if (!gz) return false;
  std::string why;
  if (Inflate(*gz, why)) return false;
  for (const char* lenient :
       {"invalid code lengths set", "invalid literal/lengths set",
        "invalid distances set", "invalid literal/length code",
        "invalid distance code", "too many length or distance symbols"}) {
    // The match is on zlib's exact wording; a differently worded message would count as ordinary
    // damage.
    if (why == lenient) return true;
  }
  return false;
}

}  // namespace fuzzref
