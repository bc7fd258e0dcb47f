#include "platform/sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace nta::sync {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take `mu` right now.
bool FreeElsewhere(Mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.TryLock()) return false;
           mu.Unlock();
           return true;
         }).get();
}

TEST(MutexLock, HoldsForItsScopeAndAcrossUnlockAndLock) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    MutexLock lock(mu);
    lock.Unlock();  // left unlocked: the end of the scope must not release it again
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(MutexLock, ExcludesTheOtherThreads) {
  struct Counter {
    Mutex mu;
    int n NTA_GUARDED_BY(mu) = 0;
  } c;
  constexpr int kEach = 200000;
  auto add = [&c] {
    for (int i = 0; i < kEach; ++i) {
      MutexLock lock(c.mu);
      ++c.n;
    }
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  MutexLock lock(c.mu);
  EXPECT_EQ(c.n, 2 * kEach);
}

TEST(CondVar, WaitsReturnWithTheMutexHeld) {
  struct State {
    Mutex mu;
    CondVar cv;
    bool ready NTA_GUARDED_BY(mu) = false;
  } s;
  std::thread signaller([&s] {
    std::this_thread::sleep_for(20ms);
    MutexLock lock(s.mu);
    s.ready = true;
    s.cv.SignalAll();
  });
  {
    MutexLock lock(s.mu);
    while (!s.ready) s.cv.Wait(s.mu);
    EXPECT_FALSE(FreeElsewhere(s.mu));
  }
  signaller.join();

  // Nobody signals: the deadline ends the wait, which says so, with the mutex held.
  MutexLock lock(s.mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.cv.WaitUntil(s.mu, start + 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(FreeElsewhere(s.mu));
}

// Two threads hand a turn back and forth, each signalling after it changed the turn
// under the mutex: a signal lost between a waiter's unlock and its sleep leaves one of them
// waiting for good, which the long deadline turns into a failure instead of a hang.
TEST(CondVar, NoSignalIsLostBetweenTheUnlockAndTheSleep) {
  struct State {
    Mutex mu;
    CondVar cv;
    int turn NTA_GUARDED_BY(mu) = 0;
    int missed NTA_GUARDED_BY(mu) = 0;
  } s;
  constexpr int kRounds = 20000;
  auto play = [&s](int me) {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock lock(s.mu);
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (s.turn != me) {
        if (!s.cv.WaitUntil(s.mu, give_up)) {
          ++s.missed;
          return;
        }
      }
      s.turn = 1 - me;
      lock.Unlock();
      s.cv.Signal();  // after the unlock, as the task pool signals
    }
  };
  std::thread a(play, 0), b(play, 1);
  a.join();
  b.join();
  MutexLock lock(s.mu);
  EXPECT_EQ(s.missed, 0);
}

TEST(CondVar, SignalAllWakesEveryWaiterAndSignalWakesOne) {
  struct State {
    Mutex mu;
    CondVar cv;
    int open NTA_GUARDED_BY(mu) = 0;  // waiters that may leave
    int waiting NTA_GUARDED_BY(mu) = 0;
    int left NTA_GUARDED_BY(mu) = 0;
  } s;
  constexpr int kWaiters = 6;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&s] {
      MutexLock lock(s.mu);
      ++s.waiting;
      while (s.open == 0) s.cv.Wait(s.mu);
      --s.open;
      ++s.left;
    });
  }
  auto count = [&s](int State::*field) {
    MutexLock lock(s.mu);
    return s.*field;
  };
  while (count(&State::waiting) < kWaiters) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // all of them asleep, not only counted
  {
    MutexLock lock(s.mu);
    s.open = 1;
  }
  s.cv.Signal();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (count(&State::left) < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(&State::left), 1);
  {
    MutexLock lock(s.mu);
    s.open = kWaiters - 1;
  }
  s.cv.SignalAll();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(count(&State::left), kWaiters);
}

// A deadline of the system clock ends the wait as one of the steady clock does.
TEST(CondVar, ADeadlineOfAnotherClockEndsTheWait) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::system_clock::now() + 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
  EXPECT_FALSE(cv.WaitUntil(mu, std::chrono::system_clock::now() - 1s));  // passed: at once
  EXPECT_FALSE(FreeElsewhere(mu));
}

TEST(SharedMutex, ReadersShareAndAWriterWaitsForThem) {
  struct Shared {
    SharedMutex mu;
    int value NTA_GUARDED_BY(mu) = 1;
  } sh;
  std::promise<void> release_reader;
  std::promise<void> reader_holds;
  std::thread reader([&] {
    ReaderLock lock(sh.mu);
    reader_holds.set_value();
    release_reader.get_future().wait();
  });
  reader_holds.get_future().wait();
  // A second reader gets in while the first holds it.
  auto second = std::async(std::launch::async, [&] {
    ReaderLock lock(sh.mu);
    return sh.value;
  });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), 1);
  // A writer does not, until the reader lets go.
  auto writer = std::async(std::launch::async, [&] {
    WriterLock lock(sh.mu);
    sh.value = 2;
  });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  release_reader.set_value();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  reader.join();
  ReaderLock lock(sh.mu);
  EXPECT_EQ(sh.value, 2);
}

}  // namespace
}  // namespace nta::sync
