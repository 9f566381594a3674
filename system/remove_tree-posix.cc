// Removing a tree through descriptors (remove_tree.h) on POSIX systems.

#include "system/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "system/names.h"
#include "system/unique_fd.h"

namespace sys {
namespace {

using base::Error;
using base::Status;
using base::SysError;

// The longest path handed to an observer or named in an error.
constexpr std::size_t kPathRoom = 4096;

bool Unsupported(int errnum) { return errnum == ENOTSUP || errnum == EOPNOTSUPP; }

// Closes a directory stream, and with it the descriptor it reads.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Makes the directory `name` of `at`, which fstatat found as `seen`,
// 0700, never following a link: 0 or the system's error.
int MakeOwnersOwn(int at, const char* name, const struct stat& seen) {
#if defined(__APPLE__) || \
    (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32)))
  if (::fchmodat(at, name, 0700, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // Where the C library cannot do it without following (glibc without
  // /proc), as below.
  if (!Unsupported(errno)) return errno;
#endif
  const UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct stat held;
  if (::fstat(fd.get(), &held) != 0) return errno;
  // Another directory took its place: ESTALE.
  if (held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) return ESTALE;
  if (::fchmod(fd.get(), 0700) != 0) return errno;
  return 0;
}

// The directories that hold an entry, from the top down: its depth, or -1
// when the chain is longer than kMaxRemoveDepth or leads out of range.
int Chain(std::span<const TreeEntry> entries, std::uint32_t dir,
          std::uint32_t (&chain)[kMaxRemoveDepth]) {
  int depth = 0;
  for (std::uint32_t at = dir; at != kTreeTop; at = entries[at].parent) {
    if (depth == kMaxRemoveDepth || at >= entries.size()) return -1;
    chain[depth++] = at;
  }
  return depth;
}

// The path of entry `entry` (kTreeTop: the top), cut short to fit `out`.
std::string_view PathOf(const HeldDir& top, std::span<const TreeEntry> entries,
                        std::uint32_t entry, char (&out)[kPathRoom]) {
  std::size_t len = 0;
  auto add = [&](std::string_view part) {
    const std::size_t n = std::min(part.size(), kPathRoom - len);
    std::memcpy(out + len, part.data(), n);
    len += n;
  };
  add(top.path());
  std::uint32_t chain[kMaxRemoveDepth];
  const int depth = Chain(entries, entry, chain);
  for (int i = depth; i-- > 0;) {
    add("/");
    add(entries[chain[i]].name);
  }
  return {out, len};
}

// The descriptors of the directories entries are removed from: the top's
// own, and one other, kept while the next entries are in the same
// directory. A directory is reached from the top one name at a time, each
// step without following a link and on the top's device.
class Parents {
 public:
  Parents(const HeldDir& top, std::span<const TreeEntry> entries, dev_t dev)
      : top_(top.fd()), entries_(entries), dev_(dev) {}
  Parents(const Parents&) = delete;
  Parents& operator=(const Parents&) = delete;

  // The directory that is entry `dir`, or -1 with the error in `errnum`.
  int Get(std::uint32_t dir) {
    if (dir == kTreeTop) return top_;
    if (dir != dir_) {
      fd_.reset();
      fd_ = Open(dir);
      dir_ = dir;
    }
    return fd_.get();
  }
  int errnum() const { return errnum_; }

 private:
  UniqueFd Open(std::uint32_t dir) {
    std::uint32_t chain[kMaxRemoveDepth];
    int depth = Chain(entries_, dir, chain);
    if (depth < 0) return Fail(ELOOP);
    // The directory reached so far, once it is not the top.
    UniqueFd reached;
    while (depth > 0) {
      const TreeEntry& e = entries_[chain[--depth]];
      const ElementName name(e.name);
      const int at = reached.valid() ? reached.get() : top_;
      // Below a name that is no path element, whatever is wrong with it,
      // is out of reach (EINVAL, which the removal passes over).
      UniqueFd next(name.ok() ? ::openat(at, name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : (errno = EINVAL, -1));
      const int err = errno;
      reached.reset();
      if (!next.valid()) return Fail(err);
      struct stat st;
      const int why = ::fstat(next.get(), &st) != 0 ? errno : st.st_dev != dev_ ? EXDEV : 0;
      if (why != 0) return Fail(why);
      reached = std::move(next);
    }
    return reached;
  }
  UniqueFd Fail(int errnum) {
    errnum_ = errnum;
    return UniqueFd();
  }

  const int top_;
  std::span<const TreeEntry> entries_;
  const dev_t dev_;
  std::uint32_t dir_ = kTreeTop;
  UniqueFd fd_;
  int errnum_ = 0;
};

void Note(RemovalFailure& first, std::size_t entry, int errnum) {
  if (!first.failed() && errnum != 0) first = {entry, errnum};
}

// The error of a failure in RemoveTree's terms.
Error FailureError(const HeldDir& top, std::span<const TreeEntry> entries,
                   const RemovalFailure& f) {
  char buf[kPathRoom];
  const std::string path(PathOf(top, entries, static_cast<std::uint32_t>(f.entry), buf));
  if (f.errnum == ESTALE) {
    return Error("remove " + path + ": not the directory expected", base::ErrorKind::kIO);
  }
  return SysError("remove", path, f.errnum);
}

// The names below the held directory `top`, every directory before what
// it holds (breadth first), stored in `names`; directories its owner
// cannot read, search or write to are made 0700 on the way, so that they
// can be listed; nothing is listed below a mount point. The first failure
// to list or change a directory goes to `first`.
std::vector<TreeEntry> ListTree(const HeldDir& top, dev_t dev, std::deque<std::string>& names,
                                RemovalFailure& first) {
  std::vector<TreeEntry> entries;
  // For each entry, its depth and whether it is a directory to list (on
  // the top's file system).
  std::vector<int> depth;
  std::vector<char> toList;
  std::size_t next = 0;
  for (std::size_t dir = kTreeTop;;) {
    Parents parents(top, entries, dev);
    const int at = parents.Get(static_cast<std::uint32_t>(dir));
    UniqueFd listing(at >= 0 ? ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    // Closed with the stream, on the way out of a failure to store a name
    // too.
    std::unique_ptr<DIR, DirCloser> d(listing.valid() ? ::fdopendir(listing.get()) : nullptr);
    if (d == nullptr) {
      Note(first, dir, at < 0 ? parents.errnum() : errno);
      listing.reset();
    } else {
      listing.release();  // the stream's now
    }
    const std::size_t from = names.size();
    while (d != nullptr) {
      errno = 0;
      const struct dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        Note(first, dir, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    d.reset();
    const int level = dir == kTreeTop ? 0 : depth[dir] + 1;
    for (std::size_t i = from; i < names.size(); ++i) {
      const ElementName name(names[i]);
      struct stat st;
      if (!name.ok() || ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool isDir = S_ISDIR(st.st_mode);
      const bool list = isDir && st.st_dev == dev && level + 1 < kMaxRemoveDepth;
      entries.push_back({names[i], static_cast<std::uint32_t>(dir), isDir});
      depth.push_back(level);
      toList.push_back(list);
      if (list && (st.st_mode & 0700) != 0700) {
        Note(first, entries.size() - 1, MakeOwnersOwn(at, name.c_str(), st));
      }
    }
    while (next < entries.size() && !toList[next]) ++next;
    if (next == entries.size()) break;
    dir = next++;
  }
  return entries;
}

}  // namespace

RemovalFailure RemoveEntries(const HeldDir& top, std::span<const TreeEntry> entries,
                             RemovalObserver* observer) noexcept {
  RemovalFailure first{kTreeTop, 0};
  struct stat topSt;
  if (::fstat(top.fd(), &topSt) != 0) return {kTreeTop, errno};
  Parents parents(top, entries, topSt.st_dev);
  // Outermost first, so that each directory is reached through ones made
  // searchable already.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& e = entries[i];
    if (!e.isDir) continue;
    const ElementName name(e.name);
    if (!name.ok()) continue;
    const int at = parents.Get(e.parent);
    struct stat st;
    if (at < 0 || ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) ||
        st.st_dev != topSt.st_dev || (st.st_mode & 0700) == 0700) {
      continue;
    }
    Note(first, i, MakeOwnersOwn(at, name.c_str(), st));
  }
  for (std::size_t i = entries.size(); i-- > 0;) {
    const TreeEntry& e = entries[i];
    const ElementName name(e.name);
    if (!name.ok()) continue;
    const int at = parents.Get(e.parent);
    if (at < 0) {
      // Gone already, below a name that is no single path element, or
      // below a mount point (which is said when it is reached).
      const int why = parents.errnum();
      if (why != ENOENT && why != EINVAL && why != EXDEV) Note(first, i, why);
      continue;
    }
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Note(first, i, errno);
      continue;
    }
    // Only what is listed is removed: a directory as a directory, anything
    // else (a file, a link) as itself.
    if (S_ISDIR(st.st_mode) != e.isDir) continue;
    if (e.isDir && st.st_dev != topSt.st_dev) {
      if (observer != nullptr) {
        char buf[kPathRoom];
        observer->MountPointLeft(PathOf(top, entries, static_cast<std::uint32_t>(i), buf));
      }
      continue;
    }
    if (::unlinkat(at, name.c_str(), e.isDir ? AT_REMOVEDIR : 0) != 0) {
      if (errno != ENOENT) Note(first, i, errno);
    } else if (observer != nullptr) {
      observer->Removed(i);
    }
  }
  return first;
}

Status RemoveTree(const HeldDir& parent, std::string_view name, const EntryInfo& expected,
                  RemovalObserver* observer) {
  const std::string path = base::Join({parent.path(), name});
  const ElementName element(name);
  if (!element.ok()) return SysError("remove", path, element.error());
  const char* n = element.c_str();
  struct stat above, seen;
  if (::fstat(parent.fd(), &above) != 0 || ::fstatat(parent.fd(), n, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError("remove", path, errno);
  }
  if (!S_ISDIR(seen.st_mode) || seen.st_dev != expected.dev || seen.st_ino != expected.ino) {
    return Error("remove " + path + ": not the directory expected", base::ErrorKind::kIO);
  }
  if (seen.st_dev != above.st_dev) {
    if (observer != nullptr) observer->MountPointLeft(path);
    return Error("remove " + path + ": a file system is mounted there", base::ErrorKind::kIO);
  }
  if ((seen.st_mode & 0700) != 0700) {
    if (const int err = MakeOwnersOwn(parent.fd(), n, seen)) {
      return err == ESTALE ? Error("remove " + path + ": not the directory expected", base::ErrorKind::kIO)
                           : SysError("remove", path, err);
    }
  }
  UniqueFd fd(::openat(parent.fd(), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return SysError("remove", path, errno);
  Status err;
  {
    const HeldDir top(std::move(fd), path, seen.st_dev, seen.st_ino);
    struct stat held;
    if (::fstat(top.fd(), &held) != 0 || held.st_dev != seen.st_dev || held.st_ino != seen.st_ino) {
      return Error("remove " + path + ": not the directory expected", base::ErrorKind::kIO);
    }
    std::deque<std::string> names;
    RemovalFailure listed{kTreeTop, 0};
    const std::vector<TreeEntry> entries = ListTree(top, seen.st_dev, names, listed);
    const RemovalFailure removed = RemoveEntries(top, entries, observer);
    if (listed.failed()) {
      err = FailureError(top, entries, listed);
    } else if (removed.failed()) {
      err = FailureError(top, entries, removed);
    }
  }
  if (::unlinkat(parent.fd(), n, AT_REMOVEDIR) != 0 && !err) err = SysError("remove", path, errno);
  return err;
}

}  // namespace sys
