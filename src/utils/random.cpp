/*
 * Draws hex strings and bounded integers from one Mersenne Twister, used only with the mutex held.
 */
#include "utils/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace nta::utils {

namespace {
std::mutex& GeneratorMutex() {
  static std::mutex mu;
  return mu;
}
std::mt19937_64& Generator() {
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return gen;
}
}  // namespace

std::string RandomString(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n);
  std::lock_guard lock(GeneratorMutex());
  auto& gen = Generator();
  while (out.size() < n) {
    uint64_t v = gen();
    // Each draw gives 16 digits, lowest four bits first: n = 20 takes two draws and drops 12
    // digits.
    for (int i = 0; i < 16 && out.size() < n; ++i, v >>= 4) out += kHex[v & 15];
  }
  return out;
}

uint64_t RandomBelow(uint64_t n) {
  if (n == 0) return 0;
  // Both ends are included, hence n - 1, which would wrap for zero.
  std::uniform_int_distribution<uint64_t> pick(0, n - 1);
  std::lock_guard lock(GeneratorMutex());
  return pick(Generator());
}

}  // namespace nta::utils
