// CheckTree: a cached tree against the records, one lstat per entry and
// a listing of its extended attributes.

#include "extract/cache.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extract/cache_dir.h"
#include "system/xattrs.h"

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

// The files that have later names (DirFile::HardLink), by their Path: what
// the check found of each, once it has come to it (it comes to a file's
// first name before its later ones, in writing order).
using FirstNames = std::unordered_map<std::string_view, std::optional<sys::EntryInfo>>;

void FindFirstNames(const DirFile& dir, FirstNames& firsts) {
  for (const DirFile& k : dir.Files) {
    if (k.IsDir) {
      FindFirstNames(k, firsts);
    } else if (!k.HardLink.empty() && (k.Mode & records::ModeSymlink) == 0) {
      firsts.emplace(k.HardLink, std::nullopt);
    }
  }
}

std::optional<std::string> CheckDir(const DirFile& rec, const sys::HeldDir& dir,
                                    const std::string& rel, FirstNames& firsts, bool times);

// Whether the file `k`, found as `info` at `path`, is one file with its
// first name when it is a later name, and keeps what was found of it when
// it is a first name: the difference when it is not.
std::optional<std::string> CheckNames(const DirFile& k, const sys::EntryInfo& info,
                                      const std::string& path, FirstNames& firsts) {
  if (auto it = firsts.find(k.Path); it != firsts.end()) it->second = info;
  if (k.HardLink.empty()) return std::nullopt;
  auto first = firsts.find(k.HardLink);
  if (first == firsts.end() || !first->second || !first->second->SameFile(info)) {
    // Named as the other paths are, relative to the tree.
    std::string_view other = k.HardLink;
    if (const std::size_t slash = other.find('/', 1); slash != std::string_view::npos) {
      other.remove_prefix(slash + 1);
    }
    return path + ": not the same file as " + std::string(other);
  }
  return std::nullopt;
}

// The modification time of the entry at `path`, `got`, against its
// record's, when times are kept. A later name's is its file's, compared at
// its first name.
std::optional<std::string> CheckTime(const DirFile& k, std::int64_t got, const std::string& path,
                                     bool times) {
  if (!times || got == k.ModTime || !k.HardLink.empty()) return std::nullopt;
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

// The size of an attribute's value, as a difference shows it.
std::string Bytes(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Whether the extended attributes of the entry `k` in `dir`, at `path`
// relative to the tree, that the payload carries have the names and the
// sizes of k's (a file system that takes none has none to compare), and
// the first difference in byte order of the names when not. Those the
// payload never carries (the system's own) do not count. A later name's
// are its first name's, compared there.
std::optional<std::string> CheckAttrs(const DirFile& k, const sys::HeldDir& dir,
                                      const std::string& path) {
  if (!k.HardLink.empty()) return std::nullopt;
  const std::string at = dir.path() + "/" + std::string(k.Name);
  Result<std::optional<std::vector<sys::XattrSize>>> listed = sys::XattrSizes(at);
  if (!listed.ok()) return listed.err->Text();
  if (!listed.value) return std::nullopt;
  std::vector<sys::XattrSize> got;
  for (sys::XattrSize& x : *listed.value) {
    if (sys::JudgeXattr(x.name, sys::HostXattrRules()) == sys::XattrVerdict::kCarried) {
      got.push_back(std::move(x));
    }
  }
  const std::span<const records::Xattr> want = k.Xattrs;
  for (std::size_t i = 0, j = 0; i < want.size() || j < got.size(); ++i, ++j) {
    if (j == got.size() || (i < want.size() && want[i].Name < got[j].name)) {
      return path + ": extended attribute " + std::string(want[i].Name) + " missing";
    }
    if (i == want.size() || got[j].name < want[i].Name) {
      return path + ": extended attribute " + got[j].name + " not in the records";
    }
    if (got[j].size != want[i].Value.size()) {
      return path + ": extended attribute " + got[j].name + " of " + Bytes(got[j].size) +
             ", not " + Bytes(want[i].Value.size());
    }
  }
  return std::nullopt;
}

// Compares the entry of the record `k` in `dir`, at `path` relative to
// the tree, with `k`, and a directory's children with k's; its time too
// when `times` (a directory's after its children, whose making changed it:
// what changed in it is the more telling difference).
std::optional<std::string> CheckEntry(const DirFile& k, const sys::HeldDir& dir,
                                      const std::string& path, FirstNames& firsts,
                                      bool times) {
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
    if (std::optional<std::string> diff = CheckAttrs(k, dir, path)) return diff;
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
    if (std::optional<std::string> diff = CheckNames(k, info.value, path, firsts)) return diff;
    if (std::optional<std::string> diff = CheckAttrs(k, dir, path)) return diff;
    return CheckTime(k, info.value.mtime, path, times);
  }
  if (std::optional<std::string> diff = CheckAttrs(k, dir, path)) return diff;
  Result<sys::HeldDir> sub = sys::OpenDirAt(dir, k.Name);
  if (!sub.ok()) return sub.err->Text();
  if (std::optional<std::string> diff = CheckDir(k, sub.value, path, firsts, times)) return diff;
  return CheckTime(k, info.value.mtime, path, times);
}

// CheckTree for the directory record `rec` and the directory `dir` at
// `rel` relative to the tree: its names first, then each entry in order.
std::optional<std::string> CheckDir(const DirFile& rec, const sys::HeldDir& dir,
                                    const std::string& rel, FirstNames& firsts, bool times) {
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
    if (std::optional<std::string> diff =
            CheckEntry(*k, dir, Below(rel, k->Name), firsts, times)) {
      return diff;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckTree(const DirFile& root, const sys::HeldDir& dir,
                                     bool keepTimes) {
  FirstNames firsts;
  FindFirstNames(root, firsts);
  return CheckDir(root, dir, "", firsts, keepTimes);
}

}  // namespace extract
