// Error values of the file store and of everything built on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// What went wrong, for callers that act on it. The kind never changes the
// text: two errors of one kind may read differently, and the text alone is
// what is shown to people.
enum class ErrorKind {
  kOther,          // nothing a caller is expected to branch on
  kEOF,            // the end of the data or of a listing was reached
  kUnexpectedEOF,  // the data ended in the middle of something
  kNotExist,       // no such file or directory
  kNotDirectory,   // a directory operation on something that is not one
  kCorrupt,        // encoded data that does not decode
  kIO,             // any other failure of a system call
};

// An error: a kind to branch on and a message text. Operations return one
// beside their result; it is absent on success. Callers decide by Kind()
// (or the Is...() predicates), never by comparing texts. A caller that adds
// context makes a new Error whose text embeds the inner one's Text(); the
// kind of the new error is its own (kOther unless given).
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }

  bool IsEOF() const { return kind_ == ErrorKind::kEOF; }
  bool IsUnexpectedEOF() const { return kind_ == ErrorKind::kUnexpectedEOF; }
  bool IsNotExist() const { return kind_ == ErrorKind::kNotExist; }
  bool IsNotDirectory() const { return kind_ == ErrorKind::kNotDirectory; }
  bool IsCorrupt() const { return kind_ == ErrorKind::kCorrupt; }
  bool IsIO() const { return kind_ == ErrorKind::kIO; }

  // Equal when both the text and the kind are.
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  ErrorKind kind_;
};

// The outcome of an operation that yields no value: empty on success,
// else the error. It reads like std::optional<Error> (`if (Status err =
// f())`, `err->Text()`, `return std::nullopt;`), but it cannot be dropped
// unseen: a call whose Status is not looked at is a compiler warning. A
// caller that means to drop one says so, and why, with IgnoreError.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}
  Status(Error err) : err_(std::move(err)) {}

  explicit operator bool() const { return err_.has_value(); }
  bool has_value() const { return err_.has_value(); }
  // The error; only when there is one.
  const Error& operator*() const { return *err_; }
  Error& operator*() { return *err_; }
  const Error* operator->() const { return &*err_; }
  Error* operator->() { return &*err_; }
  const Error& value() const { return err_.value(); }
  void reset() { err_.reset(); }

  friend bool operator==(const Status&, const Status&) = default;
  friend bool operator==(const Status& s, const Error& e) { return s.err_ == e; }
  friend bool operator==(const Status& s, std::nullopt_t) { return !s.err_; }

 private:
  std::optional<Error> err_;
};

// Drops `status` on purpose; `why` says why it cannot matter there (it is
// for the reader: nothing is done with it).
inline void IgnoreError(const Status& status, std::string_view why) {
  (void)status;
  (void)why;
}

// The system's text for the error number `errnum` ("No such file or
// directory"), safe to call on any thread (strerror_r, in its GNU or its
// XSI form); "Unknown error N" where the system has none.
std::string ErrnoText(int errnum);

// A value with the error that stands beside it. When err is set, value is
// the default value of T (or whatever partial result the operation
// documents) and must not be relied on.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Status err;

  bool ok() const { return !err.has_value(); }
};

// The errors with fixed texts.
// "EOF", kind kEOF: the end was reached; for readers, not a failure.
Error EOFError();
// "unexpected EOF", kind kUnexpectedEOF.
Error UnexpectedEOFError();
// "file does not exist", kind kNotExist.
Error NotExistError();
// "not a directory", kind kNotDirectory.
Error NotDirectoryError();

// `text` with kind kCorrupt: encoded data that does not decode.
Error CorruptError(std::string text);

// The error of a failed system call: "<op> <path>: <system's text for
// errnum>", e.g. "open /x/y: No such file or directory". Its kind is
// kNotExist for ENOENT, kNotDirectory for ENOTDIR and kIO for any other
// errnum.
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace base
