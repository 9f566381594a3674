// The generated C++ sources: the tree's records as constant data, with the
// member index of every file of several gzip members, and the definitions
// of records::PayloadRoot, which returns the root, and of
// records::PayloadCache, which returns the cache identity; they include
// records/records.h alone. Apart from them, in a source of its own, the
// definition of filestore::newStaticStatic, which hands the root to the
// store's New (StoreSource). The format is written down in
// doc/payload_format.md.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/records.h"
#include "tools/embed/command.h"
#include "tools/embed/encode.h"
// ChunkLengths and MemberIndex, which lay out the text of a file's members.
#include "tools/embed/launch.h"
#include "tools/embed/layout.h"
#include "tools/embed/output.h"
#include "tools/embed/parts.h"
#include "tools/embed/tree.h"

namespace embed {

// The largest literal and the largest generated file by default, in bytes:
// far below what GCC and clang take, and small enough that the parts of a
// large payload compile in parallel.
inline constexpr std::size_t kDefaultMaxLiteral = std::size_t{1} << 20;
inline constexpr std::size_t kDefaultMaxUnit = std::size_t{128} << 20;
// GenerateOptions::SpillAbove by default.
inline constexpr std::size_t kDefaultSpillAbove = std::size_t{256} << 20;

struct GenerateOptions {
  // Named in the banner; the source directory's base name, never a full
  // path, so that the output does not depend on where the tree lives.
  std::string SourceName;
  // Compression level, see encode.h.
  int Level = 0;
  // Threads compressing at once, each a block of a file at a time (so that
  // one large file keeps them all busy); 0 means one per processor the
  // process may use (sys::UsableProcessors).
  unsigned Threads = 0;
  // Number of part files holding the content chunks (0: the main file
  // holds them itself), or kAutoParts: AutoParts of the lengths the files
  // are read with (parts.h).
  int Parts = 0;
  // The longest text of one content literal, in bytes (at least 1).
  std::size_t MaxLiteral = kDefaultMaxLiteral;
  // The largest generated file, in bytes.
  std::size_t MaxUnit = kDefaultMaxUnit;
  // The most bytes of a file compressed at once (at least 1): a longer file
  // is read and compressed one block at a time, each block its own gzip
  // member, and its text is that of the members one after the other (see
  // encode.h). A tree of no longer files gives what one member per file
  // gives.
  std::size_t MaxBlock = kDefaultMaxBlock;
  // The most bytes of gzip members held in memory until their part is
  // written; the rest wait in a temporary file. The output is the same
  // whatever the limit.
  std::size_t SpillAbove = kDefaultSpillAbove;
  // With a launcher's name (--cache): the launcher keeps its tree in a
  // cache, and the main source also defines the payload's cache identity
  // (records::CacheIdentity: this name and the tree's CacheKey, which
  // records::PayloadCache returns), after the records.
  // The name must be one plain path component (CheckCacheName's error
  // otherwise, before anything is read). Without it PayloadCache returns
  // null.
  std::optional<std::string> CacheName = std::nullopt;
  // How the launcher hands its tree over (--launch, --clean): what
  // records::PayloadLaunch returns, defined beside the cache identity
  // (LaunchDefinition). Refused with CheckLaunch's error, before anything
  // is read.
  embed::Launch Launch = {};
};

// The generated files: the main source (records, chunk table, member
// index, PayloadRoot, PayloadCache) and the parts, in order (part k is Parts[k - 1]).
struct Generated {
  std::string Main;
  std::vector<std::string> Parts;
};

// Opens generated file `k`: part k (from 1), or the main file (0). Its text
// is then written to the TextOut returned, a piece at a time, and Finish
// called once it is whole. An error stops the generation and is returned as
// it is.
using OutputSink = std::function<base::Result<std::unique_ptr<TextOut>>(int k)>;

// The generated sources for the tree at `root`, held in memory. Records are
// laid out breadth-first: the root first, then each directory's children
// together, in their order in `root`, directories' children in the order
// the directories take. The root's store path is "/" + root.Name. The same
// tree and options always give the same texts, byte for byte, whatever the
// number of threads. Fails (kind kOther) with one line when a file would
// grow past MaxUnit: "... more than --max-unit N ...", before any part is
// made.
base::Result<Generated> Generate(const Node& root,
                                 const GenerateOptions& options);

// The source that defines filestore::newStaticStatic for the records of
// any main source generated with `options` (only SourceName, in its banner,
// matters): it includes filestore/static.h and hands PayloadRoot() to New.
// Compiled and linked only into a program that builds a store.
std::string StoreSource(const GenerateOptions& options);

// The same texts for a tree given up to the generator, each written to
// `sink` as it is made: every part in order, each finished before the next
// is opened, then the main file. Each block of MaxBlock bytes of a file is
// read (BlockFile, through the one descriptor the file's blocks share) when
// a thread takes the block up and released once encoded into its member, so
// that the blocks of one file are compressed on every thread while its
// members stay in block order; each chunk's text is made from its members a
// piece at a time as it is written, so that neither the payload's bytes nor
// a whole generated file are ever held, nor more than a block per thread,
// nor more than one member set aside on disk. A file that cannot be read, or
// changes size while it is read, fails the generation with ReadBlocks' error
// (the first file in record order, whatever the threads' timing); that and
// a tree refused for MaxUnit fail before anything is opened. An error of
// the sink, or of reading back a member set aside, stops the generation at
// once: the TextOut being written is destroyed without Finish.
base::Status Generate(Node&& root, const GenerateOptions& options,
                      const OutputSink& sink);

}  // namespace embed
