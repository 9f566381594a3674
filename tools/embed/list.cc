#include "tools/embed/list.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/escape.h"
#include "base/zeros.h"
#include "records/records.h"
#include "system/processors.h"
#include "system/threads.h"
#include "tools/embed/cache_key.h"
#include "tools/embed/encode.h"
#include "tools/embed/json.h"

namespace embed {
namespace {

// Pre-order walk. The pointers lead into the caller's tree, which must stay unchanged while the
// list is in use.
void Collect(const Node& n, std::vector<const Node*>& out) {
  out.push_back(&n);
  for (const Node& c : n.Children) Collect(c, out);
}

// The encoded length, the length read, the lengths of the gzip members
// (one per block) and whether each block is all zeros (MemberIndex) of
// every file (0 and none for directories and links),
// and with `digests` the SHA-256 of the bytes read, largest files first
// across `threads` threads, each file read when a thread takes it up; or
// the error of the first file in listing order that could not be read.
struct Sizes {
  std::vector<std::size_t> encoded;
  std::vector<std::size_t> bytes;
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::vector<char>> zeros;
  std::vector<Digest> digests;
};
base::Result<Sizes> EncodedSizes(const std::vector<const Node*>& nodes, int level,
                                 unsigned threads, std::size_t maxBlock, bool digests) {
  Sizes sizes{std::vector<std::size_t>(nodes.size(), 0),
              std::vector<std::size_t>(nodes.size(), 0),
              std::vector<std::vector<std::size_t>>(nodes.size()),
              std::vector<std::vector<char>>(nodes.size()),
              std::vector<Digest>(digests ? nodes.size() : 0)};
  std::vector<base::Status> errors(nodes.size());
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->HasContent()) files.push_back(i);
  }
  std::stable_sort(files.begin(), files.end(), [&](std::size_t a, std::size_t b) {
    return nodes[a]->Size > nodes[b]->Size;
  });
  if (threads == 0) threads = sys::UsableProcessors();
  threads = std::max(1u, std::min<unsigned>(threads, files.size()));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < files.size();) {
      // The text's length follows from its members' (one per block) alone.
      std::size_t members = 0;
      std::vector<std::size_t>& memberSizes = sizes.members[files[k]];
      std::vector<char>& zeros = sizes.zeros[files[k]];
      std::optional<Sha256> sha;
      if (digests) sha.emplace();
      base::Result<std::int64_t> read = ReadBlocks(
          *nodes[files[k]], maxBlock, [&](std::span<const std::uint8_t> block) -> base::Status {
            if (sha) sha->Update(block);
            memberSizes.push_back(GzipMember(block, level).size());
            zeros.push_back(!block.empty() && base::AllZeros(block));
            members += memberSizes.back();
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
  sys::RunOnThreads(threads, [&](std::size_t) { work(); });
  for (base::Status& e : errors) {
    if (e) return {{}, std::move(e)};
  }
  return {std::move(sizes), std::nullopt};
}

// The key of `root` as it was read: each file's Size the length read and
// its digest the one taken, from `sizes` (in listing order), its times
// counted with `keepTimes`.
base::Result<std::string> ListedKey(const Node& root, const Sizes& sizes, bool keepTimes) {
  Node tree = root;
  std::unordered_map<const Node*, std::size_t> index;
  std::size_t next = 0;
  std::function<void(Node&)> number = [&](Node& n) {
    if (n.HasContent()) n.Size = static_cast<std::int64_t>(sizes.bytes[next]);
    index.emplace(&n, next++);
    for (Node& c : n.Children) number(c);
  };
  number(tree);
  return CacheKey(tree, [&](const Node& file) { return sizes.digests[index.at(&file)]; },
                  keepTimes);
}

std::string ModeString(const Node& n) {
  std::string s = n.IsDir ? "d" : n.IsLink() ? "l" : n.IsHardLink() ? "h" : "-";
  static constexpr char kBits[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    s += (n.Mode & (0400u >> bit)) ? kBits[bit] : '-';
  }
  return s;
}

void PadLeft(std::string& out, const std::string& s, std::size_t width) {
  // The min keeps the unsigned subtraction from wrapping when the text is wider than the column.
  out.append(width - std::min(width, s.size()), ' ');
  out += s;
}

// The tree at `root` measured for the listing: its entries in listing
// order and what was read of each.
struct Listing {
  std::vector<const Node*> nodes;
  Sizes sizes;
  // For each later name of a file (Node::HardLink), the index of its first.
  std::unordered_map<std::size_t, std::size_t> firstOf;
  // Entries of each kind, and the files' bytes and encoded characters.
  std::uint64_t dirs = 0, links = 0, hardLinks = 0, bytes = 0, characters = 0;

  bool IsFile(std::size_t i) const { return nodes[i]->HasContent(); }
  // The size the record carries: a file's length as read, a later name's
  // its first name's.
  std::int64_t Size(std::size_t i) const {
    if (auto it = firstOf.find(i); it != firstOf.end()) return Size(it->second);
    return IsFile(i) ? static_cast<std::int64_t>(sizes.bytes[i]) : nodes[i]->Size;
  }
  std::uint64_t Files() const { return nodes.size() - dirs - links - hardLinks; }
};

// The index of the first name of every later name among `l.nodes`.
void FindFirstNames(Listing& l) {
  std::unordered_map<std::string_view, std::size_t> byRel;
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    if (l.nodes[i]->IsHardLink()) byRel.emplace(l.nodes[i]->HardLink, 0);
  }
  if (byRel.empty()) return;
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    if (auto it = byRel.find(l.nodes[i]->Rel); it != byRel.end()) it->second = i;
  }
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    if (!l.nodes[i]->IsHardLink()) continue;
    const std::size_t first = byRel.at(l.nodes[i]->HardLink);
    if (l.nodes[first]->HasContent()) l.firstOf.emplace(i, first);
  }
}

base::Result<Listing> Measure(const Node& root, int level, unsigned threads,
                              std::size_t maxBlock, bool key) {
  Listing l;
  Collect(root, l.nodes);
  base::Result<Sizes> measured = EncodedSizes(l.nodes, level, threads, maxBlock, key);
  if (measured.err) return {{}, std::move(measured.err)};
  l.sizes = std::move(measured.value);
  FindFirstNames(l);
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    if (l.nodes[i]->IsDir) {
      ++l.dirs;
    } else if (l.nodes[i]->IsLink()) {
      ++l.links;
    } else if (l.nodes[i]->IsHardLink()) {
      ++l.hardLinks;
    } else {
      l.bytes += l.sizes.bytes[i];
      l.characters += l.sizes.encoded[i];
    }
  }
  return {std::move(l), std::nullopt};
}

// The listing's lines, without the cache key's. The number of extended
// attributes is a column of its own only in a tree where some entry has
// any.
std::string Text(const Listing& l) {
  std::vector<std::string> sizes, codes, attrs;
  std::size_t sizeWidth = 0, codeWidth = 0, attrWidth = 0;
  bool anyAttrs = false;
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    sizes.push_back(std::to_string(l.Size(i)));
    codes.push_back(l.IsFile(i) ? std::to_string(l.sizes.encoded[i]) : "-");
    attrs.push_back(std::to_string(l.nodes[i]->Xattrs.size()));
    anyAttrs = anyAttrs || !l.nodes[i]->Xattrs.empty();
    sizeWidth = std::max(sizeWidth, sizes.back().size());
    codeWidth = std::max(codeWidth, codes.back().size());
    attrWidth = std::max(attrWidth, attrs.back().size());
  }
  std::string out;
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    out += ModeString(*l.nodes[i]);
    out += ' ';
    PadLeft(out, sizes[i], sizeWidth);
    out += ' ';
    PadLeft(out, codes[i], codeWidth);
    out += ' ';
    if (anyAttrs) {
      PadLeft(out, attrs[i], attrWidth);
      out += ' ';
    }
    out += base::ListingPath(l.nodes[i]->Rel);
    if (l.nodes[i]->IsLink()) out += " -> " + base::ListingPath(l.nodes[i]->Target);
    if (l.nodes[i]->IsHardLink()) out += " link to " + base::ListingPath(l.nodes[i]->HardLink);
    out += '\n';
  }
  // Hard links and links are counted apart, and only where there are any.
  out += std::to_string(l.nodes.size()) + " entries (" + std::to_string(l.dirs) +
         " directories, " + std::to_string(l.Files()) + " files" +
         (l.hardLinks > 0 ? ", " + std::to_string(l.hardLinks) + " hard links" : "") +
         (l.links > 0 ? ", " + std::to_string(l.links) + " links" : "") + "), " +
         std::to_string(l.bytes) + " bytes, " + std::to_string(l.characters) +
         " encoded characters\n";
  return out;
}

// `"key": ` for the JSON objects.
void Key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\": ";
}

template <typename Int>
void Field(std::string& out, std::string_view key, Int value) {
  out += ", ";
  Key(out, key);
  out += std::to_string(value);
}

// Record i of the listing as one JSON object.
std::string RecordJson(const Listing& l, std::size_t i, const std::string& rootPath,
                       std::size_t maxBlock) {
  const Node& n = *l.nodes[i];
  std::string out = "{";
  Key(out, "path");
  AppendJsonBytes(out, n.Rel == "." ? rootPath : rootPath + "/" + n.Rel);
  out += ", ";
  Key(out, "name");
  AppendJsonBytes(out, n.Name);
  out += ", ";
  Key(out, "kind");
  out += n.IsDir ? "\"dir\"" : n.IsLink() ? "\"link\"" : "\"file\"";
  Field(out, "mode", n.Mode & records::ModePerm);
  Field(out, "time", n.ModTime);
  Field(out, "size", l.Size(i));
  if (n.IsLink()) {
    out += ", ";
    Key(out, "target");
    AppendJsonBytes(out, n.Target);
  } else if (n.IsHardLink()) {
    // Another name of a file listed before it, which carries the content.
    out += ", ";
    Key(out, "hard_link");
    AppendJsonBytes(out, rootPath + "/" + n.HardLink);
    Field(out, "encoded", 0);
    out += ", ";
    Key(out, "members");
    out += "[]";
  } else if (!n.IsDir) {
    Field(out, "encoded", l.sizes.encoded[i]);
    out += ", ";
    Key(out, "members");
    out += "[";
    const std::vector<records::Member> index =
        MemberIndex(l.sizes.members[i], maxBlock, l.sizes.zeros[i]);
    for (std::size_t k = 0; k < index.size(); ++k) {
      out += k == 0 ? "{" : ", {";
      Key(out, "text_at");
      out += std::to_string(index[k].TextAt);
      Field(out, "drop", index[k].Drop);
      Field(out, "file_at", index[k].FileAt);
      if (index[k].Zeros) out += ", \"zeros\": true";
      out += "}";
    }
    out += "]";
  }
  if (!n.Xattrs.empty()) {
    // Names and the sizes of their values; the values are the C++'s.
    out += ", ";
    Key(out, "xattrs");
    out += "[";
    for (std::size_t k = 0; k < n.Xattrs.size(); ++k) {
      out += k == 0 ? "{" : ", {";
      Key(out, "name");
      AppendJsonBytes(out, n.Xattrs[k].first);
      Field(out, "size", n.Xattrs[k].second.size());
      out += "}";
    }
    out += "]";
  }
  out += "}";
  return out;
}

}  // namespace

base::Result<std::string> List(const Node& root, int level, unsigned threads,
                               std::size_t maxBlock, bool key, const Launch& launch) {
  base::Result<Listing> l = Measure(root, level, threads, maxBlock, key);
  if (l.err) return {{}, std::move(l.err)};
  std::string out = Text(l.value);
  if (!launch.IsDefault()) out += LaunchLine(launch);
  if (key) {
    base::Result<std::string> k = ListedKey(root, l.value.sizes, launch.KeepTimes);
    if (!k.ok()) return {{}, std::move(k.err)};
    out += "cache key " + k.value + "\n";
  }
  return {std::move(out), std::nullopt};
}

base::Result<std::string> ListJson(const Node& root, const ListOptions& options) {
  const std::size_t maxBlock = std::max<std::size_t>(options.MaxBlock, 1);
  base::Result<Listing> measured =
      Measure(root, options.Level, options.Threads, maxBlock, options.Cache);
  if (measured.err) return {{}, std::move(measured.err)};
  const Listing& l = measured.value;
  std::string out = "{\"format\": " + std::to_string(kListingFormat);
  out += ", ";
  Key(out, "generator");
  AppendJsonString(out, kGeneratorName);
  out += ",\n ";
  Key(out, "root");
  AppendJsonBytes(out, root.Name);
  Field(out, "piece_bytes", records::kPieceBytes);
  Field(out, "max_block", maxBlock);
  Field(out, "level", options.Level);
  Field(out, "parts", options.Parts == kAutoParts ? AutoParts(l.bytes) : options.Parts);
  Field(out, "max_literal", std::max<std::size_t>(options.MaxLiteral, 1));
  // The default is left out, as it always was: a listing without "launch"
  // describes a launcher that opens its bundle.
  if (!options.Launch.IsDefault()) {
  out += ",\n ";
  Key(out, "launch");
  out += "{";
  Key(out, "mode");
  AppendJsonString(out, LaunchModeName(options.Launch.Mode));
  out += ", ";
  Key(out, "clean");
  out += options.Launch.Clean ? "true" : "false";
  out += ", ";
  Key(out, "keep_times");
  out += options.Launch.KeepTimes ? "true" : "false";
  if (options.Launch.Mode == records::LaunchMode::kExec) {
    out += ", ";
    Key(out, "executable");
    AppendJsonBytes(out, options.Launch.Executable);
  }
  out += "}";
  }
  if (options.Cache) {
    base::Result<std::string> k = ListedKey(root, l.sizes, options.Launch.KeepTimes);
    if (!k.ok()) return {{}, std::move(k.err)};
    out += ",\n ";
    Key(out, "cache");
    out += "{";
    if (options.CacheName) {
      Key(out, "name");
      AppendJsonBytes(out, *options.CacheName);
      out += ", ";
    }
    Key(out, "key");
    AppendJsonString(out, k.value);
    out += "}";
  }
  out += ",\n ";
  Key(out, "records");
  out += "[";
  const std::string rootPath = "/" + root.Name;
  for (std::size_t i = 0; i < l.nodes.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += RecordJson(l, i, rootPath, maxBlock);
  }
  out += "],\n ";
  Key(out, "totals");
  out += "{";
  Key(out, "entries");
  out += std::to_string(l.nodes.size());
  Field(out, "directories", l.dirs);
  Field(out, "files", l.Files());
  Field(out, "links", l.links);
  // Only where there are any: a tree without them is listed as before.
  if (l.hardLinks > 0) Field(out, "hard_links", l.hardLinks);
  Field(out, "bytes", l.bytes);
  Field(out, "encoded", l.characters);
  out += "}}\n";
  return {std::move(out), std::nullopt};
}

}  // namespace embed
