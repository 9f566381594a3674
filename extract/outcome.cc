/*
 * Keeps the events of an extraction and turns them into one result. Each report records its event
 * and narrows the gate that other threads read without a lock; Take then picks the one that
 * outranks the rest.
 */
#include "extract/outcome.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace extract {

void Outcome::StopAll() noexcept {
  gate_.limit_.store(0);
  gate_.stopping_.store(true);
}

void Outcome::Stopped(int sig) noexcept {
  if (signal_ == 0) signal_ = sig;
  StopAll();
}

void Outcome::Damaged(std::size_t file, const base::Error& err) {
  // With nothing recorded damagedAt_ is the largest size_t, so a first report passes; after 5,
  // file 2 replaces it but 7 does not.
  if (file < damagedAt_) {
    damage_ = err;
    damagedAt_ = file;
  }
  // stopping_ stays as it was, so threads can go on checking earlier files.
  gate_.limit_.store(0);
}

void Outcome::NoMemory() noexcept {
  noMemory_ = true;
  StopAll();
}

void Outcome::Fault(const char* what) noexcept {
  if (fault_[0] == '\0') {
    const char* text = what != nullptr && what[0] != '\0' ? what : "an exception";
    // At most 200 bytes, which leaves room for the terminator.
    const std::size_t n = std::min(std::strlen(text), sizeof fault_ - 1);
    std::memcpy(fault_, text, n);
    fault_[n] = '\0';
  }
  StopAll();
}

void Outcome::Failed(std::size_t entry, base::Error err) {
  if (entry < failedAt_) {
    failure_ = std::move(err);
    failedAt_ = entry;
  }
  // The limit only ever falls; this separate load and store rely on the caller's mutex.
  if (entry < gate_.limit_.load()) gate_.limit_.store(entry);
}

void Outcome::Finish() noexcept { gate_.stopping_.store(true); }

Extracted Outcome::Take() noexcept {
  Extracted out;
  if (signal_ != 0) {
    out.outcome = Extracted::Outcome::kStopped;
    out.signal = signal_;
  } else if (damagedAt_ != kNone) {
    out.outcome = Extracted::Outcome::kDamaged;
    out.err = std::move(damage_);
  } else if (noMemory_) {
    out.outcome = Extracted::Outcome::kNoMemory;
  } else if (fault_[0] != '\0') {
    // Building the text may allocate, and an exception leaving this noexcept function would end
    // the program.
    try {
      out.err = base::Error(std::string("internal error in the extraction: ") + fault_);
      out.outcome = Extracted::Outcome::kFailed;
    } catch (const std::bad_alloc&) {
      out.outcome = Extracted::Outcome::kNoMemory;
    }
  } else if (failedAt_ != kNone) {
    out.outcome = Extracted::Outcome::kFailed;
    out.err = std::move(failure_);
  }
  return out;
}

}  // namespace extract
