/*
 * Serves two kinds of time: the wall clock for dates and the monotonic clock for measuring
 * intervals. Local time travels as UTC seconds plus the zone offset, and FormatDate expects a
 * value already shifted that way. Monotonic values have no relation to the calendar, so the two
 * kinds must not be mixed.
 */
#include "platform/clock.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <thread>

namespace plat {

int32_t LocalNowSeconds() {
  time_t now = time(nullptr);
  return static_cast<int32_t>(static_cast<int64_t>(now) + LocalOffsetSeconds(now));
}

int64_t UtcNowSeconds() { return static_cast<int64_t>(time(nullptr)); }

int32_t LocalOffsetSeconds(int64_t utcSeconds) {
  time_t t = static_cast<time_t>(utcSeconds);
  struct tm tmv;
  // If the zone lookup fails, the offset is 0 and local time equals UTC.
  if (!localtime_r(&t, &tmv)) return 0;
  return static_cast<int32_t>(tmv.tm_gmtoff);
}

namespace {
// Pads 7 to 07 at width 2; longer numbers are not cut and negative ones get no zeros.
void AppendPadded(std::string& out, long long v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  int len = static_cast<int>(r.ptr - buf);
  if (v >= 0) {
    for (int i = len; i < width; ++i) out.push_back('0');
  }
  out.append(buf, r.ptr);
}
}  // namespace

std::string FormatDate(const std::string& format, int64_t localSeconds) {
  // The value is local time already, so it is broken down without any zone.
  time_t t = static_cast<time_t>(localSeconds);
  struct tm tmv;
  // After a failure the zeroed fields print as year 1900, month 01, day 00.
  if (!gmtime_r(&t, &tmv)) std::memset(&tmv, 0, sizeof tmv);
  std::string out;
  out.reserve(format.size() + 8);
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] == '%') {
      std::string_view rest(format.data() + i + 1, format.size() - i - 1);
      if (rest.starts_with("yyyy")) {
        AppendPadded(out, tmv.tm_year + 1900LL, 4);
        // Skips the percent sign and four letters; the other tokens skip three characters.
        i += 5;
        continue;
      }
      struct Tok { const char* name; int value; };
      const Tok toks[] = {{"mm", tmv.tm_mon + 1}, {"dd", tmv.tm_mday}, {"hh", tmv.tm_hour},
                          {"ii", tmv.tm_min},     {"ss", tmv.tm_sec}};
      bool done = false;
      for (const Tok& tk : toks) {
        if (rest.starts_with(tk.name)) {
          AppendPadded(out, tk.value, 2);
          i += 3;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    // A percent sign without a known token is copied as it stands.
    out.push_back(format[i]);
    ++i;
  }
  return out;
}

uint64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int64_t MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

void SleepMs(int ms) {
  if (ms <= 0) {
    std::this_thread::yield();
    return;
  }
  struct timespec req;
  // 1500 ms becomes 1 s and 500000000 ns, keeping tv_nsec below one second.
  req.tv_sec = ms / 1000;
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // Receives the unslept time, so a signal resumes the wait instead of restarting it.
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace plat
