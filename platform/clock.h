// Dates and clocks.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Local wall-clock time as seconds since 1970 with no zone (time() + tm_gmtoff).
int32_t LocalNowSeconds();
// Seconds since 1970, UTC.
int64_t UtcNowSeconds();
// Offset of local time from UTC in seconds at the given UTC time.
int32_t LocalOffsetSeconds(int64_t utcSeconds);
// Applies the tokens %yyyy %mm %dd %hh %ii %ss to a local-seconds value; other text stays.
std::string FormatDate(const std::string& format, int64_t localSeconds);
// Monotonic clocks for timers that must never jump.
uint64_t MonotonicMs();
int64_t MonotonicSeconds();
void SleepMs(int ms);

}  // namespace plat
