/*
 * Checks the clock and random helpers against fixed calendar values, temporary time zones and
 * repeated draws. Seconds turns a UTC calendar time into the epoch seconds that FormatDate is fed.
 * The zone test changes the process-wide TZ variable and restores it at its end, so later tests
 * keep their zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/random.h"

namespace {

int64_t Seconds(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  // struct tm counts years from 1900 and months from 0, so February 2024 is stored as 124 and 1.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t));
}

TEST(Clock, FormatDateTokens) {
  const int64_t t = Seconds(2024, 2, 29, 13, 5, 9);
  struct Case {
    const char* fmt;
    const char* out;
  } cases[] = {
      {" [%dd/%mm/%yyyy  %hh:%ii:%ss] —  ", " [29/02/2024  13:05:09] —  "},
      {"%dd.%mm.%yyyy  %hh:%ii", "29.02.2024  13:05"},
      {"%yyyy%yyyy", "20242024"},
      {"100% %x %y %m %", "100% %x %y %m %"},  // unknown or cut tokens stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::FormatDate(c.fmt, t), c.out) << c.fmt;
  EXPECT_EQ(plat::FormatDate("%dd.%mm.%yyyy %hh:%ii:%ss", 0), "01.01.1970 00:00:00");
  // This moment is second 2147483648, one more than a signed 32-bit count can hold.
  EXPECT_EQ(plat::FormatDate("%hh:%ii:%ss", Seconds(2038, 1, 19, 3, 14, 8)), "03:14:08");
}

TEST(Clock, LocalTimeFollowsZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  // POSIX zone strings count hours west of Greenwich, so "MSK-3" lies three hours ahead of UTC.
  setenv("TZ", "MSK-3", 1);
  tzset();
  const int64_t utc = plat::UtcNowSeconds();
  EXPECT_EQ(plat::LocalOffsetSeconds(utc), 3 * 3600);
  const int64_t local = plat::LocalNowSeconds();
  EXPECT_NEAR(static_cast<double>(local - utc), 3 * 3600.0, 2.0);
  setenv("TZ", "XST+5:30", 1);
  tzset();
  EXPECT_EQ(plat::LocalOffsetSeconds(utc), -(5 * 3600 + 1800));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Clock, MonotonicAdvancesWithSleep) {
  const uint64_t a = plat::MonotonicMs();
  plat::SleepMs(3);
  const uint64_t b = plat::MonotonicMs();
  EXPECT_GE(b - a, 3u);
  EXPECT_GE(plat::MonotonicSeconds(), 0);
  plat::SleepMs(0);
}

TEST(Random, InclusiveRange) {
  // Four slots because the bound 3 can itself be drawn; the ASSERTs below keep v a valid index.
  bool seen[4] = {};
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = plat::RandomInt(3);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 3);
    seen[v] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
  EXPECT_EQ(plat::RandomInt(0), 0);
  const int64_t big = plat::RandomInt(2147483647);
  EXPECT_GE(big, 0);
  EXPECT_LE(big, 2147483647);
}

}  // namespace
