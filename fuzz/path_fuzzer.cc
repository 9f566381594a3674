// Cleaning and the clean join on arbitrary text. The input is split at NUL
// bytes into the parts of a join; the first part alone is also cleaned.
// Clean must agree with a plain element-stack model and keep its promises
// (idempotent; no "." element; no ".." in a rooted result; no doubled "/";
// no trailing "/" except "/" itself), and Join must equal Clean of the
// parts joined with "/" from the first non-empty one on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "fuzz/check.h"

namespace {

using fuzzcheck::Check;

// Splits on '/', keeping empty elements.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Cleaning as a stack of elements.
std::string ModelClean(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> stack;
  for (std::string_view e : Elements(p)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  return out.empty() ? "." : out;
}

void CheckClean(std::string_view in) {
  const std::string c = base::Clean(in);
  Check(c == ModelClean(in), "Clean differs from the model", c);
  Check(base::Clean(c) == c, "Clean is not idempotent", c);
  Check(!c.empty(), "Clean gave the empty string");
  Check(c.find("//") == std::string::npos, "doubled / in a clean path", c);
  Check(c == "/" || c.back() != '/', "trailing / in a clean path", c);
  const bool rooted = !in.empty() && in[0] == '/';
  Check(rooted == (c[0] == '/'), "Clean changed whether the path is rooted", c);
  bool seenName = false;
  for (std::string_view e : Elements(c)) {
    Check(e != "." || c == ".", "a . element in a clean path", c);
    if (e == "..") {
      Check(!rooted, "a .. element in a clean rooted path", c);
      Check(!seenName, "a .. element after a name", c);
    } else if (!e.empty()) {
      seenName = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t nul = text.find('\0', start);
    parts.push_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  CheckClean(parts[0]);
  CheckClean(text);

  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (!any && p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  const std::string j = base::Join(parts);
  if (!any) {
    Check(j.empty(), "Join of empty parts is not empty", j);
  } else {
    Check(j == base::Clean(joined), "Join differs from Clean of the joined text", j);
  }
  return 0;
}
