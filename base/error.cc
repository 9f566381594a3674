/*
 * Builds Error values whose text and kind belong together, so that callers can branch on the kind
 * without reading the text. SysError passes the caller's errnum through ErrnoText for its wording
 * and sorts the same number into a kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace base {
namespace {

// strerror_r's two forms: XSI's returns 0 and fills the buffer, GNU's
// returns the text (which may or may not be the buffer).
[[maybe_unused]] const char* TextOf(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* TextOf(const char* text, const char*) { return text; }

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  buf[0] = '\0';
  // Overload resolution picks the TextOf that fits strerror_r's return type, int or char*, so no
  // preprocessor test is needed.
  const char* text = TextOf(strerror_r(errnum, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errnum);
  // Copied into the returned string, since text may point into buf, which ends with this call.
  return text;
}

Error EOFError() { return Error("EOF", ErrorKind::kEOF); }

Error UnexpectedEOFError() {
  return Error("unexpected EOF", ErrorKind::kUnexpectedEOF);
}

Error NotExistError() {
  return Error("file does not exist", ErrorKind::kNotExist);
}

Error NotDirectoryError() {
  return Error("not a directory", ErrorKind::kNotDirectory);
}

Error CorruptError(std::string text) {
  return Error(std::move(text), ErrorKind::kCorrupt);
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(ErrnoText(errnum));
  ErrorKind kind = errnum == ENOENT    ? ErrorKind::kNotExist
                   : errnum == ENOTDIR ? ErrorKind::kNotDirectory
                                       : ErrorKind::kIO;
  return Error(std::move(text), kind);
}

}  // namespace base
