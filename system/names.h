// The names that the calls relative to a held directory's descriptor take:
// single path elements, which keep a call directly inside that directory.
// Every such call in system/ checks its name here, the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace sys {

// The longest name of a directory entry, on Linux and macOS alike.
inline constexpr std::size_t kMaxNameLength = 255;

// 0 when `name` is one path element: not empty, at most kMaxNameLength
// bytes, no "/" and no NUL byte, neither "." nor "..". Otherwise the error
// number a call refuses it with: ENAMETOOLONG for a name longer than
// kMaxNameLength bytes (what the system itself says of one), EINVAL for
// anything else.
int NameError(std::string_view name) noexcept;

// A name as the C string an *at call takes, held in place (nothing is
// allocated, so that it may be made where nothing may allocate). When the
// name is no path element, error() says why (NameError) and c_str() is "".
class ElementName {
 public:
  explicit ElementName(std::string_view name) noexcept;
  ElementName(const ElementName&) = delete;
  ElementName& operator=(const ElementName&) = delete;

  // 0, or NameError's error number.
  int error() const { return error_; }
  bool ok() const { return error_ == 0; }
  const char* c_str() const { return text_; }

 private:
  int error_;
  char text_[kMaxNameLength + 1];
};

}  // namespace sys
