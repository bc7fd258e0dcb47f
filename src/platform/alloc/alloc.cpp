#include "platform/alloc/alloc.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

// Present only when a sanitizer's runtime is linked in: its allocator is malloc then.
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));
extern "C" void __msan_init() __attribute__((weak));

namespace nta::alloc {

namespace {

bool SanitizerAllocator() { return &__asan_init || &__tsan_init || &__msan_init; }

// Whether the operator chose this setting: the old environment variable or the tunable.
bool OperatorSet(const char* variable, const char* tunable) {
  if (std::getenv(variable)) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables && std::strstr(tunables, tunable);
}

int Clamp(size_t bytes) { return static_cast<int>(std::min<size_t>(bytes, INT_MAX)); }

}  // namespace

Applied Configure(const Settings& settings) {
  Applied applied;
  if (SanitizerAllocator()) return applied;
  applied.glibc = true;
  if (!OperatorSet("MALLOC_ARENA_MAX", "glibc.malloc.arena_max"))
    applied.arenas = ::mallopt(M_ARENA_MAX, std::max(1, settings.arenas)) == 1;
  // Setting either threshold turns glibc's dynamic rule off for both.
  const bool map = !OperatorSet("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold") &&
                   ::mallopt(M_MMAP_THRESHOLD, Clamp(settings.map_from)) == 1;
  const bool trim = !OperatorSet("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold") &&
                    ::mallopt(M_TRIM_THRESHOLD, Clamp(settings.trim_from)) == 1;
  applied.thresholds = map && trim;
  return applied;
}

void GiveBack() {
  if (!SanitizerAllocator()) ::malloc_trim(0);
}

}  // namespace nta::alloc
