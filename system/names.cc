#include "system/names.h"

#include <cerrno>
#include <cstring>

namespace sys {

int NameError(std::string_view name) noexcept {
  if (name.size() > kMaxNameLength) return ENAMETOOLONG;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return EINVAL;
  }
  return 0;
}

ElementName::ElementName(std::string_view name) noexcept : error_(NameError(name)) {
  const std::size_t n = error_ == 0 ? name.size() : 0;
  std::memcpy(text_, name.data(), n);
  text_[n] = '\0';
}

}  // namespace sys
