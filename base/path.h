// Lexical path handling: cleaning and the clean join. Works on the text
// alone and never consults the file system.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Returns the shortest path equal to `path` by purely lexical processing:
// runs of "/" become one; "." elements are dropped; a ".." element is
// dropped together with the element before it when that element is not
// itself ".."; ".." elements directly after the leading "/" of a rooted path
// are dropped, while in a relative path a ".." with nothing before it to
// cancel stays; the result ends in "/" only when it is "/" itself; an empty
// result becomes ".".
std::string Clean(std::string_view path);

// The clean join: "" when every part is empty; otherwise the parts from the
// first non-empty one on, joined with "/" and cleaned.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(std::span<const std::string_view> parts);

}  // namespace base
