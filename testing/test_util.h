// Helpers shared by the libraries' tests: bytes and text as each other,
// records made by hand, entry names of a listing, base64 text cut into
// lines, whether a sanitizer runs, and errors shown by their text and kind. (Scratch directories and files: disk_util.h.)
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "records/records.h"

// Text shaped as the generated chunks are (base64 lines ending in "\n"),
// as macros so that a test's text is a read-only literal of its
// executable: KB_LINES<n> is n such lines.
#define KB_LINE "H4sIAAAAAAAA/0tMSgYAAAD//wMAQ5bJ2QIAAAA=abcdefghijklmnopqrstuvwxyz0123456789\n"
#define KB_LINES4 KB_LINE KB_LINE KB_LINE KB_LINE
#define KB_LINES16 KB_LINES4 KB_LINES4 KB_LINES4 KB_LINES4
#define KB_LINES64 KB_LINES16 KB_LINES16 KB_LINES16 KB_LINES16
#define KB_LINES256 KB_LINES64 KB_LINES64 KB_LINES64 KB_LINES64
#define KB_LINES1024 KB_LINES256 KB_LINES256 KB_LINES256 KB_LINES256
#define KB_LINES4096 KB_LINES1024 KB_LINES1024 KB_LINES1024 KB_LINES1024

namespace base {

// Shows an error by its text and kind in test failures. In base, where
// argument-dependent lookup finds it.
inline void PrintTo(const Error& e, std::ostream* os) {
  static constexpr const char* kKinds[] = {
      "kOther", "kEOF", "kUnexpectedEOF", "kNotExist",
      "kNotDirectory", "kCorrupt", "kIO"};
  const auto k = static_cast<std::size_t>(e.Kind());
  *os << '"' << e.Text() << "\" ("
      << (k < std::size(kKinds) ? kKinds[k] : "?") << ')';
}

}  // namespace base

namespace testutil {

// Whether this build runs under a sanitizer, which brings its own malloc
// and makes every allocation many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The bytes of `s`, as a view.
inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `bytes` as text.
inline std::string AsString(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A record of any kind with the fields every kind has, Name the last
// component of `path` (which must outlive the record); the fields of its
// kind are the caller's to fill in.
inline records::DirFile Record(std::string_view path, std::int64_t size,
                                 records::FileMode mode, std::int64_t modTime, bool isDir) {
  records::DirFile r;
  r.Path = path;
  r.Name = path.substr(path.rfind('/') + 1);
  r.Size = size;
  r.Mode = mode;
  r.ModTime = modTime;
  r.IsDir = isDir;
  return r;
}

// The entry names of a listing (the store's EntryList), in its order.
template <class List>
std::vector<std::string> Names(const List& list) {
  std::vector<std::string> names;
  for (const auto& info : list) names.push_back(info->Name());
  return names;
}

// `b64` as the generator lays it out: `eol`, then lines of `width`
// characters, each ended by `eol`.
inline std::string Lines(std::string_view b64,
                         std::size_t width = records::kTextLineLength,
                         std::string_view eol = "\n") {
  std::string out(eol);
  for (std::size_t i = 0; i < b64.size(); i += width) {
    out += b64.substr(i, width);
    out += eol;
  }
  return out;
}

}  // namespace testutil
