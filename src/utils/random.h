// The process-wide pseudo-random generator (not cryptographic): seeded once from the
// clock, shared by every thread under one lock.
#pragma once

#include <cstdint>
#include <string>

namespace nta::utils {

// n lower-case hexadecimal digits.
std::string RandomString(size_t n);
// A uniform draw from [0, n); 0 when n is 0.
uint64_t RandomBelow(uint64_t n);

}  // namespace nta::utils
