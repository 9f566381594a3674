/*
 * Turns a list of refusals into report lines, cutting it at a limit and counting the rest.
 */
#include "tools/embed/refusals.h"

#include <algorithm>

namespace embed {

std::vector<std::string> RefusalLines(const Refusals& refusals) {
  std::vector<std::string> lines;
  // Never more than refusals.size(), so the unsigned subtraction below cannot wrap.
  const std::size_t shown = std::min(refusals.size(), kMaxRefusalLines);
  for (std::size_t k = 0; k < shown; ++k) lines.push_back(refusals[k].Text());
  if (const std::size_t rest = refusals.size() - shown; rest > 0) {
    lines.push_back(std::to_string(rest) + (rest == 1 ? " more refusal" : " more refusals") +
                    " not shown (" + std::to_string(refusals.size()) + " in all)");
  }
  return lines;
}

}  // namespace embed
