// extract/: the launcher's pipeline from the records to the disk: each
// file planned and decoded a piece at a time (piece.h), written by worker
// threads into the tree the creating thread makes (this header), and
// everything made taken back after a failure (rollback.h). It may include
// base/, records/, codecs/ and system/, never the store (filestore/).
//
// Extraction: writing the payload's tree out to disk, straight from its
// records, decoding and writing each file a piece at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "extract/disk.h"
#include "records/records.h"
#include "system/platform.h"

namespace extract {

// How Extract went.
struct Extracted {
  enum class Outcome {
    kWritten,   // the whole tree is on disk
    kDamaged,   // a file's content does not decode; err is the decoder's text
    kFailed,    // an entry could not be created or written, or a fault; err says which
    kNoMemory,  // memory ran out; err is empty (its text is kNoMemoryText)
    kStopped,   // a stop signal came; `signal` is its number
  };
  Outcome outcome = Outcome::kWritten;
  base::Status err;
  int signal = 0;

  bool ok() const { return outcome == Outcome::kWritten; }
};

// The text of Outcome::kNoMemory, fixed so that reporting it allocates
// nothing.
inline constexpr char kNoMemoryText[] = "cannot allocate memory";

// What Extract may use; the defaults are the launcher's.
struct ExtractOptions {
  // Threads that decode besides the calling one; 0: as many as
  // ExtractThreads (extract/threads.h) gives for the tree and the
  // processors the process may use, less the calling one. Never more than
  // the pieces of work less one; fewer when the memory for their buffers
  // or the threads themselves cannot be had (none at all: the calling
  // thread decodes everything).
  std::size_t threads = 0;
  // The largest member a thread decodes in its fixed buffers; a larger one
  // (or a file with no index, larger than this) is decoded as a stream.
  std::size_t piece = records::kPieceBytes;
  // The most files held open while their pieces arrive.
  std::size_t openFiles = 64;
  // Whether the stop signals (system/signals.h) stop the extraction (see
  // below); otherwise the extraction leaves them alone.
  bool catchSignals = true;
  // Whether every entry below the root gets its record's ModTime
  // (records::LaunchSettings::KeepTimes); otherwise each keeps the time it
  // was written at.
  bool keepTimes = false;
  // Where every entry is made and written (extract/disk.h); never null.
  Disk* disk = &SystemDisk();
  // Writes the one line that says the file system takes no extended
  // attributes; null: base::LogLine.
  std::function<void(std::string_view)> log = nullptr;
};

// Writes the children of the directory record `root`, and everything below
// them, into the held directory `dist`, which maps onto `root` and keeps its
// own permissions.
//
// Entries are created on the calling thread, in depth-first order, each
// directory before its contents, siblings in byte order of their names,
// each relative to the descriptor of the directory it lands in, and new:
// anything already there is an error, and no symbolic link is followed.
// Directories are made 0700 and given their nine permission bits less the
// file-creation mask once everything in them is created; files are created
// with their bits less the mask; a link record becomes a link with the same
// target text; a later name of a file (a record with a HardLink) becomes
// another name of the file its first name was written to (linkat), once
// that file is written whole and closed (the creating thread helps with
// the files already made meanwhile): a file of holes is linked as it is,
// and the later name gets no time of its own. An entry's extended
// attributes are set on it as soon as it is made, before it gets its
// permissions (a file whose bits deny its owner writing has that bit for
// the moment) and before any time (setting one changes only the entry's
// status-change time); where the file system takes none (ENOTSUP), one
// line says so through options.log, "Not setting extended attributes,
// <disk path>: its file system takes none", and none is tried again.
// Modification times are applied only with options.keepTimes: each entry
// below `dist` (never `dist` itself) then gets its record's ModTime
// exactly, in whole seconds, its access time left as it is
// (sys::SetModTime); a file once its last byte is written, a link once
// made (the link itself), a directory once everything in it is made (its
// files, links and later names), after its permissions, and so after
// every directory below it.
//
// File contents are decoded on `options.threads` threads (and on the
// calling one once it has created everything), a member at a time in
// buffers of a fixed size mapped once per thread (see extract/piece.h),
// and each member is written at its place in its file once its CRC-32 and
// length are checked. A member whose bytes are all zeros is checked the
// same way and then not written: it is left a hole, and the file is given
// its length (TruncateFile) once all its pieces are in. A file whose
// pieces are refused is decoded again from its start with the sequential
// decoder, which writes it or gives the decoder's exact error; it too
// leaves each of its pieces of options.piece bytes that is all zeros a
// hole (after truncating away what the pieces wrote), and ends with the
// truncation that gives the file its length. At most options.openFiles files are held open
// while their pieces arrive.
//
// On success every entry is on disk and every descriptor closed. On any
// failure nothing this call created is left in `dist` (see RollBack), and
// the outcome says what happened, the first of these that applies
// (extract/outcome.h keeps the order):
//   - kStopped, when a stop signal came while it ran, whatever else went
//     wrong (if options.catchSignals and CatchStopSignals was called),
//     one pending for the process as it ends counted too, however late the
//     signal thread gets to handle it (sys::AwaitPendingStopSignals):
//     the signal wakes every thread that waits at once, and the tree is
//     taken back with the signals still held back (a second signal, even
//     one during the roll-back, is remembered, and the first one counts).
//     The caller holds a StopScope of its own around the call and its
//     line, and then ends by the signal; without one the program ends by
//     it as soon as the roll-back is done;
//   - kDamaged, when any file's content does not decode: the first such
//     file in writing order, whatever else went wrong (after a write
//     failure the rest is still checked, without being written);
//   - kNoMemory, when memory ran out (std::bad_alloc on any thread, or no
//     memory for one thread's buffers);
//   - kFailed with "internal error in the extraction: <what>", when a
//     thread met any other exception (a defect, never taken for running
//     out of memory): it ends the extraction as running out of memory
//     does;
//   - kFailed: the first entry in writing order that could not be
//     created or written, its error one of
//       "error crating dir '<disk path>', <error> "
//       "error crating file '<disk path>', <error> "
//     (ending in a blank; <error> is the system call's, naming its path
//     (and an attribute's name: "setxattr <path>: <name>: <reason>"):
//     "utimes <disk path>: ..." when a time could not be set; or for a
//     HardLink that names no file written before it
//     "link <disk path>: <HardLink> is not a file written before it").
// Not for use while other threads create files: it changes the
// file-creation mask for moments. Never throws.
Extracted Extract(const records::DirFile& root, const sys::HeldDir& dist,
                  const ExtractOptions& options = {});

}  // namespace extract
