/*
 * Checks that seeding with the same number replays the same sequence, with each seeding done right
 * before the draws it governs.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/random.h"

TEST(RandomSeed, SameSeedGivesTheSameSequence) {
  auto draw = [] {
    std::vector<int64_t> v;
    for (int i = 0; i < 16; ++i) v.push_back(plat::RandomInt(1000000));
    return v;
  };
  plat::SeedRandomForTests(42);
  std::vector<int64_t> a = draw();
  plat::SeedRandomForTests(42);
  EXPECT_EQ(draw(), a);
  for (int64_t x : a) EXPECT_LE(x, 1000000);
}
