/*
 * Draws bounded integers from one lazily seeded generator per thread, so calls need no lock.
 */
#include "platform/random.h"

#include <random>

namespace plat {

namespace {

std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen;
}

}  // namespace

int64_t RandomInt(int64_t n) {
  // A negative n would break the distribution's precondition.
  if (n <= 0) return 0;
  std::uniform_int_distribution<int64_t> dist(0, n);
  return dist(Generator());
}

void SeedRandomForTests(uint64_t seed) { Generator().seed(seed); }

}  // namespace plat
