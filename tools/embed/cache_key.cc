#include "tools/embed/cache_key.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "records/records.h"
#include "base/escape.h"

namespace embed {
namespace {

// Shifting out the bytes low end first gives the same result on any host: 0x0102 is hashed as 02
// 01 00 00.
void PutU32(Sha256& h, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.Update(b);
}

void PutU64(Sha256& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.Update(b);
}

void PutText(Sha256& h, std::string_view s) {
  PutU64(h, s.size());
  h.Update(s);
}

void Entries(Sha256& h, const Node& dir, const std::string& prefix,
             const ContentDigest& content, bool keepTimes) {
  std::vector<const Node*> children;
  children.reserve(dir.Children.size());
  for (const Node& c : dir.Children) children.push_back(&c);
  std::sort(children.begin(), children.end(),
            [](const Node* a, const Node* b) { return a->Name < b->Name; });
  for (const Node* c : children) {
    const std::string path = prefix.empty() ? c->Name : prefix + "/" + c->Name;
    const char type = c->IsLink() ? 'l' : c->IsDir ? 'd' : c->IsHardLink() ? 'h' : 'f';
    h.Update(std::string_view(&type, 1));
    PutText(h, path);
    PutU32(h, c->Mode & ModePerm);
    if (keepTimes) PutU64(h, static_cast<std::uint64_t>(c->ModTime));
    if (c->IsLink()) {
      PutText(h, c->Target);
    } else if (c->IsHardLink()) {
      PutText(h, c->HardLink);
    } else if (!c->IsDir) {
      PutU64(h, static_cast<std::uint64_t>(c->Size));
      h.Update(content(*c));
    }
    // Only an entry that has any: a tree without them keeps its key.
    if (!c->Xattrs.empty()) {
      h.Update(std::string_view("x"));
      PutU32(h, static_cast<std::uint32_t>(c->Xattrs.size()));
      for (const auto& [name, value] : c->Xattrs) {
        PutText(h, name);
        PutText(h, value);
      }
    }
    if (c->IsDir) Entries(h, *c, path, content, keepTimes);
  }
}

}  // namespace

base::Result<std::string> CacheKey(const Node& root, const ContentDigest& content,
                                   bool keepTimes) {
  Sha256 h;
  h.Update(std::string_view("kestrelbox cache"));
  PutU32(h, kCacheLayout);
  // Every entry begins with 'd', 'f', 'h' or 'l': a key with times is never
  // one without.
  if (keepTimes) h.Update(std::string_view("times"));
  Entries(h, root, "", content, keepTimes);
  base::Result<Digest> d = h.Finish();
  if (!d.ok()) return {{}, std::move(d.err)};
  return {Hex(d.value), std::nullopt};
}

base::Status CheckCacheName(std::string_view name) {
  if (records::IsPlainName(name)) return std::nullopt;
  return base::Error("cache name: " + base::PrintableName(name) +
                     ": must be one plain path component (not empty, \".\" or \"..\", "
                     "no \"/\", no control characters, at most 255 bytes)");
}

}  // namespace embed
