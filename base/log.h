// The log: time-stamped lines on standard error.
#pragma once

#include <string_view>

namespace base {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in
// a single write, so that lines from several processes never interleave.
// The message is written as LogText (base/escape.h) gives it, so that a
// path holding a line break still makes one line. Errors writing the log
// are ignored: a line that cannot be written (standard error closed, a
// pipe whose reader has gone) never ends the program, and SIGPIPE keeps
// the action it has. Safe on any thread.
// A line of up to about 4 KiB is made on the stack: writing it allocates
// no memory, so that running out of memory can still be reported.
void LogLine(std::string_view message);

// The same for the message `prefix` followed by `message`.
void LogLine(std::string_view prefix, std::string_view message);

}  // namespace base
