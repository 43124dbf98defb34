/*
 * Pins down the piece bitfield helpers: sizing an array, setting and reading single bits, and
 * counting. An array holds the piece bits rounded up to whole bytes plus one spare byte, so the
 * usable range follows from its length. An index or count outside that range gives 0 and leaves
 * the array unchanged.
 */
#include <gtest/gtest.h>

#include "core/structures.h"

// Nine pieces need two bytes plus the spare, so indexes 0..15 are accepted and 16 is the first one
// refused.
TEST(Bitfield, NinePiecesUseThreeBytesAndStopBeforeTheSpareByte) {
  std::vector<uint8_t> bits(Bitfield_Bytes(9), 0);
  ASSERT_EQ(bits.size(), 3u);
  EXPECT_EQ(Bitfield_Set(bits, 8, 1), 1);
  EXPECT_EQ(bits[1], 0x01);
  EXPECT_EQ(Bitfield_Set(bits, 15, 1), 1);  // still inside byte 1
  EXPECT_EQ(Bitfield_Set(bits, 16, 1), 0);  // the spare byte is never used
  EXPECT_EQ(Bitfield_Set(bits, -1, 1), 0);
  EXPECT_EQ(Bitfield_Get(bits, 16), 0);
  EXPECT_EQ(Bitfield_Get(bits, -8), 0);
  EXPECT_EQ(bits[2], 0);
  EXPECT_EQ(Bitfield_Get(bits, 8), 1);
  EXPECT_EQ(Bitfield_Get(bits, 7), 0);
  // count 9 looks at bits 0..8 only, so piece 15 is not counted
  EXPECT_EQ(Bitfield_CountSet(bits, 9), 1);
  EXPECT_EQ(Bitfield_CountSet(bits, 16), 2);
}

TEST(Bitfield, LeastSignificantBitFirst) {
  std::vector<uint8_t> bits(2, 0);
  Bitfield_Set(bits, 0, 1);
  Bitfield_Set(bits, 3, 7);  // any non-zero value sets
  EXPECT_EQ(bits[0], 0x09);
  Bitfield_Set(bits, 0, 0);
  EXPECT_EQ(bits[0], 0x08);
}

// The result tells whether the index was accepted, not whether the bit changed.
TEST(Bitfield, SettingTwiceOrClearingAClearBitChangesNothing) {
  std::vector<uint8_t> bits(Bitfield_Bytes(9), 0);
  EXPECT_EQ(Bitfield_Set(bits, 4, 1), 1);
  EXPECT_EQ(Bitfield_Set(bits, 4, 1), 1);
  EXPECT_EQ(Bitfield_CountSet(bits, 9), 1);
  EXPECT_EQ(Bitfield_Set(bits, 5, 0), 1);
  EXPECT_EQ(Bitfield_CountSet(bits, 9), 1);
}

TEST(Bitfield, EmptyArraysAreRefused) {
  std::vector<uint8_t> none;
  EXPECT_EQ(Bitfield_Get(none, 0), 0);
  EXPECT_EQ(Bitfield_Set(none, 0, 1), 0);
  EXPECT_EQ(Bitfield_CountSet(none, 0), 0);
  EXPECT_EQ(Bitfield_CountMissing(none, none, 0), 0);
  std::vector<uint8_t> spareOnly(1, 0);  // zero pieces
  EXPECT_EQ(Bitfield_Set(spareOnly, 0, 1), 0);
  EXPECT_EQ(Bitfield_Bytes(0), 1u);
  EXPECT_EQ(Bitfield_Bytes(8), 2u);
  EXPECT_EQ(Bitfield_Bytes(1), 2u);
}

// The count must round up to exactly B bytes: 7 needs one and 17 needs three, so both give 0 here.
TEST(Bitfield, CountSetNeedsACountThatFitsTheArray) {
  std::vector<uint8_t> bits = {0xFF, 0xFF, 0xFF};  // B = 2: counts 8..16 fit
  struct Case {
    int64_t count;
    int expected;
  } cases[] = {{7, 0}, {8, 8}, {9, 9}, {16, 16}, {17, 0}, {20, 0}, {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(Bitfield_CountSet(bits, c.count), c.expected) << c.count;
}

TEST(Bitfield, CountMissingCountsWhatThePeerHasAndWeLack) {
  std::vector<uint8_t> ours = {0b00000101, 0b1, 0};
  std::vector<uint8_t> peer = {0b00001111, 0b1, 0};
  // The peer's 0b1111 against our 0b101 leaves bits 1 and 3; both sides have piece 8.
  EXPECT_EQ(Bitfield_CountMissing(ours, peer, 9), 2);
  EXPECT_EQ(Bitfield_CountMissing(ours, peer, 20), 0);
  // Nine pieces need three bytes on both sides, so a two-byte peer array gives 0.
  std::vector<uint8_t> shortPeer = {0xFF, 0xFF};
  EXPECT_EQ(Bitfield_CountMissing(ours, shortPeer, 9), 0);
  // stops after count bits: bit 3 of the peer is beyond count 3
  std::vector<uint8_t> o1 = {0, 0}, p1 = {0b1000, 0};
  EXPECT_EQ(Bitfield_CountMissing(o1, p1, 3), 0);
  EXPECT_EQ(Bitfield_CountMissing(o1, p1, 4), 1);
}
