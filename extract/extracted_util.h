// For the extraction's tests: an outcome as one line of text, which a
// table of cases can compare at once.
#pragma once

#include <string>

#include "extract/extract.h"

namespace extract {

// "written", "damaged: <err>", "failed: <err>", "no memory" or "stopped by
// signal N"; an error beside "written" or "no memory" is shown too.
inline std::string Describe(const Extracted& x) {
  const std::string err = x.err ? x.err->Text() : "";
  switch (x.outcome) {
    case Extracted::Outcome::kWritten:
      return x.err ? "written, with an error: " + err : "written";
    case Extracted::Outcome::kDamaged:
      return "damaged: " + err;
    case Extracted::Outcome::kFailed:
      return "failed: " + err;
    case Extracted::Outcome::kNoMemory:
      return x.err ? "no memory, with an error: " + err : "no memory";
    case Extracted::Outcome::kStopped:
      return "stopped by signal " + std::to_string(x.signal);
  }
  return "?";
}

}  // namespace extract
