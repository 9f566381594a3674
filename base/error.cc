#include "base/error.h"

#include <cstring>

namespace base {

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(std::strerror(errnum));
  return Error(std::move(text));
}

}  // namespace base
