// The launcher: in a TMPDIR that no one but the user and root may rename
// entries of, on a file system that lets programs run (system/safe_dir.h),
// makes a private extraction directory and holds it open,
// writes the payload's tree into it straight from the embedded records
// and, once its path is seen to still name that directory, opens the
// bundle App.app found there. Arguments are ignored. Every failure is
// logged as one time-stamped line on standard error and ends the launcher
// with exit status 1, with nothing left inside the extraction directory
// when the failure came while writing; a stop signal (system/signals.h)
// while writing ends it by that signal, once the tree is taken back and
// its line logged. A line that cannot be written (standard error a closed
// pipe) changes nothing else. A TMPDIR refused so, and a tree that cannot
// fit on the file system, are refused before anything is written.
// Success is 0.
//
// A launcher whose payload was generated with --cache (it carries a cache
// identity) keeps its tree in the user's cache instead and opens it there
// (extract/cache.h), writing it only when it is missing or damaged, then
// cleans the cache up; where the cache cannot be used it says why in one
// line and goes on as above.

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "extract/cache.h"
#include "extract/extract.h"
#include "extract/pause.h"
#include "extract/room.h"
#include "records/records.h"
#include "system/dirs.h"
#include "system/platform.h"
#include "system/safe_dir.h"
#include "system/signals.h"
#include "system/spawn.h"

namespace {

using base::LogLine;
using extract::Extracted;
using records::DirFile;

// Starts catching the stop signals (system/signals.h), once, just before
// the first tree could be written; until then they keep the actions they
// came with, and so they do without the pipe or the thread this needs.
void CatchSignals() {
  IgnoreError(sys::CatchStopSignals(),
              "without the signal thread the stop signals keep the actions the "
              "launcher was started with");
}

// Memory that runs out before the extraction directory is made: so little
// is left then that the exception that would report it may not be had
// either (std::terminate, SIGABRT), so operator new ends the launcher here,
// with its line, allocating nothing.
[[noreturn]] void NoMemoryForTmp() {
  LogLine("Error creating tmp, ", extract::kNoMemoryText);
  std::_Exit(1);
}

// Memory held from the start for the moment memory runs out. An exception
// must itself be allocated: where even that fails, and libstdc++'s
// emergency pool (allocated when the program starts) could not be had
// either, throwing std::bad_alloc ends in std::terminate and SIGABRT. So
// the first allocation that fails gives the reserve back before it throws,
// which leaves room for the exception and for what its handlers do
// (rolling back, the one line).
constexpr std::size_t kReserve = std::size_t{64} << 10;
std::atomic<void*> reserve{nullptr};

[[noreturn]] void NoMemoryUseReserve() {
  std::free(reserve.exchange(nullptr));
  throw std::bad_alloc();
}

// Takes the reserve unless it is held; false when not even that can be
// had. NoMemoryUseReserve is to be the new-handler from then on.
bool HoldReserve() {
  if (reserve.load() == nullptr) reserve.store(std::malloc(kReserve));
  return reserve.load() != nullptr;
}

// Opens the bundle in the held directory, once its path is seen to still
// name it: the exit status.
int OpenApp(const sys::HeldDir& dir) {
  // Someone able to write to the directory above may have renamed ours and
  // put another in its place: the tree went into ours all the same, but
  // open must not be handed theirs.
  if (base::Status err = dir.StillAt()) {
    LogLine("Error exec app, " + err->Text());
    return 1;
  }
  extract::pause::At("app checked");
  const std::string app = dir.path() + "/App.app";
  if (base::Status err = sys::Run("open", {&app, 1})) {
    LogLine("Error exec app, " + err->Text());
    return 1;
  }
  return 0;
}

// The tree written into a fresh directory under TMPDIR and opened there:
// the exit status.
int StartInTmp(const DirFile& root) {
  std::set_new_handler(NoMemoryForTmp);
  if (!HoldReserve()) NoMemoryForTmp();
  std::string parent = sys::TempDir();
  // Everything from here on goes through the real path, whose directories
  // were checked. One that does not resolve is left to making the
  // directory, which says what is wrong.
  if (base::Result<std::string> real = sys::RealPath(parent); real.ok()) {
    if (std::optional<std::string> why =
            sys::WhyNotForApps(real.value, sys::EffectiveUser())) {
      LogLine("Error creating tmp, ", *why);
      return 1;
    }
    parent = std::move(real.value);
  }
  // Where the room cannot be told, making the directory says what is wrong.
  if (base::Result<sys::FreeRoom> room = sys::FreeRoomAt(parent); room.ok()) {
    if (base::Status err = extract::CheckRoom(root, room.value, parent)) {
      LogLine("Error creating files, " + err->Text());
      return 1;
    }
  }
  extract::pause::At("room checked");
  base::Result<sys::HeldDir> tmp = sys::MakeTempDir(parent, "kestrelbox");
  // Nothing before has changed a signal's action or the mask.
  if (tmp.ok()) CatchSignals();
  if (!tmp.ok()) {
    LogLine("Error creating tmp, " + tmp.err->Text());
    return 1;
  }
  // From here Extract reports running out of memory itself.
  std::set_new_handler(NoMemoryUseReserve);

  {
    // A stop signal while the tree is written ends the launcher by it only
    // once the tree is taken back and its line logged.
    sys::StopScope hold;
    extract::ExtractOptions how;
    how.keepTimes = records::PayloadLaunch().KeepTimes;
    const Extracted x = extract::Extract(root, tmp.value, how);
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
        LogLine("Error creating files, ", extract::kNoMemoryText);
        return 1;
      case Extracted::Outcome::kStopped:
        LogLine("Error creating files, signal: ", sys::SignalName(x.signal));
        sys::EndBySignal(x.signal);
    }
  }
  return OpenApp(tmp.value);
}

// The tree found, written or repaired in the cache and opened there, then
// the cache cleaned up: the exit status, or nothing when the cache cannot
// be used (its line logged).
std::optional<int> StartFromCache(const records::CacheIdentity& id, const DirFile& root) {
  if (!HoldReserve()) {
    // Nothing is written yet.
    LogLine("Error creating files, ", extract::kNoMemoryText);
    return 1;
  }
  std::set_new_handler(NoMemoryUseReserve);
  try {
    CatchSignals();
    extract::CacheOptions options = extract::LauncherCacheOptions();
    options.extract.keepTimes = records::PayloadLaunch().KeepTimes;
    extract::CacheStart start = extract::StartCached(id, root, options);
    switch (start.outcome) {
      case extract::CacheStart::Outcome::kReady:
        break;
      case extract::CacheStart::Outcome::kFallBack:
        return std::nullopt;
      case extract::CacheStart::Outcome::kFailed:
        return 1;
      case extract::CacheStart::Outcome::kStopped:
        sys::EndBySignal(start.signal);
    }
    const int status = OpenApp(start.tree.key);
    extract::CleanCache(start.tree, id.Key, options);
    return status;
  } catch (const std::bad_alloc&) {
    LogLine("Error creating files, ", extract::kNoMemoryText);
    return 1;
  }
}

}  // namespace

int main() {
  const DirFile& root = records::PayloadRoot();
  if (const records::CacheIdentity* id = records::PayloadCache()) {
    if (std::optional<int> status = StartFromCache(*id, root)) {
      return *status;
    }
  }
  return StartInTmp(root);
}
