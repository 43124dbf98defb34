#include "platform/random.h"

#include <random>

namespace plat {

int64_t RandomInt(int64_t n) {
  if (n <= 0) return 0;
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::uniform_int_distribution<int64_t> dist(0, n);
  return dist(gen);
}

}  // namespace plat
