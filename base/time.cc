#include "base/time.h"

#include <limits>
#include <ratio>

namespace base {

TimePoint FromUnixSeconds(std::int64_t secs, std::int64_t nanos) {
  using Dur = TimePoint::duration;
  static_assert(std::ratio_less_equal_v<Dur::period, std::ratio<1>>,
                "the clock counts in seconds or finer");
  constexpr std::int64_t kNanosPerSec = 1'000'000'000;
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
  // Whole seconds the clock can hold either side of the epoch; Dur::max()
  // and Dur::min() lie less than one second beyond them.
  constexpr std::int64_t kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count();
  constexpr std::int64_t kMinSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::min()).count();

  // Carry whole seconds out of `nanos`, leaving 0 <= nanos < 1e9, and add
  // them to `secs`, saturating: a saturated value is out of range anyway.
  std::int64_t carry = nanos / kNanosPerSec;
  nanos %= kNanosPerSec;
  if (nanos < 0) {
    nanos += kNanosPerSec;
    --carry;  // nanos / 1e9 >= INT64_MIN / 1e9, so this cannot overflow
  }
  if (carry > 0 && secs > kI64Max - carry) {
    secs = kI64Max;
  } else if (carry < 0 && secs < kI64Min - carry) {
    secs = kI64Min;
  } else {
    secs += carry;
  }

  if (secs > kMaxSecs) return TimePoint::max();
  if (secs < kMinSecs - 1) return TimePoint::min();
  if (secs == kMinSecs - 1) {
    // Less than a second before the earliest whole second the clock holds,
    // which may still be in range: count back from that second,
    // since secs itself does not fit.
    const Dur whole =
        std::chrono::duration_cast<Dur>(std::chrono::seconds(kMinSecs));
    const Dur back = std::chrono::ceil<Dur>(
        std::chrono::nanoseconds(kNanosPerSec - nanos));
    if (back > whole - Dur::min()) return TimePoint::min();
    return TimePoint(whole - back);
  }
  // Both parts are in range; only their sum may pass Dur::max() (at
  // kMaxSecs with a large fraction).
  const Dur whole = std::chrono::duration_cast<Dur>(std::chrono::seconds(secs));
  const Dur part = std::chrono::floor<Dur>(std::chrono::nanoseconds(nanos));
  if (whole > Dur::max() - part) return TimePoint::max();
  return TimePoint(whole + part);
}

}  // namespace base
