#include "tools/embed/names.h"

#include <utf8proc.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "base/escape.h"

namespace embed {
namespace {

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

const utf8proc_uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const utf8proc_uint8_t*>(s.data());
}

std::string PathOf(std::string_view source, const Node& node) {
  std::string path(source);
  path += '/';
  path += node.Rel;
  return base::PrintableName(path);
}

// Checks `dir`'s children, then the directories among them, in order.
void CheckDir(const Node& dir, std::string_view source, Refusals& refused) {
  std::map<std::string, const Node*> seen;
  for (const Node& child : dir.Children) {
    base::Result<std::string> key = FoldName(child.Name);
    if (key.err) {
      refused.emplace_back("invalid name: " + PathOf(source, child) +
                           ": not valid UTF-8 (macOS file names are UTF-8)");
      continue;
    }
    auto [it, fresh] = seen.emplace(std::move(key.value), &child);
    if (!fresh) {
      refused.emplace_back("name clash: " + PathOf(source, *it->second) + " and " +
                           PathOf(source, child) +
                           ": the same name on macOS, which ignores case and "
                           "Unicode normalization");
    }
  }
  for (const Node& child : dir.Children) {
    if (child.IsDir) CheckDir(child, source, refused);
  }
}

}  // namespace

base::Result<std::string> FoldName(std::string_view name) {
  base::Result<std::string> r;
  // An empty name has an empty key and needs no call to the library.
  if (name.empty()) return r;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      Bytes(name), static_cast<utf8proc_ssize_t>(name.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                     UTF8PROC_CASEFOLD));
  // utf8proc_map allocates its result with malloc, so it must be released with free, after the
  // bytes have been copied into r.value.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n < 0) {
    r.err = base::Error("not valid UTF-8");
    return r;
  }
  r.value.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  return r;
}

Refusals CheckNames(const Node& root, std::string_view source) {
  Refusals refused;
  CheckDir(root, source, refused);
  return refused;
}

}  // namespace embed
