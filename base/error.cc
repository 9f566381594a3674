/*
 * Builds error values, pairing each message with the kind callers branch on; SysError alone works
 * its kind out, from the errno value.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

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
  text.append(std::strerror(errnum));
  // The number decides the kind, not the text, so the wording strerror gives cannot alter it:
  // EACCES matches neither test and ends as kIO.
  ErrorKind kind = errnum == ENOENT    ? ErrorKind::kNotExist
                   : errnum == ENOTDIR ? ErrorKind::kNotDirectory
                                       : ErrorKind::kIO;
  return Error(std::move(text), kind);
}

}  // namespace base
