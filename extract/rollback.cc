#include "extract/rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "extract/pause.h"
#include "system/platform.h"

namespace kestrelbox {
namespace {

// The deepest directory RollBack reaches; anything deeper stays.
constexpr int kMaxDepth = 1024;

// `name` as a C string in `out`; false when it is no single path element.
bool CName(std::string_view name, char (&out)[kMaxNameLength + 1]) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::memcpy(out, name.data(), name.size());
  out[name.size()] = '\0';
  return true;
}

// Opens the directory that is entry `dir` (kTopEntry: a duplicate of
// `top`), walking down from `top` one name at a time without following a
// link; -1 when it cannot.
int OpenEntry(int top, std::span<const MadeEntry> made, std::uint32_t dir) {
  std::uint32_t chain[kMaxDepth];
  int depth = 0;
  for (std::uint32_t at = dir; at != kTopEntry; at = made[at].parent) {
    if (depth == kMaxDepth || at >= made.size()) return -1;
    chain[depth++] = at;
  }
  int fd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  while (fd >= 0 && depth > 0) {
    char name[kMaxNameLength + 1];
    const MadeEntry& e = made[chain[--depth]];
    const int next =
        CName(e.name, name)
            ? ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
            : -1;
    ::close(fd);
    fd = next;
  }
  return fd;
}

// The descriptor of one directory entry, kept while the next entries are
// in the same directory.
class ParentCache {
 public:
  ParentCache(int top, std::span<const MadeEntry> made) : top_(top), made_(made) {}
  ~ParentCache() { Drop(); }
  ParentCache(const ParentCache&) = delete;
  ParentCache& operator=(const ParentCache&) = delete;

  int Get(std::uint32_t dir) {
    if (dir == kTopEntry) return top_;
    if (dir != dir_) {
      Drop();
      fd_ = OpenEntry(top_, made_, dir);
      dir_ = dir;
    }
    return fd_;
  }

 private:
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dir_ = kTopEntry;
  }
  int top_;
  std::span<const MadeEntry> made_;
  std::uint32_t dir_ = kTopEntry;
  int fd_ = -1;
};

}  // namespace

void RollBack(int top, std::span<const MadeEntry> made) noexcept {
  ParentCache parents(top, made);
  // Outermost first, so that each directory is reached through ones made
  // searchable already.
  for (const MadeEntry& e : made) {
    char name[kMaxNameLength + 1];
    if (!e.isDir || !CName(e.name, name)) continue;
    const int at = parents.Get(e.parent);
    struct stat st;
    if (at < 0 || ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    ::fchmodat(at, name, 0700, 0);
  }
  bool removedOne = false;
  for (std::size_t i = made.size(); i-- > 0;) {
    const MadeEntry& e = made[i];
    char name[kMaxNameLength + 1];
    if (!CName(e.name, name)) continue;
    const int at = parents.Get(e.parent);
    if (at < 0) continue;
    struct stat st;
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only what was made is removed: a directory as a directory, anything
    // else (a file, a link) as itself.
    if (S_ISDIR(st.st_mode) != e.isDir) continue;
    if (::unlinkat(at, name, e.isDir ? AT_REMOVEDIR : 0) == 0 && !removedOne) {
      removedOne = true;
      pause::At("rolling back");
    }
  }
}

}  // namespace kestrelbox
