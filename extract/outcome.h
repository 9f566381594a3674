// What an extraction has come to: the events its threads report, which of
// them Extract reports, and what may still be written meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"
#include "extract/extract.h"

namespace extract {

// What the outcome so far still allows, read on any thread without a lock;
// only the Outcome it is given to changes it.
class WriteGate {
 public:
  // Whether the file that is entry `entry` (its index in writing order)
  // may still be written: nothing stops everything, and every failed
  // entry comes after it.
  bool MayWrite(std::size_t entry) const noexcept {
    return !stopping_.load() && entry < limit_.load();
  }
  // Whether entries may still be made: nothing has gone wrong.
  bool Creating() const noexcept { return !stopping_.load() && limit_.load() == kAll; }
  // Whether threads are to stop taking work: a stop signal, memory that
  // ran out, a fault, or the extraction's end.
  bool Stopping() const noexcept { return stopping_.load(); }

 private:
  friend class Outcome;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

  std::atomic<std::size_t> limit_{kAll};
  std::atomic<bool> stopping_{false};
};

// The events of one extraction, gathered from all its threads, and what
// Extract reports of them. Not synchronised: its owner calls it with one
// mutex held (the extraction's), while the gate it keeps may be read
// without it.
//
// What is reported, the first that applies:
//   1. kStopped, when a stop signal came: the first signal;
//   2. kDamaged, when a file does not decode: the first damaged file in
//      writing order, with the decoder's error;
//   3. kNoMemory, when memory ran out;
//   4. kFailed, when a thread met a fault of the program (an exception
//      other than running out of memory): "internal error in the
//      extraction: <what>";
//   5. kFailed, when an entry could not be made or written: the first
//      such entry in writing order, with its error;
//   6. kWritten otherwise.
//
// What may still be written (the gate): after a failed entry, the files
// before it in writing order go on being written, so that the failure
// reported is the first in that order (the rest are only checked); after
// damage nothing more is written, but files before the damaged one are
// still checked (Skips); after a stop signal, memory running out, a fault
// or Finish, every thread stops taking work.
class Outcome {
 public:
  explicit Outcome(WriteGate& gate) : gate_(gate) {}
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;

  // Stop signal `sig` came; the first one counts.
  void Stopped(int sig) noexcept;
  // File `file` (its index among the files, in writing order) does not
  // decode, the decoder's error `err`.
  void Damaged(std::size_t file, const base::Error& err);
  // Memory ran out.
  void NoMemory() noexcept;
  // A thread met a fault of the program, described by `what` (cut to 200
  // bytes, copied without allocating); the first one counts.
  void Fault(const char* what) noexcept;
  // Entry `entry` (its index in writing order) could not be made or
  // written, its error `err`.
  void Failed(std::size_t entry, base::Error err);
  // The extraction is over (or given up): threads stop taking work. The
  // result does not change.
  void Finish() noexcept;

  // Whether file `file` need not be decoded: it comes after a damaged
  // file, and changes nothing of the result.
  bool Skips(std::size_t file) const noexcept { return file > damagedAt_ && damagedAt_ != kNone; }

  // What to report, as the list above says; moves the errors out, so it
  // is called once, last. Allocates only for a fault's text (kNoMemory if
  // even that cannot be had); never throws.
  Extracted Take() noexcept;

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // Nothing more is written, and threads stop taking work.
  void StopAll() noexcept;

  WriteGate& gate_;
  int signal_ = 0;
  std::size_t damagedAt_ = kNone;
  base::Status damage_;
  bool noMemory_ = false;
  char fault_[201] = {};  // "" while there is none
  std::size_t failedAt_ = kNone;
  base::Status failure_;
};

}  // namespace extract
