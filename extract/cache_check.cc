// CheckTree: a cached tree against the records, one lstat per entry.

#include "extract/cache.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "extract/cache_dir.h"

namespace extract {
namespace {

using base::Result;
using cache::Octal;
using records::DirFile;

const char* TypeName(sys::EntryInfo::Type t) {
  switch (t) {
    case sys::EntryInfo::Type::kFile: return "file";
    case sys::EntryInfo::Type::kDir: return "directory";
    case sys::EntryInfo::Type::kLink: return "symbolic link";
    case sys::EntryInfo::Type::kOther: break;
  }
  return "special file";
}

sys::EntryInfo::Type TypeOf(const DirFile& rec) {
  if ((rec.Mode & records::ModeSymlink) != 0) return sys::EntryInfo::Type::kLink;
  return rec.IsDir ? sys::EntryInfo::Type::kDir : sys::EntryInfo::Type::kFile;
}

// `name` below `rel`, the path of its directory relative to the tree
// (empty for the tree itself).
std::string Below(const std::string& rel, std::string_view name) {
  return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
}

std::optional<std::string> CheckDir(const DirFile& rec, const sys::HeldDir& dir,
                                    const std::string& rel, bool times);

// The modification time of the entry at `path`, `got`, against its
// record's, when times are kept.
std::optional<std::string> CheckTime(const DirFile& k, std::int64_t got, const std::string& path,
                                     bool times) {
  if (!times || got == k.ModTime) return std::nullopt;
  return path + ": modified at " + std::to_string(got) + ", not " + std::to_string(k.ModTime);
}

// The first name, in order, that is in only one of `kids` (the records'
// children of the directory at `rel`, sorted by name) and `names` (what
// the directory holds, sorted), as a difference.
std::optional<std::string> CompareNames(const std::vector<const DirFile*>& kids,
                                        const std::vector<std::string>& names,
                                        const std::string& rel) {
  for (std::size_t i = 0, j = 0; i < kids.size() || j < names.size(); ++i, ++j) {
    if (j == names.size() || (i < kids.size() && kids[i]->Name < names[j])) {
      return Below(rel, kids[i]->Name) + ": missing";
    }
    if (i == kids.size() || names[j] < kids[i]->Name) {
      return Below(rel, names[j]) + ": not in the tree";
    }
  }
  return std::nullopt;
}

// Compares the entry of the record `k` in `dir`, at `path` relative to
// the tree, with `k`, and a directory's children with k's; its time too
// when `times` (a directory's after its children, whose making changed it:
// what changed in it is the more telling difference).
std::optional<std::string> CheckEntry(const DirFile& k, const sys::HeldDir& dir,
                                      const std::string& path, bool times) {
  Result<sys::EntryInfo> info = sys::StatAt(dir, k.Name);
  if (!info.ok()) return info.err->Text();
  const sys::EntryInfo::Type want = TypeOf(k);
  if (info.value.type != want) {
    return path + ": a " + TypeName(info.value.type) + ", not a " + TypeName(want);
  }
  if (want == sys::EntryInfo::Type::kLink) {
    Result<std::string> target = sys::ReadLinkAt(dir, k.Name);
    if (!target.ok()) return target.err->Text();
    if (target.value != k.Target) {
      return path + ": links to \"" + target.value + "\", not \"" + std::string(k.Target) + "\"";
    }
    return CheckTime(k, info.value.mtime, path, times);
  }
  if (info.value.perm != (k.Mode & records::ModePerm)) {
    return path + ": mode " + Octal(info.value.perm) + ", not " + Octal(k.Mode & records::ModePerm);
  }
  if (want == sys::EntryInfo::Type::kFile) {
    const auto size = static_cast<std::uint64_t>(k.Size > 0 ? k.Size : 0);
    if (info.value.size != size) {
      return path + ": " + std::to_string(info.value.size) + " bytes, not " + std::to_string(size);
    }
    return CheckTime(k, info.value.mtime, path, times);
  }
  Result<sys::HeldDir> sub = sys::OpenDirAt(dir, k.Name);
  if (!sub.ok()) return sub.err->Text();
  if (std::optional<std::string> diff = CheckDir(k, sub.value, path, times)) return diff;
  return CheckTime(k, info.value.mtime, path, times);
}

// CheckTree for the directory record `rec` and the directory `dir` at
// `rel` relative to the tree: its names first, then each entry in order.
std::optional<std::string> CheckDir(const DirFile& rec, const sys::HeldDir& dir,
                                    const std::string& rel, bool times) {
  Result<std::vector<std::string>> names = sys::ListDir(dir);
  if (!names.ok()) return names.err->Text();
  std::sort(names.value.begin(), names.value.end());
  std::vector<const DirFile*> kids;
  kids.reserve(rec.Files.size());
  for (const DirFile& k : rec.Files) kids.push_back(&k);
  std::sort(kids.begin(), kids.end(),
            [](const DirFile* a, const DirFile* b) { return a->Name < b->Name; });
  if (std::optional<std::string> diff = CompareNames(kids, names.value, rel)) return diff;
  for (const DirFile* k : kids) {
    if (std::optional<std::string> diff = CheckEntry(*k, dir, Below(rel, k->Name), times)) {
      return diff;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckTree(const DirFile& root, const sys::HeldDir& dir,
                                     bool keepTimes) {
  return CheckDir(root, dir, "", keepTimes);
}

}  // namespace extract
