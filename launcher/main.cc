// The launcher: makes a private extraction directory and holds it open,
// writes the payload's tree into it straight from the embedded records
// and, once its path is seen to still name that directory, opens the
// bundle App.app found there. Arguments are ignored. Every failure is
// logged as one time-stamped line on standard error and ends the launcher
// with exit status 1, with nothing left inside the extraction directory
// when the failure came while writing; a stop signal while writing ends it
// as that signal asks. Success is 0.

#include <cstdlib>
#include <new>
#include <string>

#include "base/log.h"
#include "extract/extract.h"
#include "records/records.h"
#include "system/platform.h"

namespace {

// Memory that runs out before the extraction directory is made: so little
// is left then that the exception that would report it may not be had
// either (std::terminate, SIGABRT), so operator new ends the launcher here,
// with its line, allocating nothing.
[[noreturn]] void NoMemoryForTmp() {
  base::LogLine("Error creating tmp, ", kestrelbox::kNoMemoryText);
  std::_Exit(1);
}

}  // namespace

int main() {
  using base::LogLine;
  using kestrelbox::Extracted;
  std::set_new_handler(NoMemoryForTmp);
  base::Result<kestrelbox::HeldDir> tmp =
      kestrelbox::MakeTempDir(kestrelbox::TempDir(), "kestrelbox");
  // From here Extract reports running out of memory itself.
  std::set_new_handler(nullptr);
  if (!tmp.ok()) {
    LogLine("Error creating tmp, " + tmp.err->Text());
    return 1;
  }

  const Extracted x = kestrelbox::Extract(filestore::PayloadRoot(), tmp.value);
  switch (x.outcome) {
    case Extracted::Outcome::kWritten:
      break;
    case Extracted::Outcome::kDamaged:
      // The decoder's text alone, as a payload that does not decode has
      // always been reported.
      LogLine(x.err->Text());
      return 1;
    case Extracted::Outcome::kFailed:
      LogLine("Error creating files, ", x.err->Text());
      return 1;
    case Extracted::Outcome::kNoMemory:
      LogLine("Error creating files, ", kestrelbox::kNoMemoryText);
      return 1;
    case Extracted::Outcome::kStopped:
      LogLine("Error creating files, signal: ",
              kestrelbox::SignalName(x.signal));
      kestrelbox::EndBySignal(x.signal);
  }

  // Someone able to write to the temporary directory may have renamed ours
  // and put another in its place: the tree went into ours all the same,
  // but open must not be handed theirs.
  if (base::Status err = tmp.value.StillAt()) {
    LogLine("Error exec app, " + err->Text());
    return 1;
  }
  const std::string app = tmp.value.path() + "/App.app";
  if (base::Status err = kestrelbox::Run("open", {&app, 1})) {
    LogLine("Error exec app, " + err->Text());
    return 1;
  }
  return 0;
}
