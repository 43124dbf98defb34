/*
 * Stateless helpers for text, numbers, sockets, files and embedded resources, called from several
 * threads. Most take their input as arguments and hand back the result, reporting failure through
 * a 0, an empty text or an empty optional rather than an exception of their own. The log helpers
 * are the exception: they read SecondsClock for the timestamp and append to the GUI's log list.
 * Unpacking a resource and walking its records belong together, since the records are views into
 * the unpacked buffer.
 */
#include "core/misc.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/globals.h"
#include "platform/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/ui/ui.h"

int Misc_TryLockMutexTimeout(plat::Mutex& m, uint16_t ms) {
  // A limit of 100 gives 100 / 16 + 1 = 7 attempts, and a limit of 0 still gives one.
  return plat::TryLockRepeated(m, ms / 16 + 1, 16) ? 1 : 0;
}

std::string Misc_TrimZeros(std::string_view text) {
  std::string s(text);
  size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  size_t end = s.size();
  while (end > dot + 1 && s[end - 1] == '0') --end;
  // "5.00" shrinks to "5." and then loses the point too, while "100" has returned above with its
  // zeros intact.
  if (end == dot + 1) end = dot;
  s.resize(end);
  return s;
}

namespace {

using plat::Decimal;

// value / 1024 with `decimals` places, rounded half away from zero, "." as separator. The
// callers keep value below 1,024,000, so the scaled figure always fits.
std::string FixedOver1024(int64_t value, int decimals) {
  int64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // 512 is half the divisor, so it rounds: 1075 with 2 decimals gives (107500 + 512) / 1024 = 105.
  int64_t scaled = (value * scale + 512) / 1024;
  std::string frac = Decimal(scaled % scale);
  // The remainder loses its leading zeros as a number: 105 % 100 is 5, which must become "05" to
  // give "1.05" and not "1.5".
  frac.insert(0, static_cast<size_t>(decimals) - frac.size(), '0');
  return Decimal(scaled / scale) + "." + frac;
}

}  // namespace

std::string Misc_FormatSize(int64_t value, int decimals) {
  static const char* const kUnits[] = {" Кб", " Мб", " Гб", " Тб"};
  if (value < 0) return "∞";
  if (value <= 999) return Decimal(value) + " б";
  // At least one decimal is required, or the padding count in FixedOver1024 would wrap below zero.
  if (decimals < 1) decimals = 1;
  if (decimals > 3) decimals = 3;
  for (const char* unit : kUnits) {
    int64_t q = value / 1024;
    // The unit changes at 1000, not 1024, which keeps the whole part to three digits before
    // rounding. 1,024,000 bytes is 1000 Кб, so it goes round again as 1000 and comes out as "0.98
    // Мб" with 2 decimals.
    if (q < 1000) return Misc_TrimZeros(FixedOver1024(value, decimals)) + unit;
    value = q;
  }
  return "";
}

namespace {

template <typename T>
int64_t PushAndSum(std::list<T>& samples, T value, int n) {
  // Keeping at least the sample just pushed means the division below never sees an empty list.
  if (n < 1) n = 1;
  samples.push_front(value);
  while (samples.size() > static_cast<size_t>(n)) samples.pop_back();
  // Summed in 64 bits so that large 32-bit samples cannot overflow. Pushing 33 onto {20, 10} with
  // n = 2 leaves {33, 20} and returns 26.
  int64_t sum = 0;
  for (T s : samples) sum += s;
  return sum / static_cast<int64_t>(samples.size());
}

}  // namespace

int32_t Misc_AverageLong(std::list<int32_t>& samples, int32_t value, int n) {
  return static_cast<int32_t>(PushAndSum(samples, value, n));
}

uint16_t Misc_AverageWord(std::list<uint16_t>& samples, uint16_t value, int n) {
  return static_cast<uint16_t>(PushAndSum(samples, value, n));
}

uint32_t Misc_IpToLong(std::string_view text) {
  std::string_view fields[4];
  size_t start = 0;
  // After the last field, start lies one past the end and stops the loop; fields that were not
  // found stay empty and count as 0.
  for (int i = 0; i < 4 && start <= text.size(); ++i) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    fields[i] = text.substr(start, dot - start);
    start = dot + 1;
  }
  uint32_t result = 0;
  for (int f = 3; f >= 0; --f) {
    uint32_t v = 0;  // leading digits; anything else counts as 0
    for (char c : fields[f]) {
      if (c < '0' || c > '9') break;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    result += v;
    if (f != 0) result *= 256;
  }
  return result;
}

uint8_t Misc_ReverseBits(uint8_t b) {
  uint8_t r = 0;
  // Bit i moves to bit 7 - i, so 0x06 becomes 0x60.
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
  return r;
}

// These swap whatever the host's byte order is; 0x1234 becomes 0x3412.
int16_t Misc_SwapWord(uint16_t v) { return static_cast<int16_t>(__builtin_bswap16(v)); }
int32_t Misc_SwapLong(uint32_t v) { return static_cast<int32_t>(__builtin_bswap32(v)); }
uint64_t Misc_SwapQuad(uint64_t v) { return __builtin_bswap64(v); }

int Misc_IsDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  return 1;
}

int Misc_IsHex(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return 0;
  }
  return 1;
}

std::string Misc_SocketErrorText(int fd, int* codeOut, bool probe) {
  // Only the socket's own error counts: errno left over from an earlier call says nothing.
  int err = 0;
  if (probe) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0) err = errno;
  }
  // Reading SO_ERROR also clears it in the socket, so a second call may find no error. A failed
  // probe skips this step and leaves it pending.
  if (err == 0) {
    int soError = 0;
    socklen_t len = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
      err = errno;
    else
      err = soError;
  }
  if (err == 0) return "";
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form: may return a static text
  if (codeOut) *codeOut = err;
  return text ? std::string(text) : std::string("Error ") + Decimal(err);
}

std::string Misc_LogTimestamp() {
  return plat::FormatDate(" [%dd/%mm/%yyyy  %hh:%ii:%ss] —  ", SecondsClock.load());
}

void Misc_Log(const std::string& text, int image) { ui::LogAppend(Misc_LogTimestamp() + text, image); }

int Misc_PreallocateFile(const std::string& path, int64_t size) {
  plat::File f;
  // The file is replaced before the size is looked at, so a size below 1 still leaves an empty
  // file and counts as success.
  if (!f.Open(path, plat::File::CreateTruncate)) return 0;
  if (size < 1) return 1;
  // Extending the file reads as zeros on every file system we write to (FAT included), without
  // pushing the bytes through the Network thread.
  if (!f.Truncate(size)) return 0;
  return f.Size() == size ? 1 : 0;
}

int Misc_CreateFileFolders(const std::string& path) {
  if (path.empty()) return 1;
  size_t last = path.rfind('/');
  if (last == std::string::npos) return 1;
  std::string folder = path.substr(0, last + 1);
  if (plat::IsFolder(folder)) return 1;
  std::string built = path[0] == '/' ? "/" : "";
  size_t start = 0;
  // Builds the path one folder at a time, since a parent must exist before its child. For
  // "a//b/c.txt" it makes "a/" and "a/b/", skipping the empty field; the file name after the last
  // slash is never touched.
  while (start < last) {
    size_t slash = path.find('/', start);
    std::string_view field(path.data() + start, slash - start);
    start = slash + 1;
    if (field.empty()) continue;
    built.append(field).push_back('/');
    if (plat::IsFolder(built)) continue;
    // Another thread may have made it in between; only a folder that is still missing fails.
    if (!plat::CreateFolder(built) && !plat::IsFolder(built)) return 0;
  }
  return 1;
}

std::optional<std::string> Misc_UnpackResource(std::string_view block, uint32_t* sizeOut) {
  if (sizeOut) *sizeOut = 0;
  if (block.size() < 4) return std::nullopt;
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(block[i]);
  // The stated size is bounded before it reaches the decompressor, and the result must match it
  // exactly.
  if (u < 1 || u > 999999) return std::nullopt;
  std::string out;
  if (!plat::ZlibUncompress(block.substr(4), u, out) || out.size() != u) return std::nullopt;
  if (sizeOut) *sizeOut = u;
  return out;
}

std::string_view Misc_NextStoreRecord(std::string_view& rest) {
  if (rest.size() < 4) return {};
  uint32_t len = 0;
  for (int b = 0; b < 4; ++b) len |= uint32_t(uint8_t(rest[b])) << (8 * b);
  // Comparing against the remainder avoids adding 4 to an untrusted 32-bit length, which could
  // wrap. On this return `rest` is left as it was.
  if (len > rest.size() - 4) return {};
  // The view points into the caller's buffer, which must outlive it. A record of length 0 also
  // looks empty, but it is taken off `rest`.
  std::string_view record = rest.substr(4, len);
  rest.remove_prefix(4 + len);
  return record;
}
