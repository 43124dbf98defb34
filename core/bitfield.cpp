// Have-bitfields: piece i is bit (i % 8) of byte (i / 8), LSB first; the last byte is spare and
// never touched by these routines.
#include "core/structures.h"

namespace {

// Byte index of a piece, or -1 when it lies outside bytes 0 .. B-1.
int64_t ByteOf(const std::vector<uint8_t>& bits, int64_t piece) {
  if (bits.empty() || piece < 0) return -1;
  int64_t byte = piece / 8;
  int64_t highest = static_cast<int64_t>(bits.size()) - 1;
  return byte < highest ? byte : -1;
}

// Whether a count fits the array exactly: (B-1)*8 <= count <= B*8.
bool CountFits(size_t size, int64_t count) {
  int64_t b = static_cast<int64_t>(size) - 1;
  return (b - 1) * 8 <= count && count <= b * 8;
}

}  // namespace

int Bitfield_Get(const std::vector<uint8_t>& bits, int64_t piece) {
  int64_t byte = ByteOf(bits, piece);
  if (byte < 0) return 0;
  return (bits[byte] >> (piece % 8)) & 1;
}

int Bitfield_Set(std::vector<uint8_t>& bits, int64_t piece, uint8_t value) {
  int64_t byte = ByteOf(bits, piece);
  if (byte < 0) return 0;
  uint8_t mask = static_cast<uint8_t>(1u << (piece % 8));
  if (value)
    bits[byte] |= mask;
  else
    bits[byte] &= static_cast<uint8_t>(~mask);
  return 1;
}

int Bitfield_CountSet(const std::vector<uint8_t>& bits, int64_t count) {
  if (bits.size() < 2 || !CountFits(bits.size(), count)) return 0;
  int n = 0;
  for (int64_t i = 0; i < count; ++i) n += (bits[i / 8] >> (i % 8)) & 1;
  return n;
}

int Bitfield_CountMissing(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& peers,
                          int64_t count) {
  if (ours.empty() || ours.size() != peers.size() || !CountFits(ours.size(), count)) return 0;
  int n = 0;
  for (int64_t i = 0; i < count; ++i) {
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    if ((peers[i / 8] & mask) && !(ours[i / 8] & mask)) ++n;
  }
  return n;
}

size_t Bitfield_Bytes(int64_t pieces) {
  if (pieces < 0) pieces = 0;
  return static_cast<size_t>((pieces + 7) / 8) + 1;
}
