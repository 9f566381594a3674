// Helpers shared by the libraries' tests: a scratch directory on disk, entry
// names of a listing, base64 text cut into lines, whether a sanitizer runs,
// and errors shown by their text and kind.
#pragma once

#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"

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

namespace filestore {

namespace testing {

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

// The entry names of a listing (the store's EntryList), in its order.
template <class List>
std::vector<std::string> Names(const List& list) {
  std::vector<std::string> names;
  for (const auto& info : list) names.push_back(info->Name());
  return names;
}

// `b64` as the generator lays it out: `eol`, then lines of `width`
// characters, each ended by `eol`.
inline std::string Lines(std::string_view b64, std::size_t width = 80,
                         std::string_view eol = "\n") {
  std::string out(eol);
  for (std::size_t i = 0; i < b64.size(); i += width) {
    out += b64.substr(i, width);
    out += eol;
  }
  return out;
}

// A fresh directory under TMPDIR (or /tmp), removed with everything in it
// when the object goes away, even where a test took permissions away.
class TempDir {
 public:
  TempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = std::string(env && *env ? env : "/tmp") +
                       "/filestore_test.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
    }
    // Resolve symbolic links in TMPDIR so that paths compare as written.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    // Make every directory searchable and writable again first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_,
             std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        ::chmod(it->path().c_str(), 0700);
      }
    }
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` below the directory.
  std::string operator/(std::string_view rel) const {
    return path_ + "/" + std::string(rel);
  }

  // Writes `content` to `rel` below the directory, making parents first.
  void Write(const std::string& rel, std::string_view content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Makes the directory `rel` below the directory, with its parents.
  void Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / rel);
  }

 private:
  std::string path_;
};

}  // namespace testing
}  // namespace filestore
