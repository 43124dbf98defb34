// SHA-1 (OpenSSL EVP), CRC-32 and inflate (zlib).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

using Digest20 = std::array<uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Reset();
  void Update(const void* data, size_t n);
  Digest20 Final();  // also resets

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest20 Sha1Of(const void* data, size_t n);
std::string Sha1Hex(std::string_view data);  // 40 lower-case digits

uint32_t Crc32(const void* data, size_t n, uint32_t crc = 0);

// zlib uncompress into exactly `expected` bytes; false when the size differs or data is bad.
bool ZlibUncompress(std::string_view src, size_t expected, std::string& out);
std::string ZlibCompress(std::string_view src);
// Inflate a gzip or zlib stream (header detected); false when it is neither or grows past maxOut.
bool InflateAuto(std::string_view src, size_t maxOut, std::string& out);

}  // namespace plat
