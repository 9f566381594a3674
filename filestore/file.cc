#include "filestore/file.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace filestore {

using base::kEOF;
using base::kNotDirectory;

namespace {

// Seconds since the epoch as a clock time point, clamped to what the clock
// can represent so that absurd record times cannot overflow.
TimePoint FromUnixSeconds(std::int64_t secs) {
  using Dur = TimePoint::duration;
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(
                            Dur::max()).count();
  constexpr auto kMin = std::chrono::duration_cast<std::chrono::seconds>(
                            Dur::min()).count();
  secs = std::clamp<std::int64_t>(secs, kMin, kMax);
  return TimePoint(std::chrono::duration_cast<Dur>(std::chrono::seconds(secs)));
}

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

std::string fileInfo::Name() const { return node_->name; }
std::int64_t fileInfo::Size() const { return node_->size; }
FileMode fileInfo::Mode() const { return node_->mode; }
TimePoint fileInfo::ModTime() const { return FromUnixSeconds(node_->modTime); }
bool fileInfo::IsDir() const { return node_->isDir; }
const void* fileInfo::Sys() const { return node_; }

// --- BytesReader ---

Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buf) {
  lastWasByte_ = false;
  if (pos_ >= data_.size()) return {0, Error(kEOF)};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, std::nullopt};
}

Result<std::uint8_t> BytesReader::ReadByte() {
  lastWasByte_ = false;
  if (pos_ >= data_.size()) return {0, Error(kEOF)};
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

httpFile::httpFile(file* node) : reader_(node->data.span()), node_(node) {}

Status httpFile::Close() { return std::nullopt; }

Result<std::size_t> httpFile::Read(std::span<std::uint8_t> buf) {
  return reader_.Read(buf);
}

Result<EntryList> httpFile::Readdir(int count) {
  if (!node_->isDir) return {{}, Error(kNotDirectory)};

  const std::size_t total = node_->files.size();
  std::size_t end = 0;
  if (count <= 0) {
    node_->lastDirIndex = 0;
    end = total;
    // An empty directory is a valid part of a tree: its full listing is
    // empty, not an end-of-file error.
    if (total == 0) return {{}, std::nullopt};
  } else {
    end = std::min(node_->lastDirIndex + static_cast<std::size_t>(count),
                   total);
  }

  if (node_->lastDirIndex >= total) {
    node_->lastDirIndex = 0;
    return {{}, Error(kEOF)};
  }

  EntryList out;
  out.reserve(end - node_->lastDirIndex);
  for (std::size_t i = node_->lastDirIndex; i < end; ++i) {
    out.push_back(std::make_unique<fileInfo>(node_->files[i]));
  }
  node_->lastDirIndex = end;
  return {std::move(out), std::nullopt};
}

Result<std::int64_t> httpFile::Seek(std::int64_t offset, Whence whence) {
  return reader_.Seek(offset, whence);
}

Result<std::unique_ptr<EntryInfo>> httpFile::Stat() {
  return {std::make_unique<fileInfo>(node_), std::nullopt};
}

std::string httpFile::Name() const { return node_->name; }
bool httpFile::IsDir() const { return node_->isDir; }
FileMode httpFile::Mode() const { return node_->mode; }
TimePoint httpFile::ModTime() const { return FromUnixSeconds(node_->modTime); }
const void* httpFile::Sys() const { return node_; }

}  // namespace filestore
