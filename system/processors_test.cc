/*
 * Checks the text parsers against tables of exact inputs and, on Linux, the live processor count
 * against the affinity masks of real threads. The climb through the cgroups runs on an in-memory
 * tree that also records which cgroups were asked for, so both the result and the path taken are
 * compared. The Linux tests first read the current mask, then bind a short-lived thread to
 * processors picked from it and take the count there. They compare with bounds where a CPU quota
 * on the machine may lower the result.
 */
#include "system/processors.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>

#include <cerrno>
#include <cstring>
#endif

namespace sys {
namespace {

// The value that counts too large for unsigned are expected to saturate to.
constexpr unsigned kMax = std::numeric_limits<unsigned>::max();

TEST(ProcessorsText, CpusInList) {
  struct Case {
    std::string_view list;
    unsigned want;  // 0: empty or malformed
  };
  // The range "0-4294967295" holds 4294967296 processors, one more than a 32-bit unsigned can
  // hold. For "0-18446744073709551615" even the 64-bit size would wrap to 0 if it were not capped
  // before the 1 is added.
  const Case cases[] = {
      {"0", 1},
      {"0\n", 1},
      {"0-3,8,10-11", 7},
      {"0-3,8,10-11\n", 7},
      {"5-5", 1},
      {"1,3,5,7", 4},
      {"0-4095", 4096},                      // past 1024
      {"0-1,4096-8191", 4098},               // a high block
      {"0-4294967295", kMax},                // more than unsigned counts
      {"0-18446744073709551615", kMax},      // the largest 64-bit number
      {"", 0},
      {"\n", 0},
      {"0-18446744073709551616", 0},         // past 64 bits
      {"3-1", 0},                            // a range backwards
      {"0-3,2-5", 0},                        // overlapping
      {"4,2", 0},                            // not ascending
      {"1,1", 0},                            // twice
      {"0-", 0},
      {"-3", 0},
      {"0--3", 0},
      {"0,", 0},
      {",0", 0},
      {"0,,1", 0},
      {" 0", 0},
      {"0 ", 0},
      {"0\n\n", 0},
      {"+1", 0},
      {"0x3", 0},
      {"ff", 0},                             // a mask, not a list
  };
  for (const Case& c : cases) {
    // The quotes in the message make stray spaces and newlines in a failing input visible.
    EXPECT_EQ(CpusInList(c.list), c.want) << '"' << c.list << '"';
  }
}

TEST(ProcessorsText, QuotaCpus) {
  struct Case {
    std::string_view cpuMax;
    std::optional<unsigned> want;
  };
  // With "1 1000000" the quotient is 0 and the remainder 1, so the result is 1. The row with the
  // largest 64-bit number on both sides would overflow if rounding up added to the quota before
  // dividing.
  const Case cases[] = {
      {"max 100000", std::nullopt},
      {"max 100000\n", std::nullopt},
      {"100000 100000", 1},
      {"150000 100000\n", 2},                 // rounded up
      {"200000 100000", 2},                   // exactly two periods
      {"200001 100000", 3},
      {"1000 100000", 1},                     // below one period: still one
      {"1 1000000", 1},
      {"6400000 100000", 64},
      {"18446744073709551615 1", kMax},       // more than unsigned counts
      {"18446744073709551615 18446744073709551615", 1},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"max", std::nullopt},
      {"100000", std::nullopt},               // no period
      {"0 100000", std::nullopt},             // no time at all is no quota
      {"100000 0", std::nullopt},
      {"max 0", std::nullopt},
      {"-1 100000", std::nullopt},            // cgroup v1's "no limit"
      {"18446744073709551616 100000", std::nullopt},  // past 64 bits
      {"100000 18446744073709551616", std::nullopt},
      {"150000  100000", std::nullopt},
      {" 150000 100000", std::nullopt},
      {"150000 100000 1", std::nullopt},
      {"150000\t100000", std::nullopt},
      {"1.5 1", std::nullopt},
      {"max max", std::nullopt},
      {"MAX 100000", std::nullopt},
      {"max 100000\n\n", std::nullopt},
      {"150000 100000\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuotaCpus(c.cpuMax), c.want) << '"' << c.cpuMax << '"';
  }
}

TEST(ProcessorsText, CgroupPath) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  // The paths are expected without the line's newline. In the row with "/x/10::/y" a search for
  // "0::" anywhere in the text would find the wrong path, "/y".
  const Case cases[] = {
      {"0::/user.slice/foo.scope\n", "/user.slice/foo.scope"},
      {"0::/user.slice/foo.scope", "/user.slice/foo.scope"},
      {"0::/\n", "/"},                                      // a namespace's root
      {"12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n0::/docker/abc\n",
       "/docker/abc"},                                      // hybrid: v2 last
      {"0::/a\n1:name=systemd:/b\n", "/a"},
      {"1:name=systemd:/x/10::/y\n0::/z\n", "/z"},          // "0::" inside a line
      {"0::/a..b/..c\n", "/a..b/..c"},                      // only ".." itself is special
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"12:cpu,cpuacct:/docker/abc\n11:memory:/docker/abc\n", std::nullopt},  // v1 alone
      {"0::\n", std::nullopt},
      {"0::relative\n", std::nullopt},
      {"0::/../..\n", std::nullopt},                        // outside the namespace
      {"0::/a/../b\n", std::nullopt},
      {"0::/a/..\n", std::nullopt},
      {"10::/a\n", std::nullopt},
      {" 0::/a\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CgroupPath(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ProcessorsText, CgroupParent) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> want;
  };
  // Repeated slashes count as one separator: "/a//b" gives "/a", not "/a/". The rows giving
  // std::nullopt are what ends the climb in TightestQuotaCpus.
  const Case cases[] = {
      {"/user.slice/foo.scope", "/user.slice"},
      {"/user.slice", "/"},
      {"/a/b/", "/a"},
      {"/a//b", "/a"},
      {"//a", "/"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CgroupParent(c.path), c.want) << '"' << c.path << '"';
  }
}

// A cgroup tree of cpu.max texts; a cgroup without one has no file.
struct FakeTree {
  // The transparent comparator std::less<> lets find take the string_view as it is, without
  // building a std::string.
  std::map<std::string, std::string, std::less<>> cpuMax;
  // The cgroups in the order they were read, kept as copies.
  std::vector<std::string> asked;

  std::optional<unsigned> Tightest(std::string_view path) {
    return TightestQuotaCpus(path, [this](std::string_view cgroup) -> std::optional<std::string> {
      // Recorded before the lookup, so cgroups without a text show up too.
      asked.emplace_back(cgroup);
      const auto it = cpuMax.find(cgroup);
      if (it == cpuMax.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST(ProcessorsText, TightestQuotaOnTheWayToTheRoot) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> cpuMax;
    std::optional<unsigned> want;
  };
  // In the last row the texts give 100000 / 20000 = 5 and 300000 / 50000 = 6. The smaller count
  // wins, although its period differs, because whole processors are compared and not raw quotas.
  const Case cases[] = {
      {"no files (cgroup v1)", {}, std::nullopt},
      {"no limits", {{"/a/b/c", "max 100000\n"}, {"/a/b", "max 100000\n"}}, std::nullopt},
      {"its own", {{"/a/b/c", "250000 100000\n"}}, 3},
      {"a parent's, tighter",
       {{"/a/b/c", "800000 100000\n"}, {"/a/b", "max 100000\n"}, {"/a", "200000 100000\n"}}, 2},
      {"its own, tighter", {{"/a/b/c", "50000 100000\n"}, {"/a", "400000 100000\n"}}, 1},
      {"the root's", {{"/", "300000 100000\n"}}, 3},
      {"a malformed one limits nothing",
       {{"/a/b/c", "garbage\n"}, {"/a/b", "500000 100000\n"}}, 5},
      {"periods differ", {{"/a/b/c", "100000 20000\n"}, {"/a/b", "300000 50000\n"}}, 5},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so that asked starts empty.
    FakeTree tree{c.cpuMax, {}};
    EXPECT_EQ(tree.Tightest("/a/b/c"), c.want) << c.what;
    // The same four reads are expected in every case: neither a missing file, a malformed text nor
    // a quota already found may cut the climb short.
    EXPECT_EQ(tree.asked, (std::vector<std::string>{"/a/b/c", "/a/b", "/a", "/"})) << c.what;
  }
}

TEST(ProcessorsText, TightestQuotaOfTheRootAlone) {
  FakeTree tree{{{"/", "150000 100000"}}, {}};
  EXPECT_EQ(tree.Tightest("/"), 2u);
  // Exactly one read: the root has no parent, so it must not be asked for again.
  EXPECT_EQ(tree.asked, std::vector<std::string>{"/"});
}

#if defined(__linux__)

// The calling thread's affinity mask, sized for any machine.
struct Mask {
  std::vector<int> cpus;  // in the mask, ascending
  // The errno of the last sched_getaffinity call, or 0. Unless it is 0, cpus is empty, so the
  // tests assert on it first.
  int error = 0;
};

Mask CurrentMask() {
  Mask m;
  // EINVAL is taken to mean that the set is too small for the kernel's mask, so the size doubles,
  // up to 1 << 20 processors.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    const std::size_t size = CPU_ALLOC_SIZE(n);
    const int r = sched_getaffinity(0, size, set);
    m.error = r == 0 ? 0 : errno;
    if (r == 0) {
      for (int cpu = 0; cpu < n; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) m.cpus.push_back(cpu);
      }
    }
    CPU_FREE(set);
    // Leaves the loop on success as well as on other errors, since error is 0 then. Going on after
    // a success would append the same processors again.
    if (m.error != EINVAL) break;
  }
  return m;
}

// Binds the calling thread to `cpus`; returns errno or 0.
int Bind(const std::vector<int>& cpus) {
  // Needs a list that is not empty and is in ascending order: the last entry sizes the set. {0, 5}
  // gives room for 6 processors.
  const int n = cpus.back() + 1;
  cpu_set_t* set = CPU_ALLOC(n);
  const std::size_t size = CPU_ALLOC_SIZE(n);
  // CPU_ALLOC does not clear the memory, so stray bits could otherwise name processors that were
  // not asked for.
  CPU_ZERO_S(size, set);
  for (int cpu : cpus) CPU_SET_S(cpu, size, set);
  const int r = sched_setaffinity(0, size, set);
  CPU_FREE(set);
  return r == 0 ? 0 : errno;
}

// The count, from a thread of its own bound to `cpus`: the thread that
// runs the tests keeps its mask.
unsigned UsableOnThreadBoundTo(const std::vector<int>& cpus) {
  int error = 0;
  unsigned usable = 0;
  std::thread t([&] {
    error = Bind(cpus);
    // If binding failed, usable stays 0, which no caller accepts as a count.
    if (error == 0) usable = UsableProcessors();
  });
  // The join must come before error and usable are read, because the thread writes both through
  // references.
  t.join();
  EXPECT_EQ(error, 0) << "sched_setaffinity: " << std::strerror(error);
  return usable;
}

TEST(UsableProcessors, OneOnAThreadBoundToOneProcessor) {
  const Mask mask = CurrentMask();
  ASSERT_EQ(mask.error, 0) << "sched_getaffinity: " << std::strerror(mask.error);
  ASSERT_FALSE(mask.cpus.empty());
  // The highest processor comes first: a count mistaken for a processor number would show here. A
  // quota cannot change the result, as it allows at least 1.
  EXPECT_EQ(UsableOnThreadBoundTo({mask.cpus.back()}), 1u);
  EXPECT_EQ(UsableOnThreadBoundTo({mask.cpus.front()}), 1u);
}

TEST(UsableProcessors, AtMostTheMaskAndAtLeastOne) {
  const Mask mask = CurrentMask();
  ASSERT_EQ(mask.error, 0) << "sched_getaffinity: " << std::strerror(mask.error);
  const unsigned usable = UsableProcessors();
  EXPECT_GE(usable, 1u);
  // An upper bound, not equality, because a cgroup quota may allow fewer processors than the mask.
  // With a mask of 8 and a quota of 3, the count is 3.
  EXPECT_LE(usable, mask.cpus.size());
  // Needs two processors to bind to. The bound of 2 shows that the count follows the thread's own
  // mask, while a quota may still bring it down to 1.
  if (mask.cpus.size() >= 2) {
    const unsigned two = UsableOnThreadBoundTo({mask.cpus[0], mask.cpus[1]});
    EXPECT_GE(two, 1u);
    EXPECT_LE(two, 2u);
  }
}

#endif  // __linux__

}  // namespace
}  // namespace sys
