/*
 * Works out how many part files a generated source gets, and their paths.
 */
#include "tools/embed/parts.h"

#include <algorithm>

namespace embed {

int AutoParts(std::uint64_t fileBytes) {
  if (fileBytes <= kAutoPartBytes) return 0;
  // Rounds up by the remainder, since adding before dividing could wrap for huge sizes.
  const std::uint64_t parts = fileBytes / kAutoPartBytes + (fileBytes % kAutoPartBytes != 0);
  return static_cast<int>(std::min<std::uint64_t>(parts, kMaxParts));
}

std::string PartPath(std::string_view output, int k) {
  std::string_view stem = output;
  // The bare name ".cc" fails the length test and gives ".cc.1.cc", not ".1.cc".
  if (stem.size() > 3 && stem.substr(stem.size() - 3) == ".cc") {
    stem.remove_suffix(3);
  }
  return std::string(stem) + "." + std::to_string(k) + ".cc";
}

}  // namespace embed
