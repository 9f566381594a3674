#include "system/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "testing/test_util.h"

namespace sys {
namespace {

// Large enough to hold whole pages at any alignment, so that a release
// that ignored where the text lives would drop (and, outside a read-only
// mapping, zero) some of them.
constexpr std::size_t kTextSize = 64 * 1024;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 61);
  return s;
}

// A read-only literal of the executable, as the generated records are: the
// pages inside it may be released and must read back the same.
constexpr std::string_view kReadOnlyText = KB_LINES1024;
static_assert(kReadOnlyText.size() >= kTextSize);

// A writable global: pages inside it must never be released.
char writable[kTextSize];

// Keeps the compiler from dropping a memory access whose result is unused.
void Use(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Where two texts first differ (npos: nowhere), so that a failure names a
// position instead of printing 64 KiB.
std::size_t FirstDifference(std::string_view a, std::string_view b) {
  if (a == b) return std::string_view::npos;
  auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(pa - a.begin());
}

// The bytes of every page a text is given in: whatever happens to the
// pages, the program reads what it read before.
TEST(ReleaseText, KeepsTheBytesWhereverTheTextLives) {
  const std::string want = Pattern(kTextSize);
  std::string heap = want;
  std::memcpy(writable, want.data(), kTextSize);
  const std::string literalCopy(kReadOnlyText);
  Use(literalCopy.data());

  ReleaseText(heap);
  ReleaseText({writable, kTextSize});
  ReleaseText(kReadOnlyText);

  constexpr std::size_t kSame = std::string_view::npos;
  EXPECT_EQ(FirstDifference(heap, want), kSame) << "on the heap";
  EXPECT_EQ(FirstDifference({writable, kTextSize}, want), kSame)
      << "in a writable global";
  EXPECT_EQ(FirstDifference(kReadOnlyText, literalCopy), kSame)
      << "in a read-only literal";
}

// The advised range sits inside a larger block whose bytes, inside the
// range and around it, keep their values; the range takes what is written
// after the advice. Sizes around page and large-page boundaries.
TEST(AdviseFill, KeepsEveryByteInAndAroundTheBuffer) {
  constexpr std::size_t kPad = 4096 + 123;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                        std::size_t{3} << 20, (std::size_t{5} << 20) + 17}) {
    SCOPED_TRACE(n);
    const std::string before = Pattern(n + 2 * kPad);
    std::vector<std::uint8_t> block(before.begin(), before.end());
    AdviseFill({block.data() + kPad, n});
    const std::string_view got(reinterpret_cast<const char*>(block.data()),
                               block.size());
    EXPECT_EQ(FirstDifference(got, before), std::string_view::npos);
    std::memset(block.data() + kPad, 0x5a, n);
    EXPECT_EQ(std::count(block.begin() + kPad, block.begin() + kPad + n, 0x5a),
              static_cast<std::ptrdiff_t>(n));
  }
}

#if defined(__linux__)

std::uintptr_t PageSize() {
  return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
}

// For each page of [p, p + n): whether it is mapped in this process
// (/proc/self/pagemap, bit 63). nullopt when pagemap cannot be read.
std::optional<std::vector<bool>> Resident(const void* p, std::size_t n) {
  const std::uintptr_t page = PageSize();
  const auto lo = reinterpret_cast<std::uintptr_t>(p) / page;
  const auto hi = (reinterpret_cast<std::uintptr_t>(p) + n + page - 1) / page;
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint64_t> entries(hi - lo);
  const std::size_t bytes = entries.size() * sizeof(std::uint64_t);
  const ssize_t got = ::pread(fd, entries.data(), bytes,
                              static_cast<off_t>(lo * sizeof(std::uint64_t)));
  ::close(fd);
  if (got != static_cast<ssize_t>(bytes)) return std::nullopt;
  std::vector<bool> out;
  for (std::uint64_t e : entries) out.push_back((e >> 63) & 1);
  return out;
}

// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string VmFlagsAt(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    char dash = 0;
    if (std::sscanf(line.c_str(), "%lx%c%lx", &lo, &dash, &hi) == 3 &&
        dash == '-') {
      inside = at >= lo && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return "";
}

// A fresh, untouched private anonymous mapping, unmapped on destruction.
struct FreshMapping {
  explicit FreshMapping(std::size_t n) : size(n) {
    void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = m == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(m);
  }
  ~FreshMapping() {
    if (base != nullptr) ::munmap(base, size);
  }
  std::uint8_t* base;
  std::size_t size;
};

// On Linux AdviseFill maps every whole page of the buffer at once, and
// marks for large pages exactly the part made of whole large pages, so
// that no large page reaches outside the buffer.
TEST(AdviseFill, MapsTheBufferAndMarksItsWholeLargePagesOnLinux) {
  constexpr std::size_t kLarge = std::size_t{2} << 20;
  const std::uintptr_t page = PageSize();
  {
    FreshMapping probe(page);
    ASSERT_NE(probe.base, nullptr);
#ifdef MADV_POPULATE_WRITE
    if (::madvise(probe.base, page, MADV_POPULATE_WRITE) != 0) {
      GTEST_SKIP() << "the kernel cannot populate on advice (before 5.14)";
    }
#else
    GTEST_SKIP() << "built without MADV_POPULATE_WRITE";
#endif
    std::optional<std::vector<bool>> probed = Resident(probe.base, page);
    if (!probed) GTEST_SKIP() << "no /proc/self/pagemap";
    if (!(*probed)[0]) {
      GTEST_SKIP() << "MADV_POPULATE_WRITE was accepted but mapped nothing "
                      "(qemu-user, for one, ignores memory advice)";
    }
  }

  // A buffer that starts and ends off large-page boundaries and holds two
  // whole large pages: [at + 2 MiB, at + 4 MiB).
  FreshMapping m(8 * kLarge);
  ASSERT_NE(m.base, nullptr);
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(m.base);
  auto* at = reinterpret_cast<std::uint8_t*>((start + kLarge - 1) & ~(kLarge - 1));
  std::uint8_t* lo = at + page + 123;
  const std::size_t n = (std::size_t{5} << 20) + 17;
  std::uint8_t* wholeLo = lo + (page - 123);     // first whole page
  std::uint8_t* wholeHi = lo + n - (n + 123) % page;  // end of the last whole page
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(wholeLo) % page, 0u);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(wholeHi) % page, 0u);

  std::optional<std::vector<bool>> before = Resident(wholeLo, wholeHi - wholeLo);
  ASSERT_TRUE(before);
  ASSERT_EQ(std::count(before->begin(), before->end(), true), 0)
      << "fresh memory already mapped";

  AdviseFill({lo, n});

  std::optional<std::vector<bool>> after = Resident(wholeLo, wholeHi - wholeLo);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::count(after->begin(), after->end(), false), 0)
      << "whole pages left unmapped, of " << after->size();

  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    EXPECT_NE(VmFlagsAt(at + kLarge).find(" hg "), std::string::npos)
        << VmFlagsAt(at + kLarge);
    EXPECT_NE(VmFlagsAt(at + 2 * kLarge - 1).find(" hg "), std::string::npos);
    EXPECT_EQ(VmFlagsAt(lo).find(" hg "), std::string::npos) << VmFlagsAt(lo);
    EXPECT_EQ(VmFlagsAt(at + 2 * kLarge).find(" hg "), std::string::npos)
        << VmFlagsAt(at + 2 * kLarge);
  }
  // Nothing was written: fresh memory still reads as zeros.
  EXPECT_EQ(std::count(lo, lo + n, 0), static_cast<std::ptrdiff_t>(n));
}

// On Linux the whole pages of a read-only literal of the executable leave
// the resident set, the partial pages at its ends stay, and reading the
// text maps the same bytes again.
TEST(ReleaseText, DropsTheWholePagesOfReadOnlyTextOnLinux) {
  const std::uintptr_t page = PageSize();
  const std::string copy(kReadOnlyText);  // reads, and so maps, every page
  Use(copy.data());
  std::optional<std::vector<bool>> before =
      Resident(kReadOnlyText.data(), kReadOnlyText.size());
  if (!before) GTEST_SKIP() << "no /proc/self/pagemap";
  ASSERT_EQ(std::count(before->begin(), before->end(), false), 0)
      << "the text was read but is not mapped";

  ReleaseText(kReadOnlyText);

  std::optional<std::vector<bool>> after =
      Resident(kReadOnlyText.data(), kReadOnlyText.size());
  ASSERT_TRUE(after);
  // Mapped: the partial pages at the ends; dropped: every whole page.
  const auto lo = reinterpret_cast<std::uintptr_t>(kReadOnlyText.data());
  const auto hi = lo + kReadOnlyText.size();
  std::vector<bool> want;
  for (std::size_t i = 0; i < after->size(); ++i) {
    const std::uintptr_t first = (lo / page + i) * page;
    want.push_back(!(first >= lo && first + page <= hi));
  }
  EXPECT_EQ(*after, want);
  EXPECT_EQ(FirstDifference(kReadOnlyText, copy), std::string_view::npos);
}

#else

TEST(AdviseFill, MapsTheBufferAndMarksItsWholeLargePagesOnLinux) {
  GTEST_SKIP() << "page mapping is only observable through Linux's /proc";
}

TEST(ReleaseText, DropsTheWholePagesOfReadOnlyTextOnLinux) {
  GTEST_SKIP() << "page mapping is only observable through Linux's /proc";
}

#endif  // __linux__

}  // namespace
}  // namespace sys
