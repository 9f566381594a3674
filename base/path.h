// Lexical path handling: cleaning, the clean join and the last element.
// Works on the text alone and never consults the file system.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The last element of `path`, trailing slashes ignored: "b" for "a/b/".
// A path of slashes only gives "/", an empty path ".". Nothing else is
// cleaned: the last element of "a/.." is "..".
std::string Base(std::string_view path);

// The texts between the "/"s of `path`, in order, empty ones included, as
// views into it: "a//b/" gives "a", "", "b", ""; "" gives one empty text.
std::vector<std::string_view> Components(std::string_view path);

}  // namespace base
