// A thread sleeping on a 32-bit word of its own until another one changes the word and
// wakes it: a hand-off that neither spins nor yields before the sleep (libstdc++'s
// atomic waits and semaphores do both) and takes no lock back on waking (a condition
// variable's waiter does, marked contended, so that letting it go costs a wake-up call).
//
//   waiter: while (word.load(std::memory_order_acquire) == 0) WaitWord(word, 0, deadline);
//   waker:  word.store(1, std::memory_order_release); WakeWord(word);
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace nta::sync {

// Sleeps while `word` holds `seen`, until `deadline` (an absolute CLOCK_MONOTONIC time,
// std::chrono::steady_clock's clock; null: no limit). It may also return early (a signal,
// a spurious wake-up): the caller looks at the word again. False once the deadline passed.
inline bool WaitWord(std::atomic<uint32_t>& word, uint32_t seen, const timespec* deadline) {
  const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen, deadline,
                            nullptr, FUTEX_BITSET_MATCH_ANY);
  return rc == 0 || errno != ETIMEDOUT;
}

inline bool WaitWord(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::steady_clock::time_point deadline) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  if (ns < 0) ns = 0;
  const timespec abs{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return WaitWord(word, seen, &abs);
}

// Wakes up to `count` threads sleeping on `word`, the longest sleepers first.
inline void WakeWord(std::atomic<uint32_t>& word, int count = 1) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace nta::sync
