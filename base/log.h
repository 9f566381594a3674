// The log: time-stamped lines on standard error.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in
// a single write, so that lines from several processes never interleave.
// The message is written as EscapeControls gives it, so that a path
// holding a line break still makes one line. Errors writing the log are
// ignored.
// A line of up to about 4 KiB is made on the stack: writing it allocates
// no memory, so that running out of memory can still be reported.
void LogLine(std::string_view message);

// The same for the message `prefix` followed by `message`.
void LogLine(std::string_view prefix, std::string_view message);

// `text` with each control byte (below 0x20, and 0x7f) written as an
// escape: "\n", "\r" and "\t" for those three, "\x" and two lower-case hex
// digits for the others ("\x1b" for escape). Every other byte, "\" and
// bytes above 0x7f included, stays as it is.
std::string EscapeControls(std::string_view text);

}  // namespace base
