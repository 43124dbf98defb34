/*
 * Computes SHA-1 digests through OpenSSL, and CRC-32, compression and bounded decompression
 * through zlib. Sha1 takes data in pieces and is ready for a new message after each Final, while
 * Sha1Of handles one block without an object. Both decompression functions run the same loop,
 * which limits the output as it grows and hands it over only on success.
 */
#include "platform/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace plat {

// Defined here so that users of the header need no OpenSSL headers.
struct Sha1::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// One context serves the object's whole life; Reset prepares it for the first Update.
Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  Reset();
}

// Must stand after the definition of Impl, because unique_ptr cannot delete an incomplete type.
Sha1::~Sha1() { EVP_MD_CTX_free(impl_->ctx); }

void Sha1::Reset() { EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr); }

void Sha1::Update(const void* data, size_t n) {
  if (n) EVP_DigestUpdate(impl_->ctx, data, n);
}

Digest20 Sha1::Final() {
  Digest20 d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  // OpenSSL accepts no more data after finalising until the context is initialised again.
  Reset();
  return d;
}

Digest20 Sha1Of(const void* data, size_t n) {
  Digest20 d{};
  unsigned int len = 0;
  EVP_Digest(data, n, d.data(), &len, EVP_sha1(), nullptr);
  return d;
}

std::string Sha1Hex(std::string_view data) {
  Digest20 d = Sha1Of(data.data(), data.size());
  return ToHex(d.data(), d.size());
}

// Passing an earlier result as crc continues it: the CRC of A, given with B, yields the CRC of A
// followed by B.
uint32_t Crc32(const void* data, size_t n, uint32_t crc) {
  return static_cast<uint32_t>(
      crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
}

namespace {

// Inflates src with the given window bits, failing once the output would pass maxOut.
// With exact set, the stream must also produce exactly maxOut bytes.
bool InflateBounded(std::string_view src, int windowBits, size_t maxOut, bool exact,
                    std::string& out) {
  out.clear();
  z_stream zs;
  // Null allocator fields make zlib use its own defaults.
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, windowBits) != Z_OK) return false;
  std::string result;
  char buf[65536];
  const auto* next = reinterpret_cast<const Bytef*>(src.data());
  size_t left = src.size();
  bool ok = false;
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      // zlib's input counter is narrower than size_t on 64-bit systems, so large input goes in by
      // pieces of at most 1 GiB.
      uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = chunk;
      next += chunk;
      left -= chunk;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // Subtracting cannot overflow, as the result never exceeds maxOut. With a limit of 100000 and
    // 65536 bytes stored, a piece above 34464 fails.
    if (got > maxOut - result.size()) break;
    result.append(buf, got);
    if (rc == Z_STREAM_END) {
      // Input left after the end of the stream is ignored.
      ok = !exact || result.size() == maxOut;
      break;
    }
    // Z_BUF_ERROR without output means no progress is possible, as with truncated input; going on
    // would loop for ever.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) break;
    if (rc == Z_OK && got == 0 && zs.avail_in == 0 && left == 0) break;  // cut short
  }
  inflateEnd(&zs);
  if (ok) out = std::move(result);
  return ok;
}

}  // namespace

bool ZlibUncompress(std::string_view src, size_t expected, std::string& out) {
  return InflateBounded(src, 15, expected, true, out);
}

// compressBound gives the worst case, and compress2 then lowers bound to the real length. Even
// empty input compresses to some bytes, so an empty result means failure.
std::string ZlibCompress(std::string_view src) {
  uLongf bound = compressBound(static_cast<uLong>(src.size()));
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                reinterpret_cast<const Bytef*>(src.data()), static_cast<uLong>(src.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    return std::string();
  }
  out.resize(bound);
  return out;
}

bool InflateAuto(std::string_view src, size_t maxOut, std::string& out) {
  // 15 + 32: zlib or gzip header, detected by zlib.
  return InflateBounded(src, 15 + 32, maxOut, false, out);
}

}  // namespace plat
