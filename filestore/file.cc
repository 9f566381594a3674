#include "filestore/file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace filestore {

using base::EOFError;
using base::FromUnixSeconds;
using base::NotDirectoryError;

namespace {

// The new absolute position of a seek from `pos` in data of `size` bytes,
// or an error; Go's bytes.Reader texts.
Result<std::int64_t> SeekPosition(std::size_t pos, std::size_t size,
                                  std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  switch (whence) {
    case Whence::kStart:
      base = 0;
      break;
    case Whence::kCurrent:
      base = static_cast<std::int64_t>(pos);
      break;
    case Whence::kEnd:
      base = static_cast<std::int64_t>(size);
      break;
  }
  if (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) {
    return {0, Error("bytes.Reader.Seek: position out of range")};
  }
  std::int64_t abs = base + offset;
  if (abs < 0) return {0, Error("bytes.Reader.Seek: negative position")};
  return {abs, std::nullopt};
}

}  // namespace

// --- fileInfo ---

std::string fileInfo::Name() const {
  return name_.empty() ? node_->name : name_;
}
std::int64_t fileInfo::Size() const { return node_->size; }
FileMode fileInfo::Mode() const { return node_->mode; }
TimePoint fileInfo::ModTime() const { return FromUnixSeconds(node_->modTime); }
bool fileInfo::IsDir() const { return node_->isDir; }
const void* fileInfo::Sys() const { return node_; }

// --- BytesReader ---

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buf) {
  lastWasByte_ = false;
  if (pos_ >= data_.size()) return {0, EOFError()};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

Result<std::uint8_t> BytesReader::ReadByte() {
  lastWasByte_ = false;
  if (pos_ >= data_.size()) return {0, EOFError()};
  lastWasByte_ = true;
  return {data_[pos_++], std::nullopt};
}

Status BytesReader::UnreadByte() {
  if (pos_ == 0) {
    return Error("bytes.Reader.UnreadByte: at beginning of slice");
  }
  if (!lastWasByte_) {
    return Error("bytes.Reader.UnreadByte: previous operation was not ReadByte");
  }
  lastWasByte_ = false;
  --pos_;
  return std::nullopt;
}

Result<std::int64_t> BytesReader::Seek(std::int64_t offset, Whence whence) {
  lastWasByte_ = false;
  Result<std::int64_t> r = SeekPosition(pos_, data_.size(), offset, whence);
  if (r.ok()) pos_ = static_cast<std::size_t>(r.value);
  return r;
}

std::size_t BytesReader::Len() const {
  return pos_ >= data_.size() ? 0 : data_.size() - pos_;
}

std::span<const std::uint8_t> BytesReader::WriteTo() {
  lastWasByte_ = false;
  if (pos_ >= data_.size()) return {};
  std::span<const std::uint8_t> rest = data_.subspan(pos_);
  pos_ = data_.size();
  return rest;
}

// --- httpFile ---

httpFile::httpFile(file* node) : reader_(node->Content()), node_(node) {}

httpFile::httpFile(file* node, std::string name)
    : reader_(node->Content()), node_(node), name_(std::move(name)) {}

Status httpFile::Close() { return std::nullopt; }

Result<std::size_t> httpFile::Read(std::span<std::uint8_t> buf) {
  return reader_.Read(buf);
}

// The cursor is the only state that readers of the store change. A full
// listing does not read it, only leaves it at the end. A page is claimed
// with one compare-and-swap from the cursor it starts at to the one it
// ends at, so pages taken by concurrent calls never overlap and the cursor
// always stands at the end of some page (or at 0 after the end was
// reported).
Result<EntryList> httpFile::Readdir(int count) {
  if (!node_->isDir) return {{}, NotDirectoryError()};

  const std::size_t total = node_->files.size();
  std::size_t begin = 0;
  std::size_t end = total;
  if (count <= 0) {
    node_->lastDirIndex.store(total, std::memory_order_relaxed);
  } else {
    begin = node_->lastDirIndex.load(std::memory_order_relaxed);
    do {
      if (begin >= total) {
        // At the end: report it and start over, unless a concurrent call
        // has moved the cursor since, in which case its move stands.
        node_->lastDirIndex.compare_exchange_strong(
            begin, 0, std::memory_order_relaxed);
        return {{}, EOFError()};
      }
      end = begin + std::min(static_cast<std::size_t>(count), total - begin);
    } while (!node_->lastDirIndex.compare_exchange_weak(
        begin, end, std::memory_order_relaxed));
  }

  // An empty directory is a valid part of a tree: its full listing is
  // empty, not an end-of-file error.
  EntryList out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    out.push_back(std::make_unique<fileInfo>(node_->files[i]));
  }
  return {std::move(out), std::nullopt};
}

Result<std::int64_t> httpFile::Seek(std::int64_t offset, Whence whence) {
  return reader_.Seek(offset, whence);
}

Result<std::unique_ptr<EntryInfo>> httpFile::Stat() {
  return {std::make_unique<fileInfo>(node_, name_), std::nullopt};
}

std::string httpFile::Name() const {
  return name_.empty() ? node_->name : name_;
}
bool httpFile::IsDir() const { return node_->isDir; }
FileMode httpFile::Mode() const { return node_->mode; }
TimePoint httpFile::ModTime() const { return FromUnixSeconds(node_->modTime); }
const void* httpFile::Sys() const { return node_; }

}  // namespace filestore
