/*
 * Keeps the pending components as a stack, so that a followed link's target is walked before what
 * remained.
 */
#include "base/link_walk.h"

#include "base/path.h"

namespace base {

std::string_view LinkSteps::Take() {
  const std::string_view c = todo_.back();
  todo_.pop_back();
  taken_from_ = from_.back();
  from_.pop_back();
  return c;
}

bool LinkSteps::Follow(std::string_view target) {
  if (hops_ == kMaxLinkHops) return false;
  ++hops_;
  Push(target, hops_);
  return true;
}

void LinkSteps::Push(std::string_view text, int from) {
  const std::vector<std::string_view> parts = Components(text);
  // Reversed, since Take pops the back: "a/b" is stored as b, a.
  todo_.insert(todo_.end(), parts.rbegin(), parts.rend());
  from_.insert(from_.end(), parts.size(), from);
}

}  // namespace base
