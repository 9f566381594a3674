#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <unistd.h>

namespace base {

namespace {

// The escape of one byte (see EscapeControls) into `out` (room
// for 4); returns its length.
std::size_t EscapeByte(char c, char* out) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b != 0x7f) {
    out[0] = c;
    return 1;
  }
  out[0] = '\\';
  if (c == '\n' || c == '\r' || c == '\t') {
    out[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    return 2;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out[1] = 'x';
  out[2] = kHex[b >> 4];
  out[3] = kHex[b & 0xf];
  return 4;
}

void WriteAll(const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    char buf[4];
    out.append(buf, EscapeByte(c, buf));
  }
  return out;
}

void LogLine(std::string_view prefix, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char line[4096];
  std::size_t n = 0;
  if (localtime_r(&now, &local) != nullptr) {
    n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
  }
  // Escaped, each byte takes at most 4 characters, and the line end 1.
  if (n + 4 * (prefix.size() + message.size()) + 1 > sizeof line) {
    std::string big(line, n);
    big.append(EscapeControls(prefix));
    big.append(EscapeControls(message));
    big.push_back('\n');
    WriteAll(big.data(), big.size());
    return;
  }
  for (std::string_view part : {prefix, message}) {
    for (char c : part) n += EscapeByte(c, line + n);
  }
  line[n++] = '\n';
  WriteAll(line, n);
}

void LogLine(std::string_view message) { LogLine({}, message); }

}  // namespace base
