// Conversion of Unix times to clock time points.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

// A moment in time: the system clock's time point.
using TimePoint = std::chrono::system_clock::time_point;

// The moment `secs` seconds plus `nanos` nanoseconds after (negative:
// before) 1970-01-01 00:00:00 UTC, in the clock's resolution (finer parts
// are cut toward the past). `nanos` may lie outside [0, 1e9); it carries
// into the seconds. A moment outside the clock's range (about ±292 years
// around 1970 for a nanosecond clock) gives the clock's latest or earliest
// time point instead. Defined for every pair of arguments.
TimePoint FromUnixSeconds(std::int64_t secs, std::int64_t nanos = 0);

}  // namespace base
