/*
 * Exercises the general helpers: text formatting, running averages, byte order, lock timeouts,
 * logging, file creation, resource unpacking and socket error text. Most cases are tables of input
 * and expected output; the rest use temporary folders, a second thread or real local sockets. The
 * locale, SecondsClock and the lock sleep hook belong to the whole process, so the tests that
 * change them set them back at their end.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/misc.h"
#include "platform/hash.h"
#include "platform/ui/ui.h"
#include "temp_folder.h"

// A quotient of 1000 or more moves on to the next unit: 1024000 / 1024 is exactly 1000, so the
// text becomes 1000 / 1024 = 0.98 Мб. Past Тб there is no further unit and the text is empty; -1
// stands for infinity.
TEST(FormatSize, TwoDecimals) {
  struct Case {
    int64_t value;
    const char* text;
  } cases[] = {
      {-1, "∞"},
      {0, "0 б"},
      {999, "999 б"},
      {1000, "0.98 Кб"},
      {1024, "1 Кб"},
      {1536, "1.5 Кб"},
      {1152, "1.13 Кб"},  // 1.125: halves round away from zero
      {1023999, "1000 Кб"},  // 999.999 rounds up but the unit was chosen by the quotient
      {1024000, "0.98 Мб"},
      {1048576, "1 Мб"},
      {1048575, "1 Мб"},  // quotient 1023 Кб, shown as 1023/1024 Мб
      {int64_t{5} << 30, "5 Гб"},
      {int64_t{999} << 40, "999 Тб"},
      {int64_t{1000} << 40, ""},
      {INT64_MAX, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Misc_FormatSize(c.value, 2), c.text) << c.value;
}

// 1100 / 1024 is 1.0742, cut to the asked number of decimals by rounding; 1280 / 1024 gives 1.250,
// whose last zero is trimmed.
TEST(FormatSize, DecimalsOneToThree) {
  EXPECT_EQ(Misc_FormatSize(1100, 1), "1.1 Кб");
  EXPECT_EQ(Misc_FormatSize(1100, 3), "1.074 Кб");
  EXPECT_EQ(Misc_FormatSize(1000, 1), "1 Кб");  // 0.97 rounds to 1.0
  EXPECT_EQ(Misc_FormatSize(1280, 3), "1.25 Кб");
}

TEST(FormatSize, IgnoresTheLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // A later setlocale call may overwrite the returned string, so the name is copied before the
  // locale changes.
  std::string saved = old ? old : "C";
  if (!std::setlocale(LC_ALL, "ru_RU.UTF-8") && !std::setlocale(LC_ALL, "de_DE.UTF-8"))
    GTEST_SKIP() << "no locale with a comma separator installed";
  EXPECT_EQ(Misc_FormatSize(1536, 2), "1.5 Кб");
  std::setlocale(LC_ALL, saved.c_str());
}

// Zeros go only from a fraction, so "100" keeps its own. The point goes too when nothing but zeros
// followed it, yet "1.2.00" keeps its second point.
TEST(TrimZeros, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"12.500", "12.5"}, {"3.000", "3"}, {"100", "100"}, {"100.", "100"},
               {"0.0", "0"},       {"10.05", "10.05"}, {"", ""}, {"1.2.00", "1.2."}};
  for (const Case& c : cases) EXPECT_EQ(Misc_TrimZeros(c.in), c.out) << c.in;
}

// Each call puts the new sample at the front, drops the oldest ones beyond n and returns the mean
// of what is left. The caller owns the list, which carries the history between calls.
TEST(Average, NewestFirstTrimmedToN) {
  std::list<int32_t> samples;
  EXPECT_EQ(Misc_AverageLong(samples, 7, 10), 7);
  EXPECT_EQ(samples.size(), 1u);
  for (int i = 1; i <= 10; ++i) Misc_AverageLong(samples, i * 10, 10);
  EXPECT_EQ(samples.size(), 10u);
  EXPECT_EQ(samples.front(), 100);
  EXPECT_EQ(samples.back(), 10);  // the 7 fell off
  // The 10 falls off first: (0 + 100 + 90 + ... + 20) / 10 = 540 / 10 = 54.
  EXPECT_EQ(Misc_AverageLong(samples, 0, 10), 54);  // 0, 100 .. 20
}

TEST(Average, TruncatesTowardZeroWithoutOverflow) {
  std::list<int32_t> s = {-2};
  EXPECT_EQ(Misc_AverageLong(s, -1, 10), -1);  // -3/2 = -1.5
  // Three times INT32_MAX does not fit in 32 bits, so the sum needs a wider type than the samples.
  std::list<int32_t> big = {INT32_MAX, INT32_MAX};
  EXPECT_EQ(Misc_AverageLong(big, INT32_MAX, 10), INT32_MAX);
  std::list<uint16_t> w = {65535, 65535, 65535};
  EXPECT_EQ(Misc_AverageWord(w, 65534, 4), 65534);  // (3*65535+65534)/4 = 65534.75
  EXPECT_EQ(w.size(), 4u);
  // A smaller n shortens the list at once: the four older samples go and the new 1 is its own
  // mean.
  EXPECT_EQ(Misc_AverageWord(w, 1, 1), 1);
  EXPECT_EQ(w.size(), 1u);
}

TEST(IpToLong, Table) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"1.2.3.4", 0x04030201},
      {"127.0.0.1", 0x0100007F},
      {"255.255.255.255", 0xFFFFFFFF},
      {"1.x.3.4", 0x04030001},   // a field that is no number counts as 0
      {"1.256.0.0", 0x00010001}, // 256 carries into the next byte
      {"1.2", 0x00000201},       // missing fields are 0
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Misc_IpToLong(c.text), c.value) << c.text;
  in_addr a{};
  inet_pton(AF_INET, "10.20.30.40", &a);
  EXPECT_EQ(Misc_IpToLong("10.20.30.40"), a.s_addr);  // the socket layer's own form
}

TEST(BitsAndBytes, ReverseAndSwap) {
  EXPECT_EQ(Misc_ReverseBits(0x01), 0x80);
  EXPECT_EQ(Misc_ReverseBits(0xA0), 0x05);
  EXPECT_EQ(Misc_ReverseBits(0xFF), 0xFF);
  EXPECT_EQ(Misc_SwapWord(0x1234), 0x3412);
  // The swaps return signed values, so the expected constant needs the cast: 0xFF00 as a 16-bit
  // result is -256, not 65280.
  EXPECT_EQ(Misc_SwapWord(0x00FF), static_cast<int16_t>(0xFF00));
  EXPECT_EQ(Misc_SwapLong(0x01020304), 0x04030201);
  EXPECT_EQ(Misc_SwapLong(0x000000FF), static_cast<int32_t>(0xFF000000));
  EXPECT_EQ(Misc_SwapQuad(0x0102030405060708ull), 0x0807060504030201ull);
  // On a little-endian host htonl swaps the bytes once and the second swap restores the number.
  EXPECT_EQ(Misc_SwapLong(htonl(0xCAFEBABE)), static_cast<int32_t>(0xCAFEBABE));
}

// Empty text passes both tests, so a caller that needs at least one digit must check for that
// itself. Signs and spaces are refused.
TEST(CharacterTests, DigitsAndHex) {
  EXPECT_EQ(Misc_IsDigits(""), 1);
  EXPECT_EQ(Misc_IsDigits("0123456789"), 1);
  EXPECT_EQ(Misc_IsDigits("12a"), 0);
  EXPECT_EQ(Misc_IsDigits("-1"), 0);
  EXPECT_EQ(Misc_IsHex(""), 1);
  EXPECT_EQ(Misc_IsHex("09afAF"), 1);
  EXPECT_EQ(Misc_IsHex("0g"), 0);
  EXPECT_EQ(Misc_IsHex(" a"), 0);
}

namespace {
std::atomic<int> g_sleeps{0};
// Stands in for the real sleep between lock attempts, so the 2000 ms case costs no waiting; it
// also checks the 16 ms step.
void CountSleep(int ms) {
  EXPECT_EQ(ms, 16);
  ++g_sleeps;
}
}  // namespace

// The number of tries is ms / 16 + 1 in whole numbers: 15 gives 0 + 1 = 1, 16 gives 2, 800 gives
// 50 + 1 = 51.
TEST(TryLockMutexTimeout, AttemptsFollowTheMilliseconds) {
  plat::Mutex m;
  std::promise<void> held, release;
  // The lock must be held by another thread, because plat::Mutex lets its owner enter again and a
  // try from this thread would succeed.
  std::thread holder([&] {
    std::lock_guard<plat::Mutex> lock(m);
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait the first try could run before the holder has the lock.
  held.get_future().wait();
  plat::SetLockSleepForTests(CountSleep);
  struct Case {
    uint16_t ms;
    int tries;
  } cases[] = {{0, 1},   {15, 1},   {16, 2},   {20, 2},    {50, 4},    {100, 7},
               {200, 13}, {400, 26}, {800, 51}, {1000, 63}, {2000, 126}};
  for (const Case& c : cases) {
    g_sleeps = 0;
    EXPECT_EQ(Misc_TryLockMutexTimeout(m, c.ms), 0);
    EXPECT_EQ(g_sleeps.load(), c.tries) << c.ms;  // one sleep after every failed try
  }
  release.set_value();
  holder.join();
  g_sleeps = 0;
  // ASSERT rather than EXPECT, because the unlock below is valid only if the lock was really
  // taken.
  ASSERT_EQ(Misc_TryLockMutexTimeout(m, 800), 1);
  EXPECT_EQ(g_sleeps.load(), 0);
  m.unlock();
  plat::SetLockSleepForTests(nullptr);
}

TEST(LogTimestamp, FormatsSecondsClock) {
  int32_t saved = SecondsClock;
  SecondsClock = 86400 + 3600 * 13 + 60 * 5 + 9;  // 02/01/1970 13:05:09 as local seconds
  EXPECT_EQ(Misc_LogTimestamp(), " [02/01/1970  13:05:09] —  ");
  // Earlier log lines may already be in list 11, so the new row is found relative to the old
  // count.
  int before = ui::ListRowCount(11);
  Misc_Log("'x' готов", 37);
  ASSERT_EQ(ui::ListRowCount(11), before + 1);
  EXPECT_EQ(ui::ListGetText(11, before, 0), " [02/01/1970  13:05:09] —  'x' готов");
  EXPECT_EQ(ui::ListGetImage(11, before), 37);
  SecondsClock = saved;
}

TEST(PreallocateFile, CreatesZeroFilledFilesOfTheSize) {
  TempFolder t;
  const std::string path = t.Path() + "data.bin";
  TempFolder::Write(path, "old contents that must go");
  EXPECT_EQ(Misc_PreallocateFile(path, 0), 1);
  EXPECT_EQ(TempFolder::Read(path).size(), 0u);
  // One byte, and one byte more than 1 MiB, so that a size off any block boundary is covered as
  // well.
  for (int64_t size : {int64_t{1}, int64_t{1048577}}) {
    TempFolder::Write(path, std::string(2000000, 'x'));  // larger: replaced, not kept
    ASSERT_EQ(Misc_PreallocateFile(path, size), 1);
    std::string got = TempFolder::Read(path);
    ASSERT_EQ(static_cast<int64_t>(got.size()), size);
    EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos);
  }
  // The parent folder is not created here; that is the work of Misc_CreateFileFolders.
  EXPECT_EQ(Misc_PreallocateFile(t.Path() + "missing/data.bin", 10), 0);
  // a large size costs no time: the file system supplies the zeros
  EXPECT_EQ(Misc_PreallocateFile(path, int64_t{104857600}), 1);
  // Asks for the length alone instead of reading 100 MiB back.
  EXPECT_EQ(std::filesystem::file_size(path), 104857600u);
}

// The last field is taken as the file name and is not created; the fields before it become
// folders, and those already present are no error.
TEST(CreateFileFolders, MakesEveryMissingParent) {
  TempFolder t;
  EXPECT_EQ(Misc_CreateFileFolders(""), 1);
  EXPECT_EQ(Misc_CreateFileFolders(t.Path() + "a/b/c.txt"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(t.Path() + "a/b"));
  EXPECT_FALSE(TempFolder::Exists(t.Path() + "a/b/c.txt"));
  EXPECT_EQ(Misc_CreateFileFolders(t.Path() + "a//b/d/e.txt"), 1);  // empty fields skipped
  EXPECT_TRUE(std::filesystem::is_directory(t.Path() + "a/b/d"));
  // a file where a folder must go: 0, the folders made before it stay
  EXPECT_EQ(Misc_CreateFileFolders(t.Path() + "q/file2/z.txt"), 1);
  TempFolder::Write(t.Path() + "q/file3", "x");
  // This file3 lies under q/n, apart from the file q/file3, so it can become a folder.
  EXPECT_EQ(Misc_CreateFileFolders(t.Path() + "q/n/file3/r/s.txt"), 1);
  // The path is walked field by field: m is made, ".." leads back to q, and there file3 is a file,
  // so the walk stops with 0.
  EXPECT_EQ(Misc_CreateFileFolders(t.Path() + "q/m/../file3/r/s.txt"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(t.Path() + "q/m"));
}

namespace {
// Builds a resource block: the declared size as four bytes, lowest first, then the packed data.
// 999999 is 0x0F423F and becomes 3F 42 0F 00.
std::string Block(uint32_t size, const std::string& packed) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return b + packed;
}
}  // namespace

TEST(UnpackResource, AcceptsOnlyTheExactDeclaredSize) {
  std::string data = "\x10\0\0\0icon bytes here!";
  std::string packed = plat::ZlibCompress(data);
  uint32_t size = 77;
  auto got = Misc_UnpackResource(Block(static_cast<uint32_t>(data.size()), packed), &size);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data);
  EXPECT_EQ(size, data.size());

  // The declared size must match the unpacked length, so one more and one less both fail.
  for (uint32_t bad : {0u, 1000000u, static_cast<uint32_t>(data.size() + 1),
                       static_cast<uint32_t>(data.size() - 1)}) {
    // Starts from a non-zero value so that the 0 checked below must come from the failed call.
    size = 77;
    EXPECT_FALSE(Misc_UnpackResource(Block(bad, packed), &size).has_value()) << bad;
    EXPECT_EQ(size, 0u);
  }
  // Too short to hold the four-byte size field.
  EXPECT_FALSE(Misc_UnpackResource("\x01\0", &size).has_value());
  EXPECT_FALSE(Misc_UnpackResource(Block(5, "not zlib"), nullptr).has_value());
  std::string big(999999, 'k');
  auto large = Misc_UnpackResource(Block(999999, plat::ZlibCompress(big)));
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->size(), 999999u);
}

TEST(SocketErrorText, EmptyWithoutErrorAndSystemTextWithOne) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int code = -5;
  errno = ECONNRESET;  // left over from an unrelated call: must not count
  EXPECT_EQ(Misc_SocketErrorText(pair[0], &code, true), "");
  EXPECT_EQ(Misc_SocketErrorText(pair[0], &code, false), "");
  // Without an error the code variable keeps the caller's value.
  EXPECT_EQ(code, -5);
  close(pair[0]);
  close(pair[1]);

  // A refused connect leaves its error on the socket.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The bind used port 0, so the system chose the port; this call finds out which one.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  close(listener);  // nothing listens on that port now
  // Non-blocking, so connect returns at once and the refusal is left on the socket for the helper
  // to fetch.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Waits up to two seconds for the connect attempt to finish; the socket turns ready on failure
  // too.
  pollfd p{fd, POLLOUT, 0};
  poll(&p, 1, 2000);
  std::string text = Misc_SocketErrorText(fd, &code, true);
  EXPECT_EQ(code, ECONNREFUSED);
  EXPECT_EQ(text, std::strerror(ECONNREFUSED));
  close(fd);

  code = -5;
  // Reset to -5 above, so EBADF can only come from this call. The flag makes no difference to a
  // bad handle, and the code pointer may be null.
  EXPECT_NE(Misc_SocketErrorText(-1, &code, false), "");  // a bad handle is an error too
  EXPECT_EQ(code, EBADF);
  EXPECT_NE(Misc_SocketErrorText(-1, nullptr, true), "");
}
