// The form of the generator's file-system errors.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "filestore/error.h"

namespace embed {

// "<what>: <path>: <system's text for err>", e.g.
// "open: /src/a: Permission denied".
inline filestore::Error SysError(std::string_view what, std::string_view path,
                                 int err) {
  std::string text(what);
  text.append(": ");
  text.append(path);
  text.append(": ");
  text.append(std::strerror(err));
  return filestore::Error(std::move(text));
}

}  // namespace embed
