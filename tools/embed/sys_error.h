// The form of the generator's file-system errors.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace embed {

// "<what>: <path>: <system's text for err>", e.g.
// "open: /src/a: Permission denied".
inline base::Error SysError(std::string_view what, std::string_view path,
                                 int err) {
  std::string text(what);
  text.append(": ");
  text.append(path);
  text.append(": ");
  text.append(std::strerror(err));
  return base::Error(std::move(text));
}

}  // namespace embed
