#include "tools/embed/depfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/escape.h"
#include "tools/embed/output.h"

namespace embed {
namespace {

// Appends `path` to `prerequisites` as a line of its own, through a new
// link when it cannot be spelled.
void Add(std::string_view path, std::string_view linksDir, Depfile& d,
         std::string& prerequisites) {
  std::optional<std::string> spelled = base::DepfileSpelling(path);
  if (!spelled) {
    d.Links.emplace_back(path);
    // The size after the push is the link's number: the first such path becomes "/1", which
    // WriteDepfile makes from Links[0].
    spelled = base::DepfileBestSpelling(std::string(linksDir) + "/" +
                                        std::to_string(d.Links.size()));
  }
  prerequisites += " \\\n  " + *spelled;
}

void AddEntries(const Node& dir, const std::string& dirPath, std::string_view linksDir,
                Depfile& d, std::string& prerequisites) {
  for (const Node& child : dir.Children) {
    std::string path = dirPath + "/" + child.Name;
    Add(path, linksDir, d, prerequisites);
    // What a link out of the tree led to, by its own path too: a change
    // there is seen even once the link leads elsewhere.
    if (!child.CarriedFrom.empty()) Add(child.CarriedFrom, linksDir, d, prerequisites);
    if (child.IsDir) AddEntries(child, path, linksDir, d, prerequisites);
  }
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Removes every entry of the directory `dir` (links and files; not
// directories).
base::Status Empty(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return base::SysError("open directory", dir, errno);
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = readdir(d.get());
    if (!e) {
      if (errno != 0) return base::SysError("read directory", dir, errno);
      return std::nullopt;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    // unlink removes the link itself, so the source file it points to stays.
    if (unlink(path.c_str()) != 0) return base::SysError("remove", path, errno);
  }
}

}  // namespace

Depfile MakeDepfile(const Node& tree, std::string_view source, std::string_view manifest,
                    std::string_view linksDir) {
  Depfile d;
  Add(source, linksDir, d, d.Prerequisites);
  AddEntries(tree, std::string(source), linksDir, d, d.Prerequisites);
  if (!manifest.empty()) Add(manifest, linksDir, d, d.Prerequisites);
  return d;
}

std::string DepfileText(std::span<const std::string> outputs, const Depfile& depfile) {
  std::string text;
  for (const std::string& out : outputs) {
    if (!text.empty()) text.push_back(' ');
    text += base::DepfileBestSpelling(out);
  }
  return text + ":" + depfile.Prerequisites + "\n";
}

std::string LinksDir(std::string_view path) { return std::string(path) + ".links"; }

base::Status WriteDepfile(const std::string& path, std::span<const std::string> outputs,
                          const Depfile& depfile) {
  std::string dir = LinksDir(path);
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return base::SysError("mkdir", dir, errno);
  }
  // Must precede the loop: symlink fails with EEXIST on a name left from before.
  if (base::Status s = Empty(dir)) return s;
  for (std::size_t k = 0; k < depfile.Links.size(); ++k) {
    std::string link = dir + "/" + std::to_string(k + 1);
    if (symlink(depfile.Links[k].c_str(), link.c_str()) != 0) {
      return base::SysError("symlink", link, errno);
    }
  }
  return WriteIfChanged(path, DepfileText(outputs, depfile));
}

}  // namespace embed
