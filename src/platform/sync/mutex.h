// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis
// understands, and the macros that say which lock guards what:
//
//   sync::Mutex mu_;
//   size_t free_ NTA_GUARDED_BY(mu_);
//   void Give() NTA_REQUIRES(mu_);      // the caller holds mu_
//
//   sync::MutexLock lock(mu_);
//   while (free_ == 0) cv_.Wait(mu_);
//
// libstdc++'s std::mutex carries no annotations, so a member said to be guarded by one
// could be read without it and no compiler would know. Under clang with -Wthread-safety
// (the fuzz build sets it, as an error) a guarded member used without its lock, or a
// function that requires a lock called without it, does not compile. Under gcc the
// macros are empty and the types are the standard ones with other names.
//
// Waits are written as loops over Wait (`while (!ready_) cv_.Wait(mu_);`) rather than
// with a predicate: the analysis sees the lock held where the loop reads the state, and
// could not see it inside a lambda called by the library.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "platform/sync/futex_word.h"

#if defined(__clang__)
#define NTA_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define NTA_THREAD_ANNOTATION_(x)
#endif

// On a member: read or written only with `mu` held.
#define NTA_GUARDED_BY(mu) NTA_THREAD_ANNOTATION_(guarded_by(mu))
// On a pointer member: what it points at is read or written only with `mu` held.
#define NTA_PT_GUARDED_BY(mu) NTA_THREAD_ANNOTATION_(pt_guarded_by(mu))
// On a function: its caller holds these locks.
#define NTA_REQUIRES(...) NTA_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// On a function: its caller does not hold these locks (the function takes them).
#define NTA_EXCLUDES(...) NTA_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define NTA_CAPABILITY(name) NTA_THREAD_ANNOTATION_(capability(name))
#define NTA_SCOPED_CAPABILITY NTA_THREAD_ANNOTATION_(scoped_lockable)
#define NTA_ACQUIRE(...) NTA_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define NTA_RELEASE(...) NTA_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define NTA_TRY_ACQUIRE(...) NTA_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define NTA_ACQUIRE_SHARED(...) NTA_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define NTA_RELEASE_SHARED(...) NTA_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define NTA_RELEASE_GENERIC(...) NTA_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))

namespace nta::sync {

class CondVar;

class NTA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() NTA_ACQUIRE() { mu_.lock(); }
  void Unlock() NTA_RELEASE() { mu_.unlock(); }
  bool TryLock() NTA_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from its construction to its end. Unlock() and Lock() let it go for a stretch
// (a task run, a callback) and take it back; the destructor releases it only if held.
class NTA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NTA_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() NTA_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() NTA_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() NTA_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Many readers or one writer.
class NTA_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() NTA_ACQUIRE() { mu_.lock(); }
  void Unlock() NTA_RELEASE() { mu_.unlock(); }
  void LockShared() NTA_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() NTA_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` exclusively for its lifetime.
class NTA_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) NTA_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() NTA_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared for its lifetime.
class NTA_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) NTA_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() NTA_RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Waits release `mu` while they sleep and hold it again when they return; as with any
// condition variable they may return spuriously, so callers loop over their condition.
//
// Built on a futex of its own rather than on std::condition_variable: a thread woken from
// a pthread condition variable takes its mutex back marked as contended, so its next
// unlock makes a futex call that wakes nobody, one more system call per wait (per task a
// pool's thread is woken for). Here the woken thread takes the mutex the ordinary way, and
// a signal with nobody waiting makes no system call.
//
// A waiter reads the sequence while it holds `mu` and sleeps only while it is unchanged;
// a signaller changes the waiters' condition under `mu` and then moves the sequence, so a
// signal given between the waiter's unlock and its sleep ends the sleep at once. Signal
// wakes the longest sleeper (the kernel wakes a futex's sleepers of one priority in the
// order they slept); every thread that read the sequence before it moved returns.
class CondVar {
 public:
  void Wait(Mutex& mu) NTA_REQUIRES(mu) { Sleep(mu, nullptr); }
  // False once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) NTA_REQUIRES(mu) {
    std::chrono::steady_clock::time_point until;
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
      until = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline);
    } else {
      // Another clock's deadline is taken as the time left to it on the steady clock.
      until = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - Clock::now());
    }
    if (until <= std::chrono::steady_clock::now()) return false;
    const auto since_epoch = until.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    return Sleep(mu, &ts);
  }
  void Signal() { Wake(1); }
  void SignalAll() { Wake(INT_MAX); }

 private:
  bool Sleep(Mutex& mu, const timespec* deadline) NTA_REQUIRES(mu) {
    // Counted before the sequence is read: a signaller that finds nobody counted moved
    // the sequence before it was read, so a wait that began after it does not sleep.
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = seq_.load(std::memory_order_seq_cst);
    mu.Unlock();
    bool in_time = true;
    // Until the sequence moves: the call also returns on a signal to the thread (EINTR).
    while (seq_.load(std::memory_order_acquire) == seen) {
      if (!WaitWord(seq_, seen, deadline)) {
        in_time = false;
        break;
      }
    }
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    mu.Lock();
    return in_time;
  }
  void Wake(int count) {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0) WakeWord(seq_, count);
  }

  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace nta::sync
