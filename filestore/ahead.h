// Decoding ahead of a writer: the contents of a list of files, decoded in
// order on threads of their own while one thread takes them and writes
// them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "filestore/content.h"
#include "filestore/static.h"

namespace filestore {

// Decodes `files`, in their order, on `threads` threads of its own, into
// pieces that wait until the one thread that takes them (the taker) asks for
// them with Pieces. Each file's content comes out exactly as
// FileBytes::Pieces gives it: the same pieces in the same order, and the
// same error (the decoder's, after the pieces decoded before it).
//
// Memory: the pieces waiting, decoded and not yet taken, add up to at most
// `ahead` bytes, and a file's content is never taken into it other than
// piecewise (a file that needs more than one piece streams, one piece at a
// time). On top of that each decoding thread holds what FileBytes::Pieces
// holds (at most about one piece of the store's piece size), so that no
// more than ahead + threads x piece bytes of content are held at once,
// whatever the files' number and sizes; `ahead` should be at least two
// pieces. The one exception is a text that decodes to more than its room
// (a record that undersells it), which is held whole, as FileBytes::Pieces
// holds it. What is kept per file is a few words.
//
// Pieces must be called from one thread at a time, for increasing
// indices; a file not asked for is skipped, its pieces dropped. Destroying
// the object (on any path) stops the decoding at its next piece and joins
// every thread it started; nothing is left running.
class DecodeAhead {
 public:
  // Starts decoding at once; `threads` is at least 1 (0 counts as 1).
  // `files` are copied: a text's records must outlive the object.
  DecodeAhead(std::vector<FileBytes> files, std::size_t threads,
              std::size_t ahead);
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The number of files given.
  std::size_t size() const { return files_.size(); }

  // Hands file `i`'s content to `sink` as files[i].Pieces(sink) does,
  // waiting for each piece as it is decoded, and drops what is left of
  // every file before `i`. Returns the sink's first error, which stops it
  // (the rest of the file is then dropped and its decoding stopped), or
  // the decoder's error for the file. `i` must be below size() and above
  // every index asked for before.
  base::Status Pieces(std::size_t i, const ContentSink& sink);

 private:
  // A decoded piece waiting to be taken.
  struct Piece {
    std::unique_ptr<std::uint8_t[]> block;  // owns the bytes, or
    Buffer own;                             // holds them (an undersold text)
    std::span<const std::uint8_t> bytes;
    std::size_t counted = 0;  // bytes of the `ahead` budget it holds
  };
  // What the taker sees of one file.
  struct Decoded {
    std::list<Piece> pieces;  // allocates nothing while empty
    bool done = false;
    base::Status err;
  };

  void Work();
  // Decodes file `i` into its pieces; false when told to stop.
  void DecodeFile(std::size_t i);
  // Waits until a block of at least `n` bytes may go to file `i` within
  // the budget and returns a piece owning it, with the budget it holds
  // counted (a block of more than a quarter piece is a whole piece-sized
  // one, reused when one is free), its bytes not yet set; a piece without
  // a block, holding nothing, when the file is no longer wanted or
  // everything stops.
  Piece Reserve(std::size_t i, std::size_t n);
  // Queues `piece` for file `i` (dropped when the file is no longer wanted).
  void Push(std::size_t i, Piece piece);
  // Marks file `i` decoded, with the decoder's error or none.
  void Finish(std::size_t i, base::Status err);
  // Gives back a piece's budget and block; the lock is held.
  void Release(Piece& piece);
  // Drops what waits for every file before `i`; the lock is held.
  void DropBefore(std::size_t i);

  const std::vector<FileBytes> files_;
  const std::size_t ahead_;
  std::size_t piece_ = 0;  // the store's piece size (the largest files')

  std::mutex mu_;
  std::condition_variable changed_;  // anything below changed
  std::vector<Decoded> decoded_;
  std::size_t next_ = 0;     // the next file a decoding thread takes
  std::size_t taking_ = 0;   // the file the taker is on, or will be
  std::size_t counted_ = 0;  // budget held by waiting pieces
  std::vector<std::unique_ptr<std::uint8_t[]>> freeBlocks_;  // piece-sized
  bool stop_ = false;

  std::vector<std::thread> threads_;
};

}  // namespace filestore
