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
//
// The payload's launch settings (records::PayloadLaunch) may ask instead to
// wait for the app (open -W -n ... --args, the launcher's arguments passed
// on) or to run the bundle's executable itself with the launcher's
// arguments, streams and process group (exec); the launcher then ends
// once that child has, with its status (128 + N for a signal N), passes
// the signals that ask it to end on to the child meanwhile, and, with
// Clean, removes the tree it wrote under TMPDIR (see LaunchApp).

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "extract/cache.h"
#include "extract/extract.h"
#include "extract/pause.h"
#include "extract/remove_extracted.h"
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
using records::LaunchMode;

// How the app is to be started: the payload's settings and the launcher's
// own arguments (argv[1] on), passed on in the wait and exec modes only.
struct Launch {
  const records::LaunchSettings& settings;
  std::span<char* const> args;
};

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

// Whether the held directory's path still names it. Someone able to write
// to the directory above may have renamed ours and put another in its
// place: the tree went into ours all the same, but open (or the app) must
// not be handed theirs. Logs the line when not.
bool StillThere(const sys::HeldDir& dir) {
  if (base::Status err = dir.StillAt()) {
    LogLine("Error exec app, " + err->Text());
    return false;
  }
  extract::pause::At("app checked");
  return true;
}

// Opens the bundle in the held directory, once its path is seen to still
// name it: the exit status.
int OpenApp(const sys::HeldDir& dir) {
  if (!StillThere(dir)) return 1;
  const std::string app = dir.path() + "/App.app";
  if (base::Status err = sys::Run("open", {&app, 1})) {
    LogLine("Error exec app, " + err->Text());
    return 1;
  }
  return 0;
}

// The wait mode: `open -W -n <dir>/App.app --args ARG...` (no --args
// without arguments), waited for: open's exit status, 128 + N when it was
// ended by signal N, 1 when it could not be started; every status but 0
// is logged as in the open mode.
int OpenAppAndWait(const sys::HeldDir& dir, const Launch& launch) {
  if (!StillThere(dir)) return 1;
  std::vector<std::string> args{"-W", "-n", dir.path() + "/App.app"};
  if (!launch.args.empty()) {
    args.emplace_back("--args");
    args.insert(args.end(), launch.args.begin(), launch.args.end());
  }
  base::Result<sys::ChildEnd> end = sys::RunToEnd("open", args, true);
  if (!end.ok()) {
    LogLine("Error exec app, " + end.err->Text());
    return 1;
  }
  if (end.value != sys::ChildEnd{}) LogLine("Error exec app, " + end.value.Text());
  return end.value.ShellStatus();
}

// The exec mode: the bundle's executable run with the launcher's
// arguments, streams, environment, working directory and process group,
// and waited for: its exit status, 128 + N when it was ended by signal N
// (with no line: that is the app's answer), 1 when it could not be
// started ("Error exec app, fork/exec <path>: <why>").
int ExecApp(const sys::HeldDir& dir, const Launch& launch) {
  if (!StillThere(dir)) return 1;
  std::vector<std::string> argv{dir.path() + "/App.app/Contents/MacOS/" +
                                std::string(launch.settings.Executable)};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  sys::ChildOptions options;
  options.InheritStdin = true;
  options.PassOnEndSignals = true;
  options.StartOp = "fork/exec";
  options.WaitOp = "wait";
  base::Result<sys::ChildEnd> end = sys::RunChildToEnd(argv[0], argv, options);
  if (!end.ok()) {
    LogLine("Error exec app, " + end.err->Text());
    return 1;
  }
  return end.value.ShellStatus();
}

// Starts the app from the held directory as the launch mode says, then
// calls `cleanUp`: the exit status. In the wait and exec modes the
// signals that ask the launcher to end are passed on to the child while
// it runs and end neither (system/spawn.h, PassOnEndSignals); any other
// stop signal is held until the child has ended and `cleanUp` is done,
// and then ends the launcher as it would have at once.
template <class CleanUp>
int LaunchApp(const sys::HeldDir& dir, const Launch& launch, CleanUp&& cleanUp) {
  if (launch.settings.Mode == LaunchMode::kOpen) {
    const int status = OpenApp(dir);
    cleanUp();
    return status;
  }
  sys::StopScope hold;
  int status = 1;
  // One that came once the tree was written and before this scope opened
  // ends the launcher without the app.
  if (sys::FirstStopSignal().number == 0) {
    status = launch.settings.Mode == LaunchMode::kWait ? OpenAppAndWait(dir, launch)
                                                       : ExecApp(dir, launch);
  }
  cleanUp();
  return status;
}

// With --clean: the tree written under TMPDIR, the extraction directory
// included, removed once the app has ended; a removal that fails says so
// and changes nothing of the exit status.
void RemoveTmp(const sys::HeldDir& tmp) {
  if (base::Status err = extract::RemoveExtracted(tmp)) {
    LogLine("Error removing tmp, " + err->Text());
  }
}

// The tree written into a fresh directory under TMPDIR and opened there:
// the exit status.
int StartInTmp(const DirFile& root, const Launch& launch, bool clean) {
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
  return LaunchApp(tmp.value, launch, [&] {
    if (clean) RemoveTmp(tmp.value);
  });
}

// The tree found, written or repaired in the cache and opened there, then
// the cache cleaned up: the exit status, or nothing when the cache cannot
// be used (its line logged).
std::optional<int> StartFromCache(const records::CacheIdentity& id, const DirFile& root,
                                  const Launch& launch) {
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
    // The tree's shared lock is held until the app has ended in the wait
    // and exec modes (on a descriptor the app does not inherit), so that
    // no repair or clean-up removes it under the app.
    return LaunchApp(start.tree.key, launch,
                     [&] { extract::CleanCache(start.tree, id.Key, options); });
  } catch (const std::bad_alloc&) {
    LogLine("Error creating files, ", extract::kNoMemoryText);
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const DirFile& root = records::PayloadRoot();
  const Launch launch{records::PayloadLaunch(),
                      std::span<char* const>(argv, static_cast<std::size_t>(argc)).subspan(
                          argc > 0 ? 1 : 0)};
  const records::CacheIdentity* id = records::PayloadCache();
  if (id != nullptr) {
    if (std::optional<int> status = StartFromCache(*id, root, launch)) {
      return *status;
    }
  }
  // A tree kept in the cache is never removed at the end, not even when
  // the cache could not be used.
  const bool clean = launch.settings.Clean && id == nullptr &&
                     launch.settings.Mode != LaunchMode::kOpen;
  return StartInTmp(root, launch, clean);
}
