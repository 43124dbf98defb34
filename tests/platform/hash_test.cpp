/*
 * Checks the SHA-1, CRC-32 and inflate helpers against known values and against zlib itself.
 * Sample makes repetitive text and Gzip packs it with zlib directly, giving InflateAuto input that
 * the platform code did not produce. The packed data is then unpacked with exact, larger and
 * smaller sizes, and cut or foreign input has to be refused.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "platform/hash.h"
#include "platform/text.h"

namespace {

std::string Hex(const plat::Digest20& d) { return plat::ToHex(d.data(), d.size()); }

TEST(Hash, Sha1KnownVectors) {
  EXPECT_EQ(plat::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(plat::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(plat::Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

  plat::Sha1 h;
  // A million letters in pieces of 1000 bytes. SHA-1 works on 64-byte blocks and 1000 is 15 * 64 +
  // 40, so leftover bytes must carry over between Update calls.
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.Update(chunk.data(), chunk.size());
  EXPECT_EQ(Hex(h.Final()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // Final resets, so the next digest starts afresh.
  h.Update("abc", 3);
  EXPECT_EQ(Hex(h.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(plat::Sha1Of("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Hash, Crc32) {
  EXPECT_EQ(plat::Crc32("123456789", 9), 0xCBF43926u);
  // The third argument is the checksum of the preceding bytes, so a sum built in two steps equals
  // the one-step result.
  EXPECT_EQ(plat::Crc32("56789", 5, plat::Crc32("1234", 4)), 0xCBF43926u);
  EXPECT_EQ(plat::Crc32("", 0), 0u);
}

std::string Sample() {
  std::string s;
  // The numbers repeat after 1000 lines, so the text packs well.
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return s;
}

std::string Gzip(const std::string& src) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers the worst case, so a single deflate call can finish the stream.
  std::string out(deflateBound(&zs, src.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
  zs.avail_in = static_cast<uInt>(src.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Hash, ZlibUncompressNeedsExactSize) {
  const std::string src = Sample();
  const std::string packed = plat::ZlibCompress(src);
  ASSERT_FALSE(packed.empty());
  ASSERT_LT(packed.size(), src.size());
  std::string out = "old";
  ASSERT_TRUE(plat::ZlibUncompress(packed, src.size(), out));
  EXPECT_EQ(out, src);
  EXPECT_FALSE(plat::ZlibUncompress(packed, src.size() - 1, out));
  EXPECT_FALSE(plat::ZlibUncompress(packed, src.size() + 1, out));
  EXPECT_FALSE(plat::ZlibUncompress(packed.substr(0, packed.size() / 2), src.size(), out));
  EXPECT_FALSE(plat::ZlibUncompress("not zlib at all", 5, out));
  EXPECT_TRUE(plat::ZlibUncompress(plat::ZlibCompress(""), 0, out));
  EXPECT_EQ(out, "");
}

TEST(Hash, InflateAutoGzipZlibAndLimit) {
  const std::string src = Sample();
  for (const std::string& packed : {Gzip(src), plat::ZlibCompress(src)}) {
    std::string out;
    ASSERT_TRUE(plat::InflateAuto(packed, src.size(), out));
    EXPECT_EQ(out, src);
    EXPECT_TRUE(plat::InflateAuto(packed, src.size() * 2, out));
    EXPECT_FALSE(plat::InflateAuto(packed, src.size() - 1, out));
    EXPECT_FALSE(plat::InflateAuto(packed, 0, out));
    // Nine bytes are more than the gzip trailer (8) or the zlib checksum (4), so the compressed
    // data itself is cut short.
    EXPECT_FALSE(plat::InflateAuto(packed.substr(0, packed.size() - 9), src.size(), out));
  }
  std::string out;
  EXPECT_FALSE(plat::InflateAuto("d8:intervali1800ee", 1000, out));  // plain bencode
  EXPECT_FALSE(plat::InflateAuto("", 1000, out));
}

}  // namespace
