// filestore/: the embedded file store, a read-only file system over the
// records: built from them (this header), its directories and path
// resolution (dir.h), nodes, listings and open files (file.h) and listing
// order (misc.h). The generated store source (newStaticStatic) includes
// this header; the generated records do not. It may include base/,
// records/, codecs/ and system/.
//
// The store built from the embedded records, its configuration, and the
// contract of the generated function that builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "codecs/buffer.h"
#include "codecs/content.h"
#include "filestore/dir.h"
#include "filestore/file.h"
#include "records/records.h"

namespace filestore {

// How the store is built and where it looks.
struct Config {
  // True: answer from the embedded tree. False: from disk below AbsPkgPath.
  bool UseStaticFiles = false;
  // Embedded mode only: look for a path missing from the tree on disk.
  bool FallbackToDisk = false;
  // The directory disk mode and the fall-back read from. Must be absolute
  // in disk mode, after expansion of $NAME and ${NAME} references.
  std::string AbsPkgPath;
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
// ModeSymlink is a link, kept with its Target and never decoded; a file
// record with a HardLink is another name of the file at that path, whose
// content it shares, and is never decoded either) into one
// arena sized from the records' Size fields (a file that decodes longer
// than its record says gets a buffer of its own), on one thread per
// processor (at most one per file), and indexes every node by its Path (a
// later duplicate replaces an earlier one in the index; both stay in their
// parents' child lists). A thread that cannot be started leaves its files
// to the others (with none started, the calling thread decodes them all).
// Content that does not decode is fatal once every file has been tried:
// the decoder's text for the first such file depth-first in record order
// is logged and the process exits with status 1; so is, after that, a
// HardLink that names no file of the tree that carries content ("hard
// link <path>: <HardLink> is not a file of the tree"). Memory that runs out
// while decoding a file counts as that file failing, with the text "out of
// memory"; elsewhere in the building it is as fatal, with the same text.
// Never returns an error in this mode.
// Disk mode: expands "$" references in config.AbsPkgPath (writing the
// expansion back into `config`) and returns an error (kind kOther, with an
// empty store beside it) if the result is not absolute.
// In both modes absPkgPath is the cleaned AbsPkgPath.
Result<Files> New(Config& config, const DirFile& root);

// Calls New with `config` and the payload's root record (PayloadRoot) and
// returns what New returns. Generated at build time, in a source of its
// own beside the payload's records (see doc/payload_format.md): only a
// program that builds a store links it, and with it the store.
Result<Files> newStaticStatic(Config& config);

namespace static_internal {
// Hooks into New's decoding, for the tests; empty by default. Set them
// while no New is running; New's threads read them.
struct DecoderHooks {
  // The threads to decode on, the calling one among them, before there are
  // fewer files than that; 0 for one per processor the process may use.
  std::size_t threads = 0;
  // Called on the calling thread before each thread is started (the
  // second is 1, and so on); false makes that start fail, as when the
  // system refuses a thread.
  std::function<bool(std::size_t)> start;
  // Called on the thread that decodes the file at `path` just before it
  // does; may throw what decoding throws.
  std::function<void(std::string_view path)> decode;
};
void SetDecoderHooks(DecoderHooks hooks);
}  // namespace static_internal

}  // namespace filestore
