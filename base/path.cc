#include "base/path.h"

namespace base {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();

  // `out` only ever shrinks back to a point it already reached, so the
  // result is built in place with at most n bytes.
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of `out` that a ".." may not remove: the leading "/" of a rooted
  // path, or the run of ".." elements a relative path cannot cancel.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }

  while (r < n) {
    if (path[r] == '/') {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;  // "." element
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;  // ".." element
      if (out.size() > dotdot) {
        // Remove the last element (and the "/" before it).
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing to cancel in a relative path: keep the "..".
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
      // In a rooted path a ".." at the root is dropped.
    } else {
      // An ordinary element: copy it, after a separator if needed.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }

  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  return Join(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string Join(std::span<const std::string_view> parts) {
  auto it = parts.begin();
  while (it != parts.end() && it->empty()) ++it;
  if (it == parts.end()) return "";

  std::string joined(*it);
  for (++it; it != parts.end(); ++it) {
    joined.push_back('/');
    joined.append(*it);
  }
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

}  // namespace base
