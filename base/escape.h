// Text made safe for where it is written, one function per place: the
// body of a C++ string literal (the generated payload source), a log line,
// a name in a message, a path in a listing, a path in a depfile. Each
// takes any bytes and never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// `bytes` as the body of an ordinary C++ string literal: printable ASCII
// stays, except '"', '\\' and '?' (no trigraphs), which are escaped like
// every other byte, as "\" and three octal digits (so that a following
// digit never joins the escape).
std::string CppLiteralBody(std::string_view bytes);

// `text` for a log line: each control byte (below 0x20, and 0x7f) written
// as an escape, "\n", "\r" and "\t" for those three, "\x" and two
// lower-case hex digits for the others ("\x1b" for escape). Every other
// byte, "\" and bytes above 0x7f included, stays as it is.
std::string LogText(std::string_view text);

// The same for the one byte `c`, written to `out`; returns how many of its
// 4 characters it took. Allocates nothing.
std::size_t LogTextByte(char c, std::span<char, 4> out);

// `bytes` made readable on one line, for a message: valid UTF-8 stays as
// it is but for control characters, which become escapes as LogText makes
// them ("\n", "\t", "\x1b"), and C1 controls (U+0080 to U+009F), whose
// bytes each become "\xNN"; each byte that is not part of valid UTF-8
// (a stray continuation byte, a truncated or overlong sequence, a
// surrogate, a code point past U+10FFFF) becomes "\xNN" (two lower-case
// hexadecimal digits).
std::string PrintableName(std::string_view bytes);

// `bytes` for a line of a listing (kestrelbox-embed --list): control
// bytes (below 0x20, and 0x7f) and "\" written as "\" and three octal
// digits; every other byte stays.
std::string ListingPath(std::string_view bytes);

// A path in a depfile. What a depfile can spell is narrower than what a
// file system allows: Ninja 1.11 ends a path at ';', '"', '\'', '&', '|',
// '*', '?', '<', '^', '`' or a tab (a backslash before them is kept as
// part of the name), cannot spell a line break at all, and CMake 3.25
// (which rewrites the depfile for Ninja) turns '\' into '/' and writes '$'
// and '#' back unescaped; its Makefile generator stops at ':', ';', '|'
// and '%'. Ninja also stops the whole build ("path has too many
// components") at a path of 60 components or more. So a path is spelled
// only when it holds nothing but letters, digits, bytes above 0x7f,
// "+,-./_~=![]" and spaces, in at most kMostDepfileSeparators + 1
// components: `path` with "\ " for each space, or std::nullopt when it
// holds any other byte, more components or nothing.
inline constexpr std::size_t kMostDepfileSeparators = 48;
std::optional<std::string> DepfileSpelling(std::string_view path);

// DepfileSpelling(path) when there is one, else `path` with GCC's escapes
// ("\ ", "\#" and "$$"), the best there is.
std::string DepfileBestSpelling(std::string_view path);

}  // namespace base
