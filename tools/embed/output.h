// Writing the generated file so that an unchanged result touches nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace embed {

// Makes the file at `path` hold exactly `content`. If it already does, it is
// left alone (its modification time unchanged, so nothing that depends on
// it rebuilds). Otherwise the content goes to a fresh temporary file in the
// same directory, which is then renamed over `path`; readers never see a
// partial file. The file gets mode 0666 less the file-creation mask.
// On failure returns base::SysError's "<op> <file>: <reason>", where op is
// "create temporary file" (file: `path`), "chmod", "write" or "close" (the
// temporary file) or "rename" (`path`); `path` is then unchanged and no
// temporary file remains.
base::Status WriteIfChanged(const std::string& path, std::string_view content);

}  // namespace embed
