// Gzip members set aside on disk once those held in memory pass a budget,
// so that the generator's memory does not grow with the payload: every
// file's members must wait until the parts are laid out, which needs the
// size of every file's text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace embed {

// Where a member set aside lies in the spill file.
struct SpillLocation {
  std::uint64_t Offset = 0;
  std::size_t Size = 0;
};

// Any number of threads may call Keep, Load and Release at once.
class MemberSpill {
 public:
  // Up to `budget` bytes of members are held in memory.
  explicit MemberSpill(std::size_t budget) : budget_(budget) {}
  ~MemberSpill();
  MemberSpill(const MemberSpill&) = delete;
  MemberSpill& operator=(const MemberSpill&) = delete;

  // Decides where `member` is kept. nullopt: in memory, by the caller; its
  // size counts against the budget until given back with Release. Else it
  // has been written to the spill file (an unlinked file in $TMPDIR, or
  // /tmp, made at the first member that does not fit), at the location
  // returned. Fails with "create temporary file <dir>/...: ..." or
  // "write <path>: ..." and keeps nothing then.
  base::Result<std::optional<SpillLocation>> Keep(std::string_view member);

  // The member written at `at` by Keep; "read <path>: ..." on failure.
  base::Result<std::string> Load(SpillLocation at) const;

  // `bytes` of members that Keep left in memory are let go.
  void Release(std::size_t bytes) { held_.fetch_sub(bytes); }

  // Bytes of members held in memory now.
  std::size_t Held() const { return held_.load(); }

 private:
  base::Status Open();

  const std::size_t budget_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> end_{0};
  std::mutex openMu_;
  int fd_ = -1;
  std::string path_;
};

}  // namespace embed
