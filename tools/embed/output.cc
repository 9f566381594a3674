/*
 * Writes an output through a temporary file beside it and replaces the destination only when the
 * bytes differ. Create opens the temporary file, Write gathers text in buffer_ and passes it on in
 * large pieces, and Finish flushes, compares and renames. A non-negative fd_ means that the object
 * still owns the temporary file, which Discard, also run by the destructor, then closes and
 * removes. WriteIfChanged takes a shorter way when the content is already in memory: it compares
 * first and creates nothing if the file matches.
 */
#include "tools/embed/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/file.h"

namespace embed {
namespace {

using base::Status;
using base::SysError;

// Text gathered before a write, and the size of the pieces compared.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Whether the file at `path` exists and holds exactly `content`.
bool SameContent(const std::string& path, std::string_view content) {
  // A file of another size differs without being read.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != content.size()) {
    return false;
  }
  auto old = base::ReadWholeFile(path, content.size());
  return old.ok() && old.value == content;
}

// Writes all of `content` to `fd`.
Status WriteAll(int fd, const std::string& name, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name, errno);
    }
    // write may take fewer bytes than it was given, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Reads exactly `n` bytes at `offset` of `fd` into `buf`; false on an error
// or an early end.
bool ReadAt(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, buf + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the file, which would otherwise repeat forever.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

base::Result<OutputFile> OutputFile::Create(std::string path) {
  OutputFile f;
  // The same directory as the output, so that the later rename stays within one file system.
  // mkstemp replaces the six X's in place.
  f.tmp_ = path + ".tmpXXXXXX";
  int fd = mkstemp(f.tmp_.data());
  if (fd < 0) return {{}, SysError("create temporary file", path, errno)};
  f.fd_ = fd;
  f.path_ = std::move(path);
  // mkstemp makes the file 0600; give it the usual 0666 less the umask.
  mode_t mask = umask(0);
  // The umask can be read only by setting it, so the old value is put back at once.
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    Status err = SysError("chmod", f.tmp_, errno);
    f.Discard();
    return {{}, std::move(err)};
  }
  return {std::move(f), std::nullopt};
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // The file this object was still writing is dropped before the new one is taken over.
    Discard();
    path_ = std::move(other.path_);
    tmp_ = std::move(other.tmp_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  unlink(tmp_.c_str());
}

Status OutputFile::Flush() {
  Status err = WriteAll(fd_, tmp_, buffer_);
  // size_ counts only what has gone to the file, never what still waits in buffer_.
  size_ += buffer_.size();
  buffer_.clear();
  return err;
}

Status OutputFile::Write(std::string_view text) {
  if (fd_ < 0) return SysError("write", tmp_, EBADF);
  // With 1,000,000 bytes waiting, another 100,000 would pass the limit of 1,048,576: the waiting
  // bytes are written and the new ones start the next buffer. Text as large as the whole buffer is
  // written directly, after the flush that keeps the order.
  if (buffer_.size() + text.size() < kBufferSize) {
    buffer_ += text;
    return std::nullopt;
  }
  Status err = Flush();
  if (!err) {
    if (text.size() < kBufferSize) {
      buffer_ += text;
    } else {
      err = WriteAll(fd_, tmp_, text);
      size_ += text.size();
    }
  }
  // After a failure fd_ is -1, so later calls to Write or Finish report EBADF and the destination
  // stays as it was.
  if (err) Discard();
  return err;
}

// Needs an empty buffer_ and an open fd_, since it reads the written bytes back from the temporary
// file, which mkstemp opened for reading and writing.
bool OutputFile::SameAsOutput() {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size_) {
    return false;
  }
  int old = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (old < 0) return false;
  std::string mine(kBufferSize, '\0'), theirs(kBufferSize, '\0');
  bool same = true;
  for (std::uint64_t at = 0; same && at < size_; at += kBufferSize) {
    // The last piece may be short: 2,500,000 bytes are compared as twice 1,048,576 and then
    // 402,848.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size_ - at));
    same = ReadAt(fd_, mine.data(), n, at) && ReadAt(old, theirs.data(), n, at) &&
           std::memcmp(mine.data(), theirs.data(), n) == 0;
  }
  // Grown since it was measured: not what was written.
  char extra;
  // Only a result of 0, the end of the file, counts as the same; a further byte or a read error
  // does not.
  if (same && pread(old, &extra, 1, static_cast<off_t>(size_)) != 0) same = false;
  close(old);
  return same;
}

Status OutputFile::Finish() {
  if (fd_ < 0) return SysError("close", tmp_, EBADF);
  // Flushing comes first, because the comparison relies on size_ and on the bytes in the file.
  Status err = Flush();
  const bool same = !err && SameAsOutput();
  // A failed close may be the first report of a failed write.
  if (close(fd_) != 0 && !err) err = SysError("close", tmp_, errno);
  fd_ = -1;
  // An output with equal content is not touched, so it keeps its modification time.
  if (!err && !same && rename(tmp_.c_str(), path_.c_str()) != 0) {
    err = SysError("rename", path_, errno);
  }
  // With fd_ at -1 the destructor no longer removes the temporary file, so it is done here unless
  // the rename has used it up.
  if (err || same) unlink(tmp_.c_str());
  return err;
}

Status WriteIfChanged(const std::string& path, std::string_view content) {
  if (SameContent(path, content)) return std::nullopt;
  base::Result<OutputFile> f = OutputFile::Create(path);
  if (!f.ok()) return f.err;
  // Returning before Finish leaves the existing file in place.
  if (Status err = f.value.Write(content)) return err;
  return f.value.Finish();
}

}  // namespace embed
