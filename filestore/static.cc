#include "filestore/static.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "filestore/content.h"
#include "base/log.h"
#include "filestore/memory.h"
#include "filestore/misc.h"
#include "base/path.h"

namespace filestore {

using base::Clean;
using base::LogLine;

namespace {

constexpr const char kRelativePkgPath[] =
    "AbsPkgPath is required when not using static files otherwise the static "
    "package has no idea where to grab local files from when your package is "
    "used from within another package.";

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Replaces every $NAME and ${NAME} in `s` by the variable's value (an unset
// variable by nothing). A "$" that starts neither form is kept as it is.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    std::string name;
    std::size_t next = i + 1;
    if (s[next] == '{') {
      std::size_t close = s.find('}', next + 1);
      if (close != std::string_view::npos && close > next + 1) {
        name = std::string(s.substr(next + 1, close - next - 1));
        next = close + 1;
      }
    } else {
      while (next < s.size() && IsNameChar(s[next])) ++next;
      name = std::string(s.substr(i + 1, next - i - 1));
    }
    if (name.empty()) {
      out.push_back(s[i++]);
      continue;
    }
    if (const char* value = std::getenv(name.c_str())) out.append(value);
    i = next;
  }
  return out;
}

// The number of records in the tree rooted at `rec`.
std::size_t CountRecords(const DirFile& rec) {
  std::size_t n = 1;
  for (const DirFile& child : rec.Files) n += CountRecords(child);
  return n;
}

// Makes the node for `rec` and, for a directory, for everything below it,
// depth-first in record order. Every node goes into d.nodes and into the
// path map under its Path, a later one replacing an earlier one. A file's
// content that does not decode ends the process.
file* processFiles(dir& d, const DirFile& rec) {
  file* node = d.nodes.emplace_back(std::make_unique<file>()).get();
  node->path = std::string(rec.Path);
  node->name = std::string(rec.Name);
  node->size = rec.Size;
  node->mode = rec.Mode;
  node->modTime = rec.ModTime;
  node->isDir = rec.IsDir;
  d.files.insert_or_assign(node->path, node);

  if ((rec.Mode & ModeSymlink) != 0) {
    // A link has no content to decode; the store resolves it by its target.
    node->target = std::string(rec.Target);
    d.hasLinks = true;
  } else if (rec.IsDir) {
    node->files.reserve(rec.Files.size());
    for (const DirFile& child : rec.Files) {
      node->files.push_back(processFiles(d, child));
    }
  } else {
    Result<Buffer> content = DecodeContent(rec.Compressed);
    if (!content.ok()) {
      LogLine(content.err->Text());
      std::exit(1);
    }
    // The encoded text is not read again: its pages need not stay resident.
    for (std::string_view chunk : rec.Compressed) ReleaseText(chunk);
    node->data = std::move(content.value);
  }
  return node;
}

}  // namespace

Result<Files> New(Config& config, const DirFile& root) {
  auto d = std::make_unique<dir>();
  if (config.UseStaticFiles) {
    // Sized once from the count: no rehashing or regrowing per record.
    const std::size_t count = CountRecords(root);
    d->nodes.reserve(count);
    d->files.reserve(count);
    processFiles(*d, root);
  } else {
    if (config.AbsPkgPath.find('$') != std::string::npos) {
      config.AbsPkgPath = ExpandEnv(config.AbsPkgPath);
    }
    if (config.AbsPkgPath.empty() || config.AbsPkgPath[0] != '/') {
      return {Files(), Error(kRelativePkgPath)};
    }
  }
  d->useStaticFiles = config.UseStaticFiles;
  d->fallbackToDisk = config.FallbackToDisk;
  d->absPkgPath = Clean(config.AbsPkgPath);
  return {Files(std::move(d)), std::nullopt};
}

namespace {

std::unique_ptr<dir> EmptyStore() {
  auto d = std::make_unique<dir>();
  d->useStaticFiles = true;
  return d;
}

}  // namespace

Files::Files() : dir_(EmptyStore()) {}

Files::Files(std::unique_ptr<dir> d)
    : dir_(d != nullptr ? std::move(d) : EmptyStore()) {}

Files::Files(Files&& other) : dir_(std::exchange(other.dir_, EmptyStore())) {}

Files& Files::operator=(Files&& other) {
  if (this != &other) dir_ = std::exchange(other.dir_, EmptyStore());
  return *this;
}

std::string Files::determinePath(std::string_view path) const {
  if (dir_->useStaticFiles) return std::string(path);
  std::string out = dir_->absPkgPath;
  out.append(path);
  return out;
}

Result<std::vector<std::uint8_t>> Files::ReadFile(std::string_view path) {
  Result<std::unique_ptr<Handle>> opened = dir_->Open(determinePath(path));
  if (!opened.ok()) return {{}, std::move(opened.err)};
  Handle& f = *opened.value;

  // An embedded handle already holds the bytes: copy the unread rest once,
  // into an array of exactly that size.
  if (auto* h = dynamic_cast<httpFile*>(&f)) {
    std::span<const std::uint8_t> rest = h->Reader().WriteTo();
    std::vector<std::uint8_t> out;
    out.reserve(rest.size());
    AdviseFill({out.data(), rest.size()});
    out.assign(rest.begin(), rest.end());
    return {std::move(out), std::nullopt};
  }

  // Any other handle is read to its end; the size it reports is a hint.
  std::vector<std::uint8_t> out;
  if (Result<std::unique_ptr<EntryInfo>> st = f.Stat();
      st.ok() && st.value->Size() > 0 && !st.value->IsDir()) {
    out.reserve(static_cast<std::size_t>(st.value->Size()));
  }
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    Result<std::size_t> n = f.Read(chunk);
    if (!n.ok()) {
      if (n.err->IsEOF()) break;
      return {std::move(out), std::move(n.err)};
    }
    out.insert(out.end(), chunk, chunk + n.value);
  }
  return {std::move(out), std::nullopt};
}

Result<std::string> Files::Readlink(std::string_view path) {
  return dir_->Readlink(determinePath(path));
}

Result<EntryList> Files::ReadDir(std::string_view path) {
  Result<std::unique_ptr<Handle>> opened = dir_->Open(determinePath(path));
  if (!opened.ok()) return {{}, std::move(opened.err)};
  Result<EntryList> entries = opened.value->Readdir(-1);
  if (!entries.ok()) return entries;
  byName(entries.value);
  return entries;
}

}  // namespace filestore
