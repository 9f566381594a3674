// One cached start (StartCached), shared by the files that make it up:
// cache_start.cc finds the base, the launcher's directory and the key,
// and uses a tree that is whole; cache_publish.cc writes a tree, makes it
// durable and publishes it, or exchanges it with a damaged one. Used only
// by the cache's own files (cache.h is the cache's interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/path.h"
#include "extract/cache.h"
#include "extract/extract.h"
#include "records/records.h"
#include "system/dirs.h"

namespace extract::cache {

// One cached start, run once.
class Start {
 public:
  Start(const records::CacheIdentity& id, const records::DirFile& root,
        const CacheOptions& options)
      : id_(id), root_(root), options_(options) {}

  // The start: see StartCached.
  CacheStart Run();

 private:
  enum class Step { kDone, kRetry };

  // One look at the key: uses, repairs or first writes its tree.
  Step Attempt();
  // Writes the tree of a key that is missing and publishes it.
  Step FirstStart();
  // Uses the key's tree when it is whole, else repairs it.
  Step UseExisting();
  // Writes the tree afresh and exchanges it with `damaged` (held with a
  // shared lock), which differs from the records by `difference`.
  Step Repair(sys::HeldDir damaged, const std::string& difference);
  // Under the exchange lock: exchanges the staging directory `name`
  // (`dir`) with the key, unless another start's repair exchanged
  // `damaged` first, and sets the damaged tree aside when another start
  // holds it (`alone` false). Nothing once exchanged; else the staging
  // directory is removed and the step is what the start does next.
  std::optional<Step> Exchange(const std::string& name, const sys::HeldDir& dir,
                               const sys::HeldDir& damaged, bool alone);
  // The start's outcome is `tree`, held with a shared lock.
  Step Ready(sys::HeldDir tree);
  // Writes the tree into a new staging directory, made durable; its name
  // and the directory, held with an exclusive lock. Nothing on failure
  // (the outcome is set then).
  std::optional<std::pair<std::string, sys::HeldDir>> WriteStaging();
  // Sets the outcome for the extraction `x`, which did not write the tree.
  void Unwritten(const Extracted& x);
  void RemoveStaging(const std::string& name, const sys::HeldDir& dir);

  // The cache's base at `path` (its real path), made when it is missing
  // in a private directory, and held to CheckPrivate.
  base::Result<sys::HeldDir> OpenBase(const std::string& path);
  // The directory `name` in `parent`, never through a link, held to
  // CheckPrivate; made when it is missing and `create`.
  base::Result<sys::HeldDir> EnterDir(const sys::HeldDir& parent, std::string_view name, bool create);
  // EnterDir, making the directory when it is missing and the tree fits
  // (RoomFits) below `parent`.
  base::Result<sys::HeldDir> EnterOrMake(const sys::HeldDir& parent, std::string_view name);
  // Whether the tree fits on the file system of `where`, checked once a
  // start, before anything is written: when it does not, the outcome is
  // kFailed and its line logged. True when the room cannot be told.
  bool RoomFits(const sys::HeldDir& where);
  // A new staging directory <key>.partial-<digits>, held with an
  // exclusive lock: its name and the directory.
  base::Result<std::pair<std::string, sys::HeldDir>> MakeStaging();
  // A second descriptor of the launcher's directory, held with an
  // exclusive lock (waited for): a repair holds it only from its last look
  // at the key to the end of its exchange, never while a tree is written
  // or an app runs, so that two repairs never both exchange one damaged
  // tree (the second would put the first's fresh tree aside under it).
  base::Result<sys::HeldDir> LockExchanges();

  Step FallBack(const std::string& why) {
    Log("Not using the cache, " + why + "; extracting into TMPDIR");
    out_.outcome = CacheStart::Outcome::kFallBack;
    return Step::kDone;
  }
  Step Failed(const std::string& line) {
    Log(line);
    out_.outcome = CacheStart::Outcome::kFailed;
    failed_ = true;
    return Step::kDone;
  }
  void Log(std::string_view line) const {
    if (options_.log) options_.log(line);
  }
  std::string KeyPath() const { return base::Join({names_.path(), id_.Key}); }

  const records::CacheIdentity& id_;
  const records::DirFile& root_;
  const CacheOptions& options_;
  sys::HeldDir names_;
  CacheStart out_;
  bool roomChecked_ = false;
  bool failed_ = false;
};

}  // namespace extract::cache
