// The texts behind the Linux processor count, taken apart; portable, so
// that every build tests them.
#include "system/processors.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace sys {
namespace {

constexpr unsigned kMaxCount = std::numeric_limits<unsigned>::max();

// Saturates rather than truncates: with a 32-bit unsigned, a plain cast would turn 4294967296 into
// 0.
unsigned Clamp(std::uint64_t n) {
  return n > kMaxCount ? kMaxCount : static_cast<unsigned>(n);
}

// Removes one newline at most, so a second one stays in the text and makes Number refuse it.
std::string_view WithoutNewline(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// The decimal number that is all of `text` (digits only: no sign, no
// space), or std::nullopt, also when it does not fit 64 bits.
std::optional<std::uint64_t> Number(std::string_view text) {
  // Turns away empty text, a sign or a leading space before any parsing.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data(), end, n);
  // ec reports a value past 64 bits; p short of the end means trailing characters, as in "0x3",
  // where parsing stops at the x.
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace

// Adds up the sizes of the items from left to right: "0-3,8,10-11" gives 4 + 1 + 2 = 7. One bad
// item makes the whole result 0, never a partial count.
unsigned CpusInList(std::string_view list) {
  list = WithoutNewline(list);
  if (list.empty()) return 0;
  std::uint64_t count = 0;
  std::optional<std::uint64_t> last;  // the highest processor so far
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // The split is at the first dash, so "0--3" leaves "-3" as the upper end, which Number
    // refuses. Without a dash the item is a range of one.
    const std::size_t dash = item.find('-');
    const std::optional<std::uint64_t> lo = Number(item.substr(0, dash));
    const std::optional<std::uint64_t> hi =
        dash == std::string_view::npos ? lo : Number(item.substr(dash + 1));
    // Comparing with the last upper end keeps a processor from being counted twice: in "0-3,2-5"
    // the second item starts at 2, not above 3.
    if (!lo || !hi || *hi < *lo || (last && *lo <= *last)) return 0;
    // Both terms are at most kMaxCount + 1: the sum fits 64 bits.
    count = std::min<std::uint64_t>(kMaxCount,
                                    count + std::min<std::uint64_t>(*hi - *lo, kMaxCount) + 1);
    last = hi;
    if (comma == std::string_view::npos) break;
    // After a trailing comma the list is empty but the loop still runs once more, so that the
    // empty item is refused.
    list.remove_prefix(comma + 1);
  }
  return static_cast<unsigned>(count);
}

std::optional<unsigned> QuotaCpus(std::string_view cpuMax) {
  cpuMax = WithoutNewline(cpuMax);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = cpuMax.substr(0, space);
  const std::optional<std::uint64_t> period = Number(cpuMax.substr(space + 1));
  // A zero period has to be refused here, before the division below.
  if (!period || *period == 0) return std::nullopt;
  if (quotaText == "max") return std::nullopt;
  const std::optional<std::uint64_t> quota = Number(quotaText);
  if (!quota || *quota == 0) return std::nullopt;
  // Rounds up by the remainder, since adding period - 1 to the quota first could overflow. 250000
  // over 100000 is 2 with 50000 left, hence 3.
  return Clamp(*quota / *period + (*quota % *period != 0 ? 1 : 0));
}

std::optional<std::string_view> CgroupPath(std::string_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // Matched only at the start of a line, so "10::/a" does not count. The first match decides the
    // result, even when its path is refused.
    if (line.starts_with("0::")) {
      const std::string_view path = line.substr(3);
      if (!path.starts_with('/')) return std::nullopt;
      for (std::string_view rest = path; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        // Compares whole path elements, so "..c" and "a..b" pass.
        if (rest.substr(0, slash) == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      return path;
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> CgroupParent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;  // the root
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::string_view("/");
  // For "/a//b" this leaves "/a/", which is why slashes are trimmed again below.
  path = path.substr(0, slash);  // without the last name
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string_view("/") : path;
}

std::optional<unsigned> TightestQuotaCpus(
    std::string_view path,
    const std::function<std::optional<std::string>(std::string_view cgroup)>& readCpuMax) {
  std::optional<unsigned> tightest;
  // The root is read as well, and the climb ends after it, where CgroupParent gives std::nullopt.
  // A missing or malformed text is skipped without stopping the climb.
  for (std::optional<std::string_view> cgroup = path; cgroup; cgroup = CgroupParent(*cgroup)) {
    const std::optional<std::string> text = readCpuMax(*cgroup);
    const std::optional<unsigned> cpus = text ? QuotaCpus(*text) : std::nullopt;
    if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
  }
  return tightest;
}

unsigned UsableFrom(unsigned affinity, std::optional<unsigned> quota) {
  // An affinity of 0 counts as one processor, so callers get at least 1 with or without a quota.
  const unsigned cpus = std::max(1u, affinity);
  return quota ? std::max(1u, std::min(cpus, *quota)) : cpus;
}

}  // namespace sys
