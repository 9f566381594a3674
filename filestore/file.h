// Nodes of the store, their listing entries and open handles, and the two
// small interfaces (Handle, EntryInfo) that embedded and on-disk handles share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "codecs/buffer.h"
#include "records/records.h"

namespace filestore {

// The record names under the store's own namespace, as the store's API has
// always spelled them (filestore::DirFile, filestore::Member, ...), so that
// code written against it keeps building.
using records::CacheIdentity;
using records::DirFile;
using records::Error;
using records::FileMode;
using records::IsPlainName;
using records::kPieceBytes;
using records::kTextLineLength;
using records::Member;
using records::ModeDir;
using records::ModePerm;
using records::ModeSymlink;
using records::PayloadCache;
using records::PayloadRoot;
using records::Result;
using records::Status;

using base::TimePoint;

// What a listing or Stat says about one entry.
class EntryInfo {
 public:
  virtual ~EntryInfo() = default;
  // The last path component, not the path.
  virtual std::string Name() const = 0;
  virtual std::int64_t Size() const = 0;
  virtual FileMode Mode() const = 0;
  // Clamped to the clock's range (see base::FromUnixSeconds).
  virtual TimePoint ModTime() const = 0;
  virtual bool IsDir() const = 0;
  // The underlying object: the store's node for embedded entries, nullptr
  // for entries read from disk. Not owned by the caller.
  virtual const void* Sys() const = 0;
};

using EntryList = std::vector<std::unique_ptr<EntryInfo>>;

// Whence values for Handle::Seek.
enum class Whence { kStart, kCurrent, kEnd };

// An open, read-only file or directory.
class Handle {
 public:
  virtual ~Handle() = default;
  // Always succeeds for embedded handles, which release nothing.
  virtual Status Close() = 0;
  // Reads up to buf.size() bytes at the current position and advances it.
  // At the end of the content returns 0 and the error "EOF" (kind kEOF);
  // otherwise a short read is not an error.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Lists the directory. count <= 0: all entries from the start, and an
  // empty list with no error for an empty directory. count > 0: at most
  // count entries from the cursor; once the cursor is at the end, no
  // entries and the error "EOF" of kind kEOF (the cursor then starts over).
  // A full listing leaves the cursor at the end. Not a directory: an error
  // of kind kNotDirectory, "not a directory" for an embedded node, the
  // system's text with the operation and the path for a disk handle.
  // Entries are in storage order, not sorted.
  virtual Result<EntryList> Readdir(int count) = 0;
  // Moves the read position; returns the new absolute position. A negative
  // resulting position is an error and leaves the position unchanged.
  virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
  // The entry's information.
  virtual Result<std::unique_ptr<EntryInfo>> Stat() = 0;
};

// One decoded node of the embedded tree. The store owns every node; after
// the store is built nothing in a node changes but its listing cursor,
// which is atomic, so any number of threads may read the store at once.
struct file {
  // Decoded content the node owns; empty for a directory or a link.
  codecs::Buffer data;
  // The decoded content when it lies in the store's arena (see dir.h)
  // instead of in `data`; nullopt when it is `data`.
  std::optional<std::span<const std::uint8_t>> shared;
  std::string path;
  std::string name;
  std::int64_t size = 0;
  FileMode mode = 0;
  std::int64_t modTime = 0;  // Unix seconds
  bool isDir = false;
  std::string target;  // a symbolic link's target text; empty otherwise
  // A later name of a file (DirFile::HardLink): `shared` is the content of
  // the first name's node.
  bool hardLink = false;
  std::vector<file*> files;  // children in record order; not owned
  // The paged listing's cursor, shared by all handles on the node: the
  // index of the next child a paged Readdir gives.
  std::atomic<std::size_t> lastDirIndex{0};

  // The decoded content, wherever it lies; empty for a directory.
  std::span<const std::uint8_t> Content() const {
    return shared ? *shared : data.span();
  }
};

// The listing entry of an embedded node. Refers to the node, which must
// outlive it.
class fileInfo final : public EntryInfo {
 public:
  explicit fileInfo(const file* node) : node_(node) {}
  // The node reached through a symbolic link, under the name it was
  // reached by (the last component of the path opened); an empty `name`
  // keeps the node's own.
  fileInfo(const file* node, std::string name)
      : node_(node), name_(std::move(name)) {}
  std::string Name() const override;
  std::int64_t Size() const override;
  FileMode Mode() const override;
  TimePoint ModTime() const override;
  bool IsDir() const override;
  const void* Sys() const override;

 private:
  const file* node_;
  std::string name_;  // empty: node_->name
};

// An in-memory byte reader over a span it does not own.
class BytesReader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data) : data_(data) {}
  // As Handle::Read.
  Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Returns the next byte and advances, or the error "EOF" (kind kEOF).
  Result<std::uint8_t> ReadByte();
  // Steps back one byte; an error at position 0 or after a non-byte read.
  Status UnreadByte();
  // As Handle::Seek.
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence);
  // Bytes not yet read.
  std::size_t Len() const;
  // The total size of the underlying data.
  std::int64_t Size() const { return static_cast<std::int64_t>(data_.size()); }
  // Returns the unread bytes and moves the position to the end (the
  // in-memory form of writing the rest to a sink).
  std::span<const std::uint8_t> WriteTo();

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool lastWasByte_ = false;
};

// An open handle on an embedded node: a byte reader over the node's data
// with its own position, plus the node, whose listing cursor all handles on
// it share. Refers to the node, which must outlive it. A handle is used by
// one thread at a time; handles on one node may be used by different
// threads at once.
class httpFile final : public Handle {
 public:
  explicit httpFile(file* node);
  // A handle on `node` opened through a symbolic link: Name and Stat give
  // `name`, the last component of the path opened, as the disk would.
  httpFile(file* node, std::string name);

  Status Close() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<EntryList> Readdir(int count) override;
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;
  Result<std::unique_ptr<EntryInfo>> Stat() override;

  std::string Name() const;
  bool IsDir() const;
  FileMode Mode() const;
  TimePoint ModTime() const;
  const void* Sys() const;

  BytesReader& Reader() { return reader_; }

 private:
  BytesReader reader_;
  file* node_;
  std::string name_;  // empty: node_->name
};

}  // namespace filestore
