#include "extract/threads.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "extract/piece.h"
#include "records/records.h"
#include "system/memory.h"
#include "system/processors.h"

namespace extract {
namespace {

TEST(ExtractThreadsTest, FollowsTheProcessorsAndTheWork) {
  struct Case {
    unsigned cpus;
    std::size_t pieces, files, want;
  } cases[] = {
      {1, 5000, 400, 1},     // one processor: the creating thread alone
      {2, 5000, 400, 2},     // two: one worker beside it
      {3, 5000, 400, 3},
      {15, 5000, 400, kMaxExtractThreads},  // many: no more than the cap
      {64, 5000, 400, kMaxExtractThreads},
      {64, 70, 13, kMaxExtractThreads},     // a few large files
      {64, 4500, 3974, kMaxSmallFileThreads},    // mostly small files
      {64, 20000, 20000, kMaxSmallFileThreads},
      {64, 90000, kManyFiles, kMaxSmallFileThreads},  // very many files
      {3, 20000, 20000, 3},
      {15, 3, 3, 3},         // no more threads than pieces
      {15, 800, 1, 2},       // one large file: one writes, one decodes ahead
      {15, 5, 2, 3},         // a few files get few threads
      {15, 0, 0, 1},         // an empty tree still has the creating thread
      {0, 10, 10, 1},        // no processor reported: one thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cpus << " cpus, " << c.pieces
                                      << " pieces, " << c.files << " files");
    EXPECT_EQ(ExtractThreads(c.cpus, c.pieces, c.files), c.want);
  }
}

// The whole rule as a Linux machine gives it: the affinity mask's list,
// the cpu.max of the process's cgroup and of those above it, and the work.
TEST(ExtractThreadsTest, FollowsTheAffinityTheQuotaAndTheWork) {
  struct Case {
    const char* affinity;    // Cpus_allowed_list
    const char* leafMax;     // cpu.max of /app.slice/run.scope
    const char* parentMax;   // cpu.max of /app.slice
    std::size_t pieces, files, want;
  } cases[] = {
      {"0-63", "max 100000", "max 100000", 9000, 400, kMaxExtractThreads},
      {"0", "max 100000", "max 100000", 9000, 400, 1},        // taskset -c 0
      {"4,9", "max 100000", "max 100000", 9000, 400, 2},      // two, anywhere
      {"0-63", "150000 100000", "max 100000", 9000, 400, 2},  // 1.5 CPUs: 2
      {"0-63", "max 100000", "50000 100000", 9000, 400, 1},   // half a CPU above
      {"0-2", "400000 100000", "max 100000", 9000, 400, 3},   // the mask is tighter
      {"0-63", "max 100000", "max 100000", 2, 2, 2},           // two pieces
      {"0-63", "max 100000", "max 100000", 90, 1, 2},          // one file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.affinity << " | " << c.leafMax << " | "
                                      << c.parentMax << " | " << c.pieces << " pieces, "
                                      << c.files << " files");
    const auto quota = sys::TightestQuotaCpus(
        "/app.slice/run.scope", [&](std::string_view cgroup) -> std::optional<std::string> {
          if (cgroup == "/app.slice/run.scope") return c.leafMax;
          if (cgroup == "/app.slice") return c.parentMax;
          return std::nullopt;
        });
    const unsigned cpus = sys::UsableFrom(sys::CpusInList(c.affinity), quota);
    EXPECT_EQ(ExtractThreads(cpus, c.pieces, c.files), c.want);
  }
}

TEST(ExtractThreadsTest, BuffersStayWithinTheBudgetOnAnyMachine) {
  // The largest work there is, on machines from one processor to many.
  constexpr std::size_t kHuge = std::size_t{1} << 40;
  for (unsigned cpus : {1u, 2u, 7u, 15u, 64u, 1024u}) {
    SCOPED_TRACE(::testing::Message() << cpus << " cpus");
    for (std::size_t files : {std::size_t{8}, kHuge}) {
      const std::size_t threads = ExtractThreads(cpus, kHuge, files);
      const std::size_t bytes = ExtractBufferBytes(threads, records::kPieceBytes);
      EXPECT_LE(bytes, kExtractBufferBudget);
      // Every thread's room fits, at its stride, inside the block.
      EXPECT_GE(bytes, threads * ExtractRoomStride(records::kPieceBytes));
    }
  }
}

TEST(ExtractThreadsTest, RoomsArePackedIntoLargePages) {
  const std::size_t stride = ExtractRoomStride(records::kPieceBytes);
  EXPECT_GE(stride, extract::PieceRoomBytes(records::kPieceBytes));
  EXPECT_EQ(stride % 4096, 0u);
  for (std::size_t threads = 1; threads <= kMaxExtractThreads; ++threads) {
    const std::size_t bytes = ExtractBufferBytes(threads, records::kPieceBytes);
    EXPECT_EQ(bytes % sys::kLargePage, 0u);
    // No more large pages than the rooms need.
    EXPECT_LT(bytes - threads * stride, sys::kLargePage);
  }
}

}  // namespace
}  // namespace extract
