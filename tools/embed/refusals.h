// What is wrong with a tree: every fault the generator finds in it, so that
// one run names them all instead of one at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace embed {

// The faults found in a tree, in the order they were found.
using Refusals = std::vector<base::Error>;

// The most refusals kestrelbox-embed names one by one.
inline constexpr std::size_t kMaxRefusalLines = 50;

// The lines that report `refusals`: the text of each of the first
// kMaxRefusalLines, then, when there are more, one line
//   "<n> more refusals not shown (<total> in all)"
// ("1 more refusal not shown (...)" for one). Empty for none.
std::vector<std::string> RefusalLines(const Refusals& refusals);

}  // namespace embed
