// Error values of the file store and of everything built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error: a message text and nothing else. Operations return one beside
// their result; it is absent on success. A caller that adds context makes a
// new Error whose text embeds the inner one's Text().
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// The outcome of an operation that yields no value: std::nullopt on success.
using Status = std::optional<Error>;

// A value with the error that stands beside it. When err is set, value is
// the default value of T (or whatever partial result the operation
// documents) and must not be relied on.
template <typename T>
struct Result {
  T value{};
  Status err;

  bool ok() const { return !err.has_value(); }
};

// The error of a failed system call: "<op> <path>: <system's text for
// errnum>", e.g. "open /x/y: No such file or directory".
Error SysError(std::string_view op, std::string_view path, int errnum);

// The texts that callers compare against.
inline constexpr const char kNotExist[] = "file does not exist";
inline constexpr const char kEOF[] = "EOF";
inline constexpr const char kUnexpectedEOF[] = "unexpected EOF";
inline constexpr const char kNotDirectory[] = "not a directory";

}  // namespace base
