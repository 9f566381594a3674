// records/: the payload format, header only. The records the generator
// (tools/embed) writes and the launcher's extraction (extract/) and the
// store (filestore/) read: the mode word, one node of the embedded tree
// (DirFile), a file's member index (Member), an entry's extended
// attributes (Xattr) and what the generated source
// defines besides: the payload's entry point (PayloadRoot), its cache
// identity (PayloadCache) and how it is launched (PayloadLaunch). It includes base/error.h alone. The byte format of a record's content is described
// in doc/payload_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace records {

// The record readers' operations return the project's error values.
using base::Error;
using base::Result;
using base::Status;

// The mode word: bit 31 marks a directory, bit 27 a symbolic link, the low
// nine bits are the permission bits (owner, group, others; read, write,
// execute).
using FileMode = std::uint32_t;
inline constexpr FileMode ModeDir = 0x80000000u;
inline constexpr FileMode ModeSymlink = 0x08000000u;
inline constexpr FileMode ModePerm = 0777u;

// Where one gzip member of a file's text begins, for a file of more than
// one member; with it a decoder can begin at any member without reading
// the members before it (see doc/payload_format.md, "Member index").
struct Member {
  // Offset, in the file's text (its chunks read as one, line breaks
  // counted), of the first character of the base64 quantum that holds the
  // member's first byte.
  std::uint64_t TextAt = 0;
  // How many bytes that quantum decodes to ahead of the member's first
  // byte, which end the member before it: 0, 1 or 2.
  std::uint32_t Drop = 0;
  // Offset in the file of the member's first decoded byte.
  std::uint64_t FileAt = 0;
  // Whether the member's decoded bytes, at least one, are all zero bytes:
  // the launcher leaves them a hole, so the room it needs leaves them out.
  // Only a count: the launcher looks at every piece it decodes, marked or
  // not, and writes whatever is not zeros. Last and defaulted: false
  // where a record does not say.
  bool Zeros = false;
};

// One extended attribute of an entry: its name and its value, bytes of
// any kind (a NUL, none at all).
struct Xattr {
  std::string_view Name;
  std::string_view Value;
};

// The size of the pieces a file is cut into, one gzip member each, unless
// the packager chooses another (kestrelbox-embed --max-block). The launcher
// decodes and writes a file a member at a time, in buffers of this size; a
// larger member is decoded as a stream.
inline constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

// The generator writes a file's base64 text in lines of this many
// characters, each ended by "\n". A reader takes any line layout; the
// codecs' bulk loops take this one a whole line per step.
inline constexpr std::size_t kTextLineLength = 80;

// One node of the carried tree. A literal type: the generated source
// defines every record as constant data. The text fields, the chunks and
// the children refer to storage (in the generated source: literals and
// arrays in the executable) that must outlive the call of New; New copies
// what it keeps.
struct DirFile {
  // Full path in the store: "/" + root name for the root, else the parent's
  // path + "/" + Name. No trailing "/".
  std::string_view Path;
  // Last component of Path.
  std::string_view Name;
  // A file's decoded length; for a directory, a recorded size. Never
  // compared with anything.
  std::int64_t Size = 0;
  // Mode word: ModeDir for a directory, ModeSymlink for a symbolic link,
  // plus the permission bits.
  FileMode Mode = 0;
  // Unix seconds.
  std::int64_t ModTime = 0;
  bool IsDir = false;
  // A file's content in the content encoding, as a sequence of chunks that
  // are read as one text (a chunk boundary may fall anywhere, even inside a
  // base64 quantum). Empty for a directory or a link, and never read there.
  std::span<const std::string_view> Compressed;
  // A directory's children, contiguous, in the order the build step wrote
  // them. Not owned. Empty for a file or a link.
  std::span<const DirFile> Files;
  // A symbolic link's target, the text readlink gives, relative to the
  // link's directory. Empty for anything else. Last, and defaulted, so that
  // a record that is not a link need not name it.
  std::string_view Target = {};
  // For a file of more than one member: where each member begins, in
  // order. Empty for a file of one member, for anything that is not a file,
  // and for records written by hand; such a text is decoded from its start.
  // Defaulted, so that a record need not name it.
  std::span<const Member> Members = {};
  // For a file that is another name of a file written before it (the same
  // file on disk, a hard link): the Path of the first name, in writing
  // order (depth-first, siblings in byte order of their names), which
  // carries the content; this record's Compressed and Members are empty,
  // and its Size and Mode are the first name's (with KeepTimes, so is the
  // time it gets: its own ModTime is not applied). Empty for every other
  // record, and for records written by hand. Defaulted, so that a record
  // need not name it.
  std::string_view HardLink = {};
  // The entry's extended attributes, in byte order of their names, which
  // the launcher sets before the entry gets its mode. Empty for an entry
  // that has none, and for a later name (its file's are its first name's).
  // Last, and defaulted, so that a record need not name it.
  std::span<const Xattr> Xattrs = {};
};

// The payload's root record: the records that kestrelbox-embed generates
// from the payload directory, constant data that lives as long as the
// program. The launcher extracts from them directly.
const DirFile& PayloadRoot();

// What a payload generated with --cache carries besides its records: the
// launcher's name, given when it was built, and the key of its tree (see
// tools/embed/cache_key.h). The launcher keeps the tree in its cache, in
// <cache base>/kestrelbox/<Name>/<Key>, and uses it again at later starts.
struct CacheIdentity {
  // One plain path component (IsPlainName).
  std::string_view Name;
  // 64 lower-case hex digits.
  std::string_view Key;
};

// Whether `name` is one plain path component: not empty, "." or "..", no
// "/", no control character (below 0x20, and 0x7f), at most 255 bytes.
constexpr bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// The cache identity of the payload linked in, constant data that lives as
// long as the program: the one a payload generated with --cache carries;
// null for any other payload (the launcher then writes its tree into a
// fresh directory under TMPDIR). Defined by the generated source, beside
// PayloadRoot.
const CacheIdentity* PayloadCache();

// How the launcher hands the written tree over, chosen when the payload is
// generated (kestrelbox-embed --launch).
enum class LaunchMode : std::uint8_t {
  // The bundle is opened (`open <dir>/App.app`), and the launcher ends
  // once open has.
  kOpen,
  // `open -W -n <dir>/App.app --args ARG...` with the launcher's
  // arguments: the launcher ends once the app has quit, with open's status.
  kWait,
  // The bundle's executable, <dir>/App.app/Contents/MacOS/<Executable>, is
  // run by the launcher itself with its arguments, standard streams,
  // environment and working directory; the launcher ends once it has,
  // with its status (128 + N for an app ended by signal N).
  kExec,
};

// The payload's launch settings: how the launcher writes the tree and
// hands it over. A literal type; the default is the launcher that opens
// the bundle and leaves its tree where it wrote it, every entry with the
// time it was written at.
struct LaunchSettings {
  LaunchMode Mode = LaunchMode::kOpen;
  // Whether the tree written under TMPDIR is removed once the app has
  // ended. Only with kWait or kExec, never with a cache identity: the
  // generator refuses anything else.
  bool Clean = false;
  // With kExec: the name of the bundle's executable in Contents/MacOS (the
  // CFBundleExecutable of its Info.plist, one plain path component).
  // Empty otherwise.
  std::string_view Executable = {};
  // Whether every entry below the root gets its record's ModTime when
  // written (kestrelbox-embed --keep-times), in the cache as under TMPDIR;
  // a cached tree's times are then checked at each start too.
  bool KeepTimes = false;
};

// The launch settings of the payload linked in, constant data that lives
// as long as the program. Defined by the generated source, beside
// PayloadCache.
const LaunchSettings& PayloadLaunch();

}  // namespace records
