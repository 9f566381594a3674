#include "filestore/dir.h"

#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/link_walk.h"
#include "base/path.h"
#include "base/time.h"
#include "system/unique_fd.h"

namespace filestore {

using base::Clean;
using base::EOFError;
using base::Error;
using base::FromUnixSeconds;
using base::Join;
using base::NotExistError;
using base::SysError;
using sys::UniqueFd;

namespace {

// The mode word for a stat result: the directory or link bit and the
// permission bits; other file types and bits are not carried.
FileMode ModeOf(const struct stat& st) {
  FileMode m = static_cast<FileMode>(st.st_mode) & ModePerm;
  if (S_ISDIR(st.st_mode)) m |= ModeDir;
  if (S_ISLNK(st.st_mode)) m |= ModeSymlink;
  return m;
}

bool IsLink(const file& f) { return (f.mode & ModeSymlink) != 0; }

// A listing entry read from disk: a snapshot of one stat result.
class diskInfo final : public EntryInfo {
 public:
  diskInfo(std::string name, const struct stat& st)
      : name_(std::move(name)),
        size_(static_cast<std::int64_t>(st.st_size)),
        mode_(ModeOf(st)),
        // Whole seconds, as embedded entries carry them.
        modTime_(FromUnixSeconds(static_cast<std::int64_t>(st.st_mtime))),
        isDir_(S_ISDIR(st.st_mode)) {}

  std::string Name() const override { return name_; }
  std::int64_t Size() const override { return size_; }
  FileMode Mode() const override { return mode_; }
  TimePoint ModTime() const override { return modTime_; }
  bool IsDir() const override { return isDir_; }
  const void* Sys() const override { return nullptr; }

 private:
  std::string name_;
  std::int64_t size_;
  FileMode mode_;
  TimePoint modTime_;
  bool isDir_;
};

// A read-only handle on a file or directory of the host file system. Owns
// its descriptor (and, once listed, a directory stream on a duplicate of
// it); both are released by Close or on destruction.
class diskFile final : public Handle {
 public:
  diskFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~diskFile() override { Release(); }
  diskFile(const diskFile&) = delete;
  diskFile& operator=(const diskFile&) = delete;

  Status Close() override {
    if (!fd_.valid()) return SysError("close", path_, EBADF);
    // Closed here, where its error is seen.
    const int fd = fd_.release();
    if (stream_ != nullptr) {
      ::closedir(stream_);
      stream_ = nullptr;
    }
    if (::close(fd) != 0 && errno != EINTR) {
      return SysError("close", path_, errno);
    }
    return std::nullopt;
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (!fd_.valid()) return {0, SysError("read", path_, EBADF)};
    if (buf.empty()) return {0, std::nullopt};
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
      if (n == 0) return {0, EOFError()};
      if (errno != EINTR) return {0, SysError("read", path_, errno)};
    }
  }

  Result<EntryList> Readdir(int count) override {
    if (!fd_.valid()) return {{}, SysError("readdir", path_, EBADF)};
    if (stream_ == nullptr) {
      // The stream takes over the descriptor it is given; give it its own.
      UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
      if (!dup.valid()) return {{}, SysError("readdir", path_, errno)};
      stream_ = ::fdopendir(dup.get());
      if (stream_ == nullptr) return {{}, SysError("readdir", path_, errno)};
      dup.release();  // the stream's now, closed with it
    }
    if (count <= 0) ::rewinddir(stream_);

    EntryList out;
    while (count <= 0 || out.size() < static_cast<std::size_t>(count)) {
      errno = 0;
      struct dirent* ent = ::readdir(stream_);
      if (ent == nullptr) {
        if (errno != 0) return {std::move(out), SysError("readdir", path_, errno)};
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(stream_), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) !=
          0) {
        int err = errno;
        if (err == ENOENT) continue;  // removed since it was listed
        return {std::move(out), SysError("lstat", Join({path_, name}), err)};
      }
      out.push_back(std::make_unique<diskInfo>(std::string(name), st));
    }

    if (count > 0 && out.empty()) {
      ::rewinddir(stream_);
      return {{}, EOFError()};
    }
    return {std::move(out), std::nullopt};
  }

  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override {
    if (!fd_.valid()) return {0, SysError("seek", path_, EBADF)};
    int how = whence == Whence::kStart     ? SEEK_SET
              : whence == Whence::kCurrent ? SEEK_CUR
                                           : SEEK_END;
    off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), how);
    if (pos < 0) return {0, SysError("seek", path_, errno)};
    return {static_cast<std::int64_t>(pos), std::nullopt};
  }

  Result<std::unique_ptr<EntryInfo>> Stat() override {
    if (!fd_.valid()) return {nullptr, SysError("stat", path_, EBADF)};
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return {nullptr, SysError("stat", path_, errno)};
    return {std::make_unique<diskInfo>(base::Base(path_), st), std::nullopt};
  }

 private:
  void Release() {
    if (stream_ != nullptr) ::closedir(stream_);
    stream_ = nullptr;
    fd_.reset();
  }

  UniqueFd fd_;
  DIR* stream_ = nullptr;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<Handle>> OpenOnDisk(const std::string& path) {
  UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return {nullptr, SysError("open", path, errno)};
  return {std::make_unique<diskFile>(std::move(fd), path), std::nullopt};
}

namespace {

// The disk path for `name` below `absPkgPath`. A name that already carries
// absPkgPath in front, up to a component boundary, is taken relative to it;
// any other name is taken relative to absPkgPath as it stands. Cleaning the
// rest as a rooted path removes every ".." that could climb above
// absPkgPath, and a name that merely begins with the same characters
// ("/srv/app-private" against "/srv/app") is not mistaken for one inside it.
std::string DiskPath(const std::string& absPkgPath, std::string_view name) {
  std::string_view rest = name;
  if (absPkgPath != "/" && rest.substr(0, absPkgPath.size()) == absPkgPath &&
      (rest.size() == absPkgPath.size() || rest[absPkgPath.size()] == '/')) {
    rest.remove_prefix(absPkgPath.size());
  }
  std::string inside = Clean("/" + std::string(rest));
  return Join({absPkgPath, inside});
}

Error TooManyLinks() { return Error("too many levels of symbolic links"); }

// The store's nodes as the link walk asks for them.
struct NodeTree {
  // The last of equal names, as the index holds it.
  file* Child(file* dir, std::string_view name) const {
    file* found = nullptr;
    for (file* child : dir->files) {
      if (child->name == name) found = child;
    }
    return found;
  }
  bool IsDir(file* f) const { return f->isDir; }
  bool IsLink(file* f) const { return filestore::IsLink(*f); }
  std::string_view Target(file* f) const { return f->target; }
};

// A handle on the embedded node `node`, its Name `name` when not empty.
Result<std::unique_ptr<Handle>> OpenNode(file* node, std::string name) {
  return {std::make_unique<httpFile>(node, std::move(name)), std::nullopt};
}

}  // namespace

Result<dir::Found> dir::Resolve(std::string_view name, bool followLast) const {
  if (nodes.empty() || !name.starts_with('/')) return {};
  file* root = nodes.front().get();
  // The first component names the root; the rest is walked from it.
  std::string_view rest = name.substr(1);
  const std::size_t slash = rest.find('/');
  if (rest.substr(0, slash) != root->name) return {};
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const base::LinkWalk<file*> walk = base::WalkLinks(NodeTree{}, std::vector<file*>{root}, rest,
                                                     followLast);
  if (walk.end == base::LinkWalkEnd::kTooManyLinks) return {{}, TooManyLinks()};
  return {{walk.node, walk.viaLink}, std::nullopt};
}

Result<std::unique_ptr<Handle>> dir::Open(std::string_view name) {
  if (useStaticFiles) {
    auto it = files.find(std::string(name));
    if (it != files.end() && !IsLink(*it->second)) {
      return OpenNode(it->second, {});
    }
    if (hasLinks) {
      Result<Found> found = Resolve(name, true);
      if (!found.ok()) return {nullptr, std::move(found.err)};
      if (found.value.node != nullptr && found.value.viaLink) {
        std::string_view last = name.substr(name.rfind('/') + 1);
        return OpenNode(found.value.node, std::string(last));
      }
    }
    if (!fallbackToDisk) return {nullptr, NotExistError()};
  }
  return OpenOnDisk(DiskPath(absPkgPath, name));
}

Result<std::string> dir::Readlink(std::string_view name) {
  if (useStaticFiles) {
    file* node = nullptr;
    if (auto it = files.find(std::string(name)); it != files.end()) {
      node = it->second;
    } else if (hasLinks) {
      Result<Found> found = Resolve(name, false);
      if (!found.ok()) return {{}, std::move(found.err)};
      node = found.value.node;
    }
    if (node != nullptr) {
      if (!IsLink(*node)) return {{}, Error("not a symbolic link")};
      return {node->target, std::nullopt};
    }
    if (!fallbackToDisk) return {{}, NotExistError()};
  }
  const std::string path = DiskPath(absPkgPath, name);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {{}, SysError("readlink", path, errno)};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return {std::move(buf), std::nullopt};
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace filestore
