#include "platform/task/core_tokens.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/task/elastic_pool.h"

namespace nta::task {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Soon(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The count follows the affinity mask, which the test sets on a thread of its own: one
// CPU, then two when the machine has them.
TEST(CoreTokens, DefaultsToTheCpusOfTheAffinityMask) {
  EXPECT_EQ(CoreTokens(3).count(), 3u);
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  ASSERT_FALSE(cpus.empty());
  for (size_t want : {size_t{1}, size_t{2}}) {
    if (want > cpus.size()) continue;
    SCOPED_TRACE(want);
    size_t usable = 0, tokens = 0;
    bool pinned = false;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < want; ++i) CPU_SET(cpus[i], &set);
      pinned = sched_setaffinity(0, sizeof(set), &set) == 0;
      usable = UsableCpus();
      tokens = CoreTokens().count();
    }).join();  // the mask ends with the thread
    ASSERT_TRUE(pinned);
    EXPECT_EQ(usable, want);
    EXPECT_EQ(tokens, want);
  }
}

TEST(CoreTokens, NoMoreSectionsRunAtOnceThanTokens) {
  CoreTokens tokens(3);
  ElasticPool pool({.max_threads = 32});
  std::atomic<int> running{0}, widest{0}, sections{0}, failures{0};
  constexpr int kTasks = 24, kRounds = 40;
  for (int t = 0; t < kTasks; ++t) {
    ASSERT_TRUE(pool.Post([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto token = tokens.Acquire(Context::Background());
        if (!token) {
          ++failures;
          continue;
        }
        int now = ++running;
        int seen = widest.load();
        while (now > seen && !widest.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100us);
        --running;
        ++sections;
      }
    }));
  }
  pool.Stop();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(sections, kTasks * kRounds);
  EXPECT_LE(widest, 3);
  EXPECT_GE(widest, 2);  // the tokens were shared, not serialised
  EXPECT_EQ(tokens.InUse(), 0u);
  EXPECT_EQ(tokens.Waiting(), 0u);
}

TEST(CoreTokens, AWaiterGivesUpWhenItsContextEnds) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const Error* want;
  };
  for (const Case& c : {Case{"cancelled", true, &ErrCanceled}, Case{"deadline", false, &ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    CoreTokens tokens(1);
    auto held = tokens.Acquire(Context::Background());
    ASSERT_TRUE(held);
    Context ctx = c.cancel ? Context::Background().WithCancel() : Context::Background().WithTimeout(80ms);
    Result<CoreTokens::Token> got = std::unexpected(Error("not run"));
    auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { got = tokens.Acquire(ctx); });
    ASSERT_TRUE(Soon([&] { return tokens.Waiting() == 1; }));
    if (c.cancel) ctx.Cancel();
    waiter.join();
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().what();
    EXPECT_LT(waited, 5s);
    // The waiter left the queue: the held token, released, is free again.
    EXPECT_EQ(tokens.Waiting(), 0u);
    held->Release();
    EXPECT_EQ(tokens.InUse(), 0u);
    EXPECT_TRUE(tokens.TryAcquire().has_value());
  }
}

TEST(CoreTokens, AContextDoneOnEntryGetsNoToken) {
  CoreTokens tokens(2);
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto got = tokens.Acquire(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_EQ(tokens.InUse(), 0u);
}

// Another thread's TryAcquire (this one's would nest).
bool Newcomer(CoreTokens& tokens) {
  bool got = false;
  std::thread([&] { got = tokens.TryAcquire().has_value(); }).join();
  return got;
}

// Once the longest waiter has waited the hand-off time (here at once), a freed token is
// handed to it: a newcomer does not jump the queue, neither while the token is held nor
// at the moment it is released, and the waiters are served in arrival order.
TEST(CoreTokens, APassedOverWaiterIsHandedTheTokenInArrivalOrder) {
  CoreTokens tokens(1, std::chrono::nanoseconds(0));
  auto held = tokens.Acquire(Context::Background());
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto t = tokens.Acquire(Context::Background());
      ASSERT_TRUE(t);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(Soon([&] { return tokens.Waiting() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_FALSE(Newcomer(tokens));
  held->Release();
  EXPECT_FALSE(Newcomer(tokens) && tokens.Waiting() > 0);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(tokens.InUse(), 0u);
}

// Before the hand-off time, a freed token goes to a running thread that asks: it goes on
// without a sleep. The waiter, woken to try, finds it taken, keeps its place and gets the
// token the running thread gives back.
TEST(CoreTokens, AFreedTokenGoesToARunningThreadBeforeASleepingWaiter) {
  CoreTokens tokens(1, std::chrono::hours(1));
  std::atomic<bool> held{false}, waiter_got{false}, retaken{false};
  std::atomic<bool> waiter_queued{false};
  std::thread waiter;
  // The running thread: holds the token, releases it while the waiter sleeps, and asks
  // again at once.
  std::thread([&] {
    auto token = tokens.Acquire(Context::Background());
    held = token.has_value();
    waiter = std::thread([&] {
      auto t = tokens.Acquire(Context::Background().WithTimeout(10s));
      waiter_got = t.has_value();
    });
    waiter_queued = Soon([&] { return tokens.Waiting() == 1; });
    token->Release();
    auto again = tokens.TryAcquire();  // no sleep in between
    retaken = again.has_value();
    if (again) again->Release();
  }).join();
  waiter.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(waiter_queued);
  EXPECT_TRUE(retaken) << "the running thread was made to wait behind the sleeping one";
  EXPECT_TRUE(waiter_got) << "the waiter got the token given back after";
  EXPECT_EQ(tokens.Waiting(), 0u);
  EXPECT_EQ(tokens.InUse(), 0u);
}

TEST(CoreTokens, AHolderAcquiresNestedTokensWithoutWaiting) {
  CoreTokens tokens(1);
  auto outer = tokens.Acquire(Context::Background());
  ASSERT_TRUE(outer);
  {
    auto inner = tokens.Acquire(Context::Background().WithTimeout(1s));
    ASSERT_TRUE(inner);  // would deadlock (and here time out) without nesting
    EXPECT_EQ(tokens.InUse(), 1u);
  }
  // The inner release did not free the outer token.
  std::atomic<bool> other{true};
  std::thread([&] { other = tokens.TryAcquire().has_value(); }).join();
  EXPECT_FALSE(other);
  outer->Release();
  EXPECT_EQ(tokens.InUse(), 0u);
  std::thread([&] { other = tokens.TryAcquire().has_value(); }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace nta::task
