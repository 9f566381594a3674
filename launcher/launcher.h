// Extraction: writing a directory tree of the store out to disk.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "filestore/file.h"
#include "filestore/static.h"
#include "launcher/platform.h"

namespace kestrelbox {

// Writes the store directory `baseName` and everything below it into the
// held disk directory `dist`, depth-first, each directory before its
// contents, siblings in byte order of their names. A store path below
// `baseName` lands at the path `join` gives it below dist.path() (the path
// every message names); `baseName` itself maps onto `dist`, whose own
// permissions are left alone. Every entry is made relative to the
// descriptor of the directory it lands in, never through a path, so
// renaming or replacing a directory on the way cannot redirect a byte,
// and is new: an entry that already exists (a name the file system takes
// for another, such as two names differing only in case on a
// case-insensitive file system) is an error, and a symbolic link is never
// followed. Files are created with their nine permission bits less the
// file-creation mask (WriteNewFileAt); a symbolic link of the store is
// made a link with the same target text (MakeLinkAt), in its place in the
// order, and never followed. Directories are made 0700
// (MakeDirAt), so their owner can fill them whatever their own mode, and
// given their nine permission bits less the mask once everything below
// them is written. Modification times are not applied.
// The first failure ends the extraction and is returned; what was written
// before it stays, and the directories not yet finished keep mode 0700.
// Its text is one of
//   "error reading dir '<store path>', <error>"
//   "error crating dir '<disk path>', <error> "
//   "error crating file '<disk path>', <error> "
// (the last two end in a blank; <error> is MakeDirAt's, ChmodDir's, the
// store's, WriteNewFileAt's or MakeLinkAt's), or, from a subdirectory, one
// of these unchanged.
base::Status create(filestore::Files& fs, const HeldDir& dist,
                    std::string_view baseName);

// As above, into the existing directory at the path `dist`, which is
// opened first (its open error, "open <dist>: ...", is returned as it
// stands).
base::Status create(filestore::Files& fs, std::string_view dist,
                    std::string_view baseName);

// Writes the content of the store file `src` to the disk file `dist`:
// created with the nine permission bits of `mode` less the file-creation
// mask, or truncated if it exists (keeping its permissions), every byte
// written, closed at once. The store's error, or the file system's
// ("open <path>: ...", "write <path>: ...", "close <path>: ..."), is
// returned unchanged.
base::Status copyFile(filestore::Files& fs, std::string_view src,
                           std::string_view dist, filestore::FileMode mode);

// The disk path for the entry `fileName` of the store directory `baseName`
// when the store's "/res" is extracted into `dest`: the clean join of
// `dest`, `baseName` less a leading "/res", and `fileName`. Only the first
// four characters are looked at, so "/resX" loses its "/res" too.
std::string join(std::string_view dest, std::string_view baseName,
                 std::string_view fileName);

}  // namespace kestrelbox
