#include "tools/embed/list.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/escape.h"
#include "system/processors.h"
#include "system/threads.h"
#include "tools/embed/cache_key.h"
#include "tools/embed/encode.h"

namespace embed {
namespace {

void Collect(const Node& n, std::vector<const Node*>& out) {
  out.push_back(&n);
  for (const Node& c : n.Children) Collect(c, out);
}

// The encoded length and the length read of every file (0 for directories
// and links), and with `digests` the SHA-256 of the bytes read, largest
// files first across `threads` threads, each file read when a thread takes
// it up; or the error of the first file in listing order that could not be
// read.
struct Sizes {
  std::vector<std::size_t> encoded;
  std::vector<std::size_t> bytes;
  std::vector<Digest> digests;
};
base::Result<Sizes> EncodedSizes(const std::vector<const Node*>& nodes, int level,
                                 unsigned threads, std::size_t maxBlock, bool digests) {
  Sizes sizes{std::vector<std::size_t>(nodes.size(), 0),
              std::vector<std::size_t>(nodes.size(), 0),
              std::vector<Digest>(digests ? nodes.size() : 0)};
  std::vector<base::Status> errors(nodes.size());
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]->IsDir && !nodes[i]->IsLink()) files.push_back(i);
  }
  std::stable_sort(files.begin(), files.end(), [&](std::size_t a, std::size_t b) {
    return nodes[a]->Size > nodes[b]->Size;
  });
  if (threads == 0) threads = kestrelbox::UsableProcessors();
  threads = std::max(1u, std::min<unsigned>(threads, files.size()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < files.size();) {
      // The text's length follows from its members' (one per block) alone.
      std::size_t members = 0;
      std::optional<Sha256> sha;
      if (digests) sha.emplace();
      base::Result<std::int64_t> read = ReadBlocks(
          *nodes[files[k]], maxBlock, [&](std::span<const std::uint8_t> block) -> base::Status {
            if (sha) sha->Update(block);
            members += GzipMember(block, level).size();
            return std::nullopt;
          });
      if (sha && !read.err) {
        base::Result<Digest> d = sha->Finish();
        read.err = std::move(d.err);
        sizes.digests[files[k]] = d.value;
      }
      if (read.err) {
        errors[files[k]] = std::move(read.err);
        continue;
      }
      sizes.bytes[files[k]] = static_cast<std::size_t>(read.value);
      sizes.encoded[files[k]] = Base64LinesSize(members);
    }
  };
  // The files are shared out from `next`: the threads that start read them all.
  kestrelbox::RunOnThreads(threads, [&](std::size_t) { work(); });
  for (base::Status& e : errors) {
    if (e) return {{}, std::move(e)};
  }
  return {std::move(sizes), std::nullopt};
}

// The key of `root` as it was read: each file's Size the length read and
// its digest the one taken, from `sizes` (in listing order).
base::Result<std::string> ListedKey(const Node& root, const Sizes& sizes) {
  Node tree = root;
  std::unordered_map<const Node*, std::size_t> index;
  std::size_t next = 0;
  std::function<void(Node&)> number = [&](Node& n) {
    if (!n.IsDir && !n.IsLink()) n.Size = static_cast<std::int64_t>(sizes.bytes[next]);
    index.emplace(&n, next++);
    for (Node& c : n.Children) number(c);
  };
  number(tree);
  return CacheKey(tree, [&](const Node& file) { return sizes.digests[index.at(&file)]; });
}

std::string ModeString(const Node& n) {
  std::string s = n.IsDir ? "d" : n.IsLink() ? "l" : "-";
  static constexpr char kBits[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    s += (n.Mode & (0400u >> bit)) ? kBits[bit] : '-';
  }
  return s;
}

void PadLeft(std::string& out, const std::string& s, std::size_t width) {
  out.append(width - std::min(width, s.size()), ' ');
  out += s;
}

}  // namespace

base::Result<std::string> List(const Node& root, int level, unsigned threads,
                               std::size_t maxBlock, bool key) {
  std::vector<const Node*> nodes;
  Collect(root, nodes);
  base::Result<Sizes> measured = EncodedSizes(nodes, level, threads, maxBlock, key);
  if (measured.err) return {{}, std::move(measured.err)};
  const std::vector<std::size_t>& encoded = measured.value.encoded;

  std::vector<std::string> sizes, codes;
  std::size_t sizeWidth = 0, codeWidth = 0;
  std::uint64_t bytes = 0, characters = 0, dirs = 0, links = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = *nodes[i];
    const bool file = !n.IsDir && !n.IsLink();
    sizes.push_back(std::to_string(file ? static_cast<std::int64_t>(measured.value.bytes[i])
                                        : n.Size));
    codes.push_back(n.IsDir || n.IsLink() ? "-" : std::to_string(encoded[i]));
    sizeWidth = std::max(sizeWidth, sizes.back().size());
    codeWidth = std::max(codeWidth, codes.back().size());
    if (n.IsDir) {
      ++dirs;
    } else if (n.IsLink()) {
      ++links;
    } else {
      bytes += measured.value.bytes[i];
      characters += encoded[i];
    }
  }

  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out += ModeString(*nodes[i]);
    out += ' ';
    PadLeft(out, sizes[i], sizeWidth);
    out += ' ';
    PadLeft(out, codes[i], codeWidth);
    out += ' ';
    out += base::ListingPath(nodes[i]->Rel);
    if (nodes[i]->IsLink()) out += " -> " + base::ListingPath(nodes[i]->Target);
    out += '\n';
  }
  // Links are counted apart, and only where there are any.
  out += std::to_string(nodes.size()) + " entries (" + std::to_string(dirs) +
         " directories, " + std::to_string(nodes.size() - dirs - links) + " files" +
         (links > 0 ? ", " + std::to_string(links) + " links" : "") + "), " +
         std::to_string(bytes) + " bytes, " + std::to_string(characters) +
         " encoded characters\n";
  if (key) {
    base::Result<std::string> k = ListedKey(root, measured.value);
    if (!k.ok()) return {{}, std::move(k.err)};
    out += "cache key " + k.value + "\n";
  }
  return {std::move(out), std::nullopt};
}

}  // namespace embed
