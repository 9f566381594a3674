// The store built from the embedded records, and the contract of the
// generated payload function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filestore/buffer.h"
#include "filestore/content.h"
#include "filestore/dir.h"
#include "base/error.h"
#include "filestore/file.h"
#include "filestore/records.h"

namespace filestore {

// A file's content as Files::ReadFileBytes gives it: a view of bytes the
// store holds, bytes of its own, or, from a store that holds no content,
// the file's text, decoded only when its pieces are asked for. Movable;
// bytes() stays valid across a move only for a view.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::span<const std::uint8_t> view) : view_(view) {}
  explicit FileBytes(std::vector<std::uint8_t> owned)
      : owned_(std::move(owned)), isOwned_(true) {}
  // The content of `text`, whose record says it decodes to `size` bytes,
  // to be decoded `piece` bytes at a time.
  FileBytes(std::span<const std::string_view> text, std::int64_t size,
            std::size_t piece)
      : text_(text), size_(size), piece_(piece), isText_(true) {}

  // The piece size a text is decoded in; 0 for bytes at hand.
  std::size_t piece() const { return piece_; }
  // Whether the bytes are at hand (bytes() is the whole content); false
  // for a text not yet decoded.
  bool held() const { return !isText_; }
  // The whole content when held(); empty otherwise.
  std::span<const std::uint8_t> bytes() const {
    return isOwned_ ? std::span<const std::uint8_t>(owned_) : view_;
  }

  // Hands the whole content to `sink` in order: bytes at hand in one
  // piece (none when empty); a text decoded now, in one piece when it
  // fits in a piece, else in pieces of the store's piece size, so that no
  // more than about one piece is held whatever the file's size. Returns
  // the sink's first error, which stops it, or the decoder's error for a
  // text that no longer decodes (the store checked every text once).
  base::Status Pieces(const ContentSink& sink) const;

 private:
  friend class DecodeAhead;  // decodes texts the way Pieces does
  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  bool isOwned_ = false;
  std::span<const std::string_view> text_;
  std::int64_t size_ = 0;
  std::size_t piece_ = 0;
  bool isText_ = false;
};

// How much of the decoded payload New holds in memory.
struct HoldLimits {
  // Up to this many decoded bytes (the records' sizes added up) the store
  // holds every file's content. Above it the store holds none: New decodes
  // every file once to check it and discards the bytes, and a file is
  // decoded again whenever it is read or written, so that memory does not
  // grow with the payload. Where the two ways meet was measured on a
  // 2-core virtual machine: holding is faster at 18 MB, as fast at 50 MB,
  // slower at 100 and 300 MB, where mapping fresh memory for all of it
  // costs more than decoding twice.
  std::uint64_t holdAtMost = std::uint64_t{64} << 20;
  // In a store that holds nothing, a file whose decoding needs at most this
  // many bytes is decoded whole into memory each thread reuses, and a
  // larger one streams, this many bytes at a time. Measured on a 2-core
  // virtual machine (300 MB, nine tenths in 30 MB random files, medians of
  // nine alternated runs, load average 1): with the launcher decoding ahead
  // of its writes 0.271 s with pieces of 16 MiB (peak 118 MiB), 0.236 s
  // with 4 MiB (40 MiB), 0.250 s with 1 MiB (17 MiB); writing as it
  // decodes, 0.315 s with 16 MiB, 0.278 s with 4 MiB. A piece that stays
  // in the caches between decoding and writing is written faster.
  std::size_t piece = std::size_t{4} << 20;
};

// The built store. A Files always holds a store: a default-constructed or
// moved-from one holds an empty embedded store, in which every path is
// missing. ReadDir and ReadFile may be called from several threads at once
// on one store.
class Files {
 public:
  // An empty embedded store.
  Files();
  // The store `d`; a null `d` gives an empty embedded store.
  explicit Files(std::unique_ptr<dir> d);
  // Moving leaves `other` an empty embedded store.
  Files(Files&& other);
  Files& operator=(Files&& other);

  // The entries of the directory at `path`, sorted by name. Errors of Open
  // and Readdir are returned unchanged (so a missing path is kNotExist, a
  // file kNotDirectory). An empty directory gives an empty list. A symbolic
  // link is listed as itself: ModeSymlink in its mode, not a directory, its
  // size the length of its target text; a `path` through links is resolved
  // as Open resolves it.
  Result<EntryList> ReadDir(std::string_view path);

  // A fresh copy of the content at `path`, owned by the caller. A directory
  // gives empty content and no error. Errors of Open and reading are
  // returned unchanged, except that the end of the data is not an error.
  // Symbolic links on the way, the last component included, are followed
  // as Open follows them.
  Result<std::vector<std::uint8_t>> ReadFile(std::string_view path);

  // The target text of the symbolic link at `path` (its directories
  // resolved, the link itself not followed), as dir::Readlink gives it:
  // kNotExist for a missing path, "not a symbolic link" for anything else.
  Result<std::string> Readlink(std::string_view path);

  // The same bytes and errors as ReadFile, without a copy where the store
  // holds them: for a file of the embedded tree a view of the store's own
  // bytes, valid while the store (or the one it is moved into) lives, or,
  // in a store that holds no content, the file's text, decoded when its
  // pieces are asked for; anything read from disk is returned as its own
  // bytes. For the launcher, which writes each file straight from the
  // store.
  Result<FileBytes> ReadFileBytes(std::string_view path);

  // False for an embedded store that holds no content (above its
  // HoldLimits), whose files ReadFileBytes gives as texts to be decoded;
  // true otherwise, disk mode included.
  bool HoldsContent() const { return dir_->holdsContent; }

  // The path to hand to Open: absPkgPath + path in disk mode, else `path`.
  std::string determinePath(std::string_view path) const;

  // The store itself; never null.
  dir& Dir() { return *dir_; }

 private:
  std::unique_ptr<dir> dir_;
};

// Builds the store.
// Embedded mode (config.UseStaticFiles): decodes every file of the tree
// rooted at `root` (each file's chunks decoded as one text; a record with
// ModeSymlink is a link, kept with its Target and never decoded) into one
// arena sized from the records' Size fields (a file that decodes longer
// than its record says gets a buffer of its own), on one thread per
// processor (at most one per file), and indexes every node by its Path (a
// later duplicate replaces an earlier one in the index; both stay in their
// parents' child lists). Content that does not decode is fatal once every
// file has been tried: the decoder's text for the first such file
// depth-first in record order is logged and the process exits with status
// 1. Never returns an error in this mode.
// Disk mode: expands "$" references in config.AbsPkgPath (writing the
// expansion back into `config`) and returns an error (kind kOther, with an
// empty store beside it) if the result is not absolute.
// In both modes absPkgPath is the cleaned AbsPkgPath.
Result<Files> New(Config& config, const DirFile& root);

// As above, with the limits on what the store holds given (New uses the
// defaults). A store above limits.holdAtMost checks every file's text in
// the same order and with the same threads, and fails the same way, but
// keeps only the records: they must outlive the store then (the generated
// ones live as long as the program).
Result<Files> New(Config& config, const DirFile& root,
                  const HoldLimits& limits);

// Calls New with `config` and the payload's root record and returns what
// New returns. Generated at build time from the payload directory, whose
// records are constant data (see doc/payload_format.md).
Result<Files> newStaticStatic(Config& config);

}  // namespace filestore
