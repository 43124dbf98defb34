#pragma once

#include <cstdint>

namespace plat {

// Uniform integer from 0 to n inclusive; thread-safe.
int64_t RandomInt(int64_t n);

}  // namespace plat
