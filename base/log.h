// The log: time-stamped lines on standard error.
#pragma once

#include <string_view>

namespace base {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in
// a single write, so that lines from several processes never interleave.
// Errors writing the log are ignored.
void LogLine(std::string_view message);

}  // namespace base
