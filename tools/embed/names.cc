#include "tools/embed/names.h"

#include <utf8proc.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "base/log.h"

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
  return PrintableName(path);
}

void AppendHex(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xf]);
}

// Checks `dir`'s children, then the directories among them, in order.
base::Status CheckDir(const Node& dir, std::string_view source) {
  std::map<std::string, const Node*> seen;
  for (const Node& child : dir.Children) {
    base::Result<std::string> key = FoldName(child.Name);
    if (key.err) {
      return base::Error("invalid name: " + PathOf(source, child) +
                         ": not valid UTF-8 (macOS file names are UTF-8)");
    }
    auto [it, fresh] = seen.emplace(std::move(key.value), &child);
    if (!fresh) {
      return base::Error("name clash: " + PathOf(source, *it->second) + " and " +
                         PathOf(source, child) +
                         ": the same name on macOS, which ignores case and "
                         "Unicode normalization");
    }
  }
  for (const Node& child : dir.Children) {
    if (!child.IsDir) continue;
    if (base::Status s = CheckDir(child, source)) return s;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> FoldName(std::string_view name) {
  base::Result<std::string> r;
  if (name.empty()) return r;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      Bytes(name), static_cast<utf8proc_ssize_t>(name.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE |
                                     UTF8PROC_CASEFOLD));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n < 0) {
    r.err = base::Error("not valid UTF-8");
    return r;
  }
  r.value.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  return r;
}

std::string PrintableName(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(
        Bytes(bytes.substr(i)), static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    if (n <= 0) {
      AppendHex(out, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    std::string_view one = bytes.substr(i, static_cast<std::size_t>(n));
    if (cp >= 0x80 && cp < 0xa0) {
      // C1 controls: a terminal may act on them as on the C0 ones.
      for (char c : one) AppendHex(out, static_cast<unsigned char>(c));
    } else {
      out += base::EscapeControls(one);
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

base::Status CheckNames(const Node& root, std::string_view source) {
  return CheckDir(root, source);
}

}  // namespace embed
