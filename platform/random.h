#pragma once

#include <cstdint>

namespace plat {

// Uniform integer from 0 to n inclusive; thread-safe.
int64_t RandomInt(int64_t n);
// Makes the calling thread's sequence repeatable (fuzzers, tests).
void SeedRandomForTests(uint64_t seed);

}  // namespace plat
