#include "platform/task/core_tokens.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/task/elastic_pool.h"
#include "platform/task/testing/soon.h"

namespace nta::task {
namespace {

using namespace std::chrono_literals;

using testing::Soon;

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

// A queued start of Admit and a sleeping thread wait in one arrival order. Each freed token
// is granted to the next in line, a start being run by the thread that freed it; the task
// of a start takes its granted token up on its own thread without asking again, and
// newcomers do not pass the queue.
TEST(CoreTokens, AdmittedStartsAreGrantedTokensInArrivalOrderWithTheSleepingThreads) {
  CoreTokens tokens(1, std::chrono::nanoseconds(0));
  auto held = tokens.Acquire(Context::Background());
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<CoreTokens::Grant> grants;
  auto start = [&](std::string name) {
    return [&, name](CoreTokens::Grant grant) {
      std::lock_guard lock(mu);
      order.push_back(name + (grant.granted() ? "" : " (no token)"));
      grants.push_back(std::move(grant));
    };
  };
  EXPECT_FALSE(tokens.Admit(Context::Background(), start("start 1")));
  std::thread sleeper([&] {
    auto t = tokens.Acquire(Context::Background());
    ASSERT_TRUE(t);
    {
      std::lock_guard lock(mu);
      order.push_back("thread");
    }
    EXPECT_FALSE(Newcomer(tokens));
  });
  ASSERT_TRUE(Soon([&] { return tokens.Waiting() == 2; }));
  EXPECT_FALSE(tokens.Admit(Context::Background(), start("start 2")));
  EXPECT_EQ(tokens.Waiting(), 3u);
  EXPECT_TRUE(order.empty());

  held->Release();  // to start 1, run here
  ASSERT_EQ(order, (std::vector<std::string>{"start 1"}));
  EXPECT_FALSE(Newcomer(tokens));
  EXPECT_EQ(tokens.InUse(), 1u);
  // Its task, on a thread of its own, takes the grant up (no wait), computes, and lets go:
  // the sleeping thread is next, then start 2.
  std::thread([&] {
    CoreTokens::Held task(std::move(grants[0]));
    auto t = tokens.Acquire(Context::Background().WithTimeout(1s));
    ASSERT_TRUE(t);
    EXPECT_EQ(tokens.InUse(), 1u);
    EXPECT_EQ(tokens.Waiting(), 2u);  // taken up, not waited for
  }).join();
  sleeper.join();
  ASSERT_TRUE(Soon([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"start 1", "thread", "start 2"}));
  EXPECT_EQ(tokens.InUse(), 1u);  // start 2's grant, not taken up yet
  grants.clear();                  // dropped untaken: given back
  EXPECT_EQ(tokens.InUse(), 0u);
  EXPECT_EQ(tokens.Waiting(), 0u);
  // With a token free, a start runs at once, on the caller's thread.
  EXPECT_TRUE(tokens.Admit(Context::Background(), start("start 3")));
  EXPECT_EQ(order.back(), "start 3");
  EXPECT_EQ(tokens.InUse(), 1u);
  grants.clear();
  EXPECT_EQ(tokens.InUse(), 0u);
}

// A start whose context ends while it waits is run without a token (to answer as a waiter
// that gave up), at once by Sweep or when it comes first in line; the tokens stay where
// they are.
TEST(CoreTokens, AQueuedStartWhoseContextEndsRunsWithoutAToken) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    bool sweep;   // else found when the held token is released
  };
  for (const Case& c : {Case{"cancelled, swept", true, true}, Case{"deadline, swept", false, true},
                        Case{"cancelled, met in line", true, false}}) {
    SCOPED_TRACE(c.name);
    CoreTokens tokens(1);
    auto held = tokens.Acquire(Context::Background());
    ASSERT_TRUE(held);
    Context ctx = c.cancel ? Context::Background().WithCancel() : Context::Background().WithTimeout(30ms);
    int runs = 0;
    bool granted = true;
    ASSERT_FALSE(tokens.Admit(ctx, [&](CoreTokens::Grant g) {
      ++runs;
      granted = g.granted();
    }));
    if (c.cancel) ctx.Cancel();
    ASSERT_TRUE(Soon([&] { return ctx.Done(); }));
    EXPECT_EQ(runs, 0);
    if (c.sweep) {
      tokens.Sweep();
      EXPECT_EQ(tokens.InUse(), 1u);  // still the test's
      held->Release();
    } else {
      held->Release();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(granted);
    EXPECT_EQ(tokens.Waiting(), 0u);
    EXPECT_EQ(tokens.InUse(), 0u);
  }
  // Done on entry: run at once, without a token.
  CoreTokens tokens(1);
  Context done = Context::Background().WithCancel();
  done.Cancel();
  bool granted = true;
  EXPECT_TRUE(tokens.Admit(done, [&](CoreTokens::Grant g) { granted = g.granted(); }));
  EXPECT_FALSE(granted);
  EXPECT_EQ(tokens.InUse(), 0u);
}

// Whatever becomes of a granted token it is counted once: taken up and released, given
// back before a wait, or never taken up.
TEST(CoreTokens, AGrantedTokenGoesBackExactlyOnce) {
  enum class Use { kTakenUp, kGivenBackBeforeAWait, kHeldUntaken, kNeverHeld };
  for (Use use : {Use::kTakenUp, Use::kGivenBackBeforeAWait, Use::kHeldUntaken, Use::kNeverHeld}) {
    SCOPED_TRACE(static_cast<int>(use));
    CoreTokens tokens(1);
    std::optional<CoreTokens::Grant> grant;
    ASSERT_TRUE(tokens.Admit(Context::Background(), [&](CoreTokens::Grant g) { grant = std::move(g); }));
    ASSERT_TRUE(grant && grant->granted());
    EXPECT_EQ(tokens.InUse(), 1u);
    std::thread([&] {
      if (use == Use::kNeverHeld) {
        grant.reset();
        return;
      }
      CoreTokens::Held task(std::move(*grant));
      if (use == Use::kTakenUp) {
        auto t = tokens.Acquire(Context::Background());
        ASSERT_TRUE(t);
        EXPECT_EQ(tokens.InUse(), 1u);
        // Nested under it, as for any outer token.
        auto inner = tokens.Acquire(Context::Background().WithTimeout(1s));
        ASSERT_TRUE(inner);
        EXPECT_EQ(tokens.InUse(), 1u);
      }
      if (use == Use::kGivenBackBeforeAWait) {
        EXPECT_TRUE(tokens.GiveBackGranted());
        EXPECT_FALSE(tokens.GiveBackGranted());
        EXPECT_EQ(tokens.InUse(), 0u);
        EXPECT_TRUE(Newcomer(tokens));
        // After its wait it asks as anyone does.
        auto t = tokens.Acquire(Context::Background());
        ASSERT_TRUE(t);
        EXPECT_EQ(tokens.InUse(), 1u);
      }
    }).join();
    EXPECT_EQ(tokens.InUse(), 0u);
    EXPECT_TRUE(Newcomer(tokens));
  }
}

// An admitted task that runs on without taking its token up (its checks wait on a peer)
// loses it to the others once kUnusedGrantFor has passed; it then asks as anyone does, and
// the token is not given back twice.
TEST(CoreTokens, AnAdmittedTaskThatDoesNotTakeItsTokenUpLosesIt) {
  CoreTokens tokens(1);
  std::optional<CoreTokens::Grant> grant;
  ASSERT_TRUE(tokens.Admit(Context::Background(), [&](CoreTokens::Grant g) { grant = std::move(g); }));
  // Not yet running (waiting for a CPU holds nobody up): however long that takes, the
  // grant stays.
  std::this_thread::sleep_for(CoreTokens::kUnusedGrantFor * 3);
  EXPECT_FALSE(Newcomer(tokens));
  std::atomic<bool> ran_long{false}, lost{false};
  std::optional<bool> got_later;
  std::thread task([&] {
    CoreTokens::Held held(std::move(*grant));
    std::this_thread::sleep_for(CoreTokens::kUnusedGrantFor * 3);  // a check waiting on a peer
    ran_long = true;
    ASSERT_TRUE(Soon([&] { return lost.load(); }));
    auto t = tokens.Acquire(Context::Background().WithTimeout(5s));
    got_later = t.has_value();
    EXPECT_EQ(tokens.InUse(), 1u);
  });
  ASSERT_TRUE(Soon([&] { return ran_long.load(); }));
  EXPECT_TRUE(Newcomer(tokens));  // the token went back; the newcomer took it and let go
  lost = true;
  task.join();
  EXPECT_EQ(got_later, std::optional<bool>(true));
  EXPECT_EQ(tokens.InUse(), 0u);
  EXPECT_EQ(tokens.Waiting(), 0u);
}

}  // namespace
}  // namespace nta::task
