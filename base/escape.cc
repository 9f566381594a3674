/*
 * Rewrites bytes for one destination each, copying what it takes and escaping or refusing the
 * rest. The octal writers share AppendOctal; PrintableName first splits its input with
 * Utf8Sequence, then hands well-formed text other than C1 controls to LogText, which works through
 * LogTextByte. The functions keep no state between calls, and DepfileBestSpelling falls back to
 * its own escapes only after DepfileSpelling declines.
 */
#include "base/escape.h"

#include <algorithm>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7f; }

// "\" and the three octal digits of `b`.
void AppendOctal(std::string& out, unsigned char b) {
  out += '\\';
  // The top digit is at most 3, since only two bits are left after the shift: 0xc3 gives 3, 0, 3,
  // so "\303".
  out += static_cast<char>('0' + (b >> 6));
  out += static_cast<char>('0' + ((b >> 3) & 7));
  out += static_cast<char>('0' + (b & 7));
}

// "\x" and the two lower-case hex digits of `b`.
void AppendHex(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

bool IsContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `s` (not
// empty), 0 when there is none; `cp` gets its code point. Well-formed as
// Unicode defines it: no overlong form, no surrogate, nothing past
// U+10FFFF.
std::size_t Utf8Sequence(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) lo = 0xa0;  // overlong
    if (lead == 0xed) hi = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) lo = 0x90;  // overlong
    if (lead == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so that b(1) is not read past a cut sequence; n is at least 2 here.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  // Keeps the lead's payload bits: n = 3 masks with 0x0f. For e2 82 ac, cp goes 0x2, 0x82, 0x20ac.
  cp = lead & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if (!IsContinuation(b(i))) return 0;
    cp = cp << 6 | (b(i) & 0x3f);
  }
  return n;
}

}  // namespace

std::string CppLiteralBody(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      AppendOctal(out, c);
    }
  }
  return out;
}

std::size_t LogTextByte(char c, std::span<char, 4> out) {
  const auto b = static_cast<unsigned char>(c);
  if (!IsControl(b)) {
    out[0] = c;
    return 1;
  }
  out[0] = '\\';
  if (c == '\n' || c == '\r' || c == '\t') {
    out[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    return 2;
  }
  out[1] = 'x';
  out[2] = kHex[b >> 4];
  out[3] = kHex[b & 0xf];
  return 4;
}

std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    char buf[4];
    // Appends only the characters written; the rest of buf is uninitialized.
    out.append(buf, LogTextByte(c, buf));
  }
  return out;
}

std::string PrintableName(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    std::size_t n = Utf8Sequence(bytes, cp);
    if (n == 0) {
      // One byte is consumed even without a valid sequence, so that the loop advances: a cut e2 82
      // yields "\xe2", then "\x82" as a stray byte.
      n = 1;
      AppendHex(out, static_cast<unsigned char>(bytes[0]));
    } else if (cp >= 0x80 && cp < 0xa0) {
      // C1 controls: a terminal may act on them as on the C0 ones.
      for (char c : bytes.substr(0, n)) AppendHex(out, static_cast<unsigned char>(c));
    } else {
      out += LogText(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string ListingPath(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (IsControl(c) || c == '\\') {
      AppendOctal(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

bool Spellable(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("+,-./_~=![] ").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> DepfileSpelling(std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Counts every '/', a leading or doubled one included: 48 pass, 49 are refused.
  if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) >
      kMostDepfileSeparators) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (!Spellable(static_cast<unsigned char>(c))) return std::nullopt;
    // The space is the one spellable byte that needs an escape.
    if (c == ' ') out += '\\';
    out += c;
  }
  return out;
}

std::string DepfileBestSpelling(std::string_view path) {
  if (std::optional<std::string> spelled = DepfileSpelling(path)) return std::move(*spelled);
  // Reached for a path with a refused byte, too many separators or nothing in it. Bytes such as
  // ';' pass unchanged: "#$;" becomes "\#$$;".
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace base
