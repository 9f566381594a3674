/*
 * Checks how a pair of seconds and nanoseconds becomes a clock time point, including carries
 * between the two and clamping at the ends of the range. Expected values come from At, from the
 * clock's own limits or from tick counts, not from the function under test. The second test works
 * at single-tick precision and applies only to a nanosecond clock.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Dur = TimePoint::duration;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Floors as FromUnixSeconds does, so times before 1970 agree on a coarser clock too: with
// microsecond ticks, -1 ns becomes -1 tick, where a truncating cast would give 0. Arguments in
// seconds are first converted to nanoseconds, so they must stay within about 9223372036 either
// way.
TimePoint At(std::chrono::nanoseconds since_epoch) {
  return TimePoint(std::chrono::floor<Dur>(since_epoch));
}

// Times of any sign and size convert without overflow (the sanitizer build
// checks that no step overflows); those beyond the clock's range clamp.
TEST(FromUnixSecondsTest, ConvertsAndClamps) {
  struct Case {
    const char* name;
    std::int64_t secs, nanos;
    TimePoint want;
  };
  // For {0, -1} the remainder -1 becomes 999999999 and one second is borrowed, giving -1 s +
  // 999999999 ns, which is -1 ns. With both arguments INT64_MAX, adding the carry would overflow,
  // so the seconds saturate before the range check.
  const Case cases[] = {
      {"epoch", 0, 0, TimePoint()},
      {"2018", 1538404306, 0, std::chrono::system_clock::from_time_t(1538404306)},
      {"one second before 1970", -1, 0, At(seconds(-1))},
      {"1901", -2147483648, 0, At(seconds(-2147483648LL))},
      {"fraction", 7, 250'000'000, At(nanoseconds(7'250'000'000LL))},
      {"fraction before 1970", -1, 500'000'000, At(nanoseconds(-500'000'000))},
      {"nanos carry forward", 1, 2'000'000'001, At(nanoseconds(3'000'000'001LL))},
      {"negative nanos borrow", 0, -1, At(nanoseconds(-1))},
      {"negative nanos carry back", 10, -3'000'000'000LL, At(seconds(7))},
      {"year 3000", 32503680000, 0, TimePoint::max()},
      {"year -1000", -62167219200 - 1000LL * 31556952, 0, TimePoint::min()},
      {"INT64_MAX", kI64Max, 0, TimePoint::max()},
      {"INT64_MIN", kI64Min, 0, TimePoint::min()},
      {"INT64_MAX, INT64_MAX", kI64Max, kI64Max, TimePoint::max()},
      {"INT64_MIN, INT64_MIN", kI64Min, kI64Min, TimePoint::min()},
      {"INT64_MAX, INT64_MIN", kI64Max, kI64Min, TimePoint::max()},
      {"INT64_MIN, INT64_MAX", kI64Min, kI64Max, TimePoint::min()},
      {"zero, INT64_MAX nanos", 0, kI64Max, At(nanoseconds(kI64Max))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromUnixSeconds(c.secs, c.nanos), c.want) << c.name;
  }
}

// The ends of a nanosecond clock's range: exact up to the last tick either
// way, clamped one tick beyond.
TEST(FromUnixSecondsTest, NanosecondClockEdges) {
  // GTEST_SKIP returns from the test body, so the rows below run only with nanosecond ticks.
  if (!std::is_same_v<Dur, nanoseconds>) {
    GTEST_SKIP() << "the system clock here does not count nanoseconds";
  }
  const TimePoint last = TimePoint(Dur(kI64Max));   // 2262-04-11T23:47:16.854775807
  const TimePoint first = TimePoint(Dur(kI64Min));  // 1677-09-21T00:12:43.145224192
  struct Case {
    std::int64_t secs, nanos;
    TimePoint want;
  };
  // The earliest tick, -9223372036.854775808 s, is written as -9223372037 s plus 145224192 ns,
  // since the fraction counts forward. Clamped rows expect the same value as the exact end, so the
  // rows one tick inside show that clamping does not start early.
  const Case cases[] = {
      {9223372036, 854775807, last},
      {9223372036, 854775806, last - Dur(1)},
      {9223372036, 854775808, TimePoint::max()},
      {9223372036, 999999999, TimePoint::max()},
      {9223372037, 0, TimePoint::max()},
      {-9223372036, 0, At(seconds(-9223372036))},
      {-9223372037, 145224192, first},
      {-9223372037, 145224193, first + Dur(1)},
      {-9223372037, 145224191, TimePoint::min()},
      {-9223372037, 0, TimePoint::min()},
      {-9223372038, 999999999, TimePoint::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromUnixSeconds(c.secs, c.nanos), c.want)
        << c.secs << " s " << c.nanos << " ns";
  }
}

}  // namespace
}  // namespace base
