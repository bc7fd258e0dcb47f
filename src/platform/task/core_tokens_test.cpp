#include "platform/task/core_tokens.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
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
  EXPECT_EQ(tokens.Admit(Context::Background(), start("start 1")), CoreTokens::Admitted::kQueued);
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
  EXPECT_EQ(tokens.Admit(Context::Background(), start("start 2")), CoreTokens::Admitted::kQueued);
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
  EXPECT_EQ(tokens.Admit(Context::Background(), start("start 3")), CoreTokens::Admitted::kAtOnce);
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
    ASSERT_EQ(tokens.Admit(ctx,
                           [&](CoreTokens::Grant g) {
                             ++runs;
                             granted = g.granted();
                           }),
              CoreTokens::Admitted::kQueued);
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
  EXPECT_EQ(tokens.Admit(done, [&](CoreTokens::Grant g) { granted = g.granted(); }), CoreTokens::Admitted::kAtOnce);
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
    ASSERT_EQ(tokens.Admit(Context::Background(), [&](CoreTokens::Grant g) { grant = std::move(g); }),
              CoreTokens::Admitted::kAtOnce);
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
  ASSERT_EQ(tokens.Admit(Context::Background(), [&](CoreTokens::Grant g) { grant = std::move(g); }),
              CoreTokens::Admitted::kAtOnce);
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


// A flow's context, as a request's is made.
Context InFlow(const std::string& flow) { return WithFlow(Context::Background(), flow); }

// An admitted task waits on a peer (an access check) with its grant untaken; meanwhile a
// thread asks and finds the grant due: the grant goes to the queued start in line, not to
// a free count nobody watches. Then the task, its grant gone, asks as anyone. Every one of
// them ends, none waits for a deadline it does not have.
TEST(CoreTokens, AReclaimedGrantGoesToTheWaiterInLine) {
  CoreTokens tokens(1);
  Context end = Context::Background().WithCancel();  // ends what a lost wake-up would leave asleep
  std::atomic<int> done{0};
  std::mutex mu;
  std::vector<std::thread> threads;  // started by whoever runs the start
  auto task = [&](CoreTokens::Grant grant, std::chrono::milliseconds peer) {
    std::lock_guard<std::mutex> lock(mu);
    threads.emplace_back([&, peer, held = std::make_shared<CoreTokens::Grant>(std::move(grant))] {
      CoreTokens::Held hold(std::move(*held));
      std::this_thread::sleep_for(peer);  // the access check
      auto token = tokens.Acquire(end);
      if (token) ++done;
    });
  };
  // Both queued behind a holder, so that the first is granted, and the second still waits,
  // however late this thread runs.
  auto holder = tokens.Acquire(Context::Background());
  ASSERT_TRUE(holder);
  ASSERT_EQ(tokens.Admit(end, [&](CoreTokens::Grant g) { task(std::move(g), 40ms); }), CoreTokens::Admitted::kQueued);
  ASSERT_EQ(tokens.Admit(end, [&](CoreTokens::Grant g) { task(std::move(g), 0ms); }), CoreTokens::Admitted::kQueued);
  holder->Release();  // to the first start
  std::this_thread::sleep_for(2 * CoreTokens::kUnusedGrantFor + 2ms);
  std::thread asker([&] {
    if (tokens.Acquire(end)) ++done;
  });
  const bool all = Soon([&] { return done.load() == 3; }, 5ms);
  EXPECT_TRUE(all) << done.load() << " of 3 ended";
  EXPECT_EQ(tokens.Broken(), "");
  end.Cancel();
  asker.join();
  ASSERT_TRUE(Soon([&] {
    std::lock_guard<std::mutex> lock(mu);
    return threads.size() == 2;
  }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(tokens.InUse(), 0u);
  EXPECT_EQ(tokens.Waiting(), 0u);
}

// Freed tokens go round-robin across the waiting flows, first come first served within one.
TEST(CoreTokens, FreedTokensGoRoundRobinAcrossFlows) {
  struct Case {
    std::string name;
    std::vector<std::string> arrivals;  // flows, in order of arrival
    std::vector<std::string> served;
  };
  const std::vector<Case> cases = {
      {"one flow: arrival order", {"a", "a", "a"}, {"a1", "a2", "a3"}},
      {"a burst, then another flow", {"a", "a", "a", "a", "b"}, {"a1", "b1", "a2", "a3", "a4"}},
      {"three flows", {"a", "a", "b", "b", "c"}, {"a1", "b1", "c1", "a2", "b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreTokens tokens(1, 10s);  // no running thread cuts in: the order is the queue's
    auto held = tokens.Acquire(Context::Background());
    ASSERT_TRUE(held);
    std::mutex mu;
    std::vector<std::string> served;
    std::vector<std::thread> waiters;
    std::map<std::string, int> seen;
    for (const std::string& flow : c.arrivals) {
      const std::string name = flow + std::to_string(++seen[flow]);
      waiters.emplace_back([&, flow, name] {
        auto token = tokens.Acquire(InFlow(flow));
        ASSERT_TRUE(token);
        std::lock_guard<std::mutex> lock(mu);
        served.push_back(name);
      });
      ASSERT_TRUE(Soon([&] { return tokens.Waiting() == waiters.size(); }));
    }
    held->Release();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(tokens.Broken(), "");
  }
}

// A running thread takes a freed token before the sleeping waiter only where no other flow
// waits; past another flow's waiter it queues. Whether the woken waiter gets there first
// is the scheduler's: of a few tries, one of the same flow must cut in, none of another.
TEST(CoreTokens, ARunningThreadCutsInOnlyWhereNoOtherFlowWaits) {
  constexpr int kTries = 20;
  for (const auto& [waiting, asking, takes] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"a", "a", true}, {"a", "b", false}}) {
    SCOPED_TRACE(waiting + " waits, " + asking + " asks");
    int cuts = 0;
    for (int i = 0; i < kTries && !(takes && cuts > 0); ++i) {
      CoreTokens tokens(1, std::chrono::hours(1));
      bool queued = false;
      std::atomic<bool> waiter_got{false}, asked{false};
      std::thread waiter;
      // The running thread: holds the token, releases it while the waiter sleeps, and asks
      // again at once.
      std::thread([&] {
        auto token = tokens.Acquire(InFlow(asking));
        ASSERT_TRUE(token);
        waiter = std::thread([&] {
          auto t = tokens.Acquire(InFlow(waiting).WithTimeout(10s));
          waiter_got = t.has_value();
          Soon([&] { return asked.load(); });  // held until the running thread has asked
        });
        queued = Soon([&] { return tokens.Waiting() == 1; });
        token->Release();
        auto again = tokens.TryAcquire(InFlow(asking));  // no sleep in between
        if (again) ++cuts;
        asked = true;
        EXPECT_EQ(tokens.Broken(), "");
        if (again) again->Release();
      }).join();
      waiter.join();
      EXPECT_TRUE(queued);
      EXPECT_TRUE(waiter_got);
      EXPECT_EQ(tokens.InUse(), 0u);
    }
    EXPECT_EQ(cuts > 0, takes) << cuts << " of the tries cut in";
  }
}

// A flow queues at most its bound; its next work is refused at once, counted under its
// listener, while other flows still queue.
TEST(CoreTokens, AFlowPastItsQueueBoundIsRefused) {
  CoreTokens tokens(1, CoreTokens::kHandoffAfter, 2);
  std::vector<std::string> refused;
  tokens.OnRefused([&](const std::string& listener) { refused.push_back(listener); });
  auto held = tokens.Acquire(Context::Background());
  ASSERT_TRUE(held);
  Context busy = WithFlow(Context::Background(), "10.0.0.1", "http.query");
  std::vector<std::thread> waiters;
  for (const Context& ctx : {busy, busy, InFlow("10.0.0.2")}) {
    waiters.emplace_back([&tokens, ctx] { EXPECT_TRUE(tokens.Acquire(ctx)); });
    ASSERT_TRUE(Soon([&] { return tokens.Waiting() == waiters.size(); }));
  }
  std::optional<Error> third;  // asked elsewhere: the test's own thread would nest
  std::thread([&] {
    auto token = tokens.Acquire(busy);
    if (!token) third = token.error();
  }).join();
  ASSERT_TRUE(third);
  EXPECT_TRUE(Is(*third, ErrFlowQueueFull));
  bool ran = false;
  EXPECT_EQ(tokens.Admit(busy, [&](CoreTokens::Grant) { ran = true; }), CoreTokens::Admitted::kRefused);
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused, (std::vector<std::string>{"http.query", "http.query"}));
  EXPECT_EQ(tokens.FlowsWaiting(), 2u);
  EXPECT_EQ(tokens.Broken(), "");
  held->Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(tokens.Waiting(), 0u);
}

// The bound refuses one flow's work only past it: an honest flow of 1,000 queued starts is
// never refused under a bound of 1,000 (its 1,001st is). A client that spreads its work over
// 1,000 addresses escapes the bound, one start per flow, and wins turns by it: each of its
// flows is served once before the honest flow's second turn.
TEST(CoreTokens, TheFlowBoundAgainstAnHonestFlowAndOneSpreadOverAddresses) {
  constexpr int kEach = 1000;
  CoreTokens tokens(1, CoreTokens::kHandoffAfter, kEach);
  std::deque<CoreTokens::Grant> running;  // granted starts, given back one at a time below
  std::vector<std::string> served;
  auto start = [&](std::string who) {
    return [&, who](CoreTokens::Grant g) {
      served.push_back(who);
      running.push_back(std::move(g));
    };
  };
  auto held = tokens.Acquire(Context::Background());
  ASSERT_TRUE(held);
  Context honest = InFlow("10.0.0.1");
  int refused = 0;
  for (int i = 0; i < kEach; ++i)
    if (tokens.Admit(honest, start("honest")) == CoreTokens::Admitted::kRefused) ++refused;
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(tokens.Admit(honest, start("honest")), CoreTokens::Admitted::kRefused);
  for (int i = 0; i < kEach; ++i)
    if (tokens.Admit(InFlow("10.1." + std::to_string(i)), start("spread")) == CoreTokens::Admitted::kRefused) ++refused;
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(tokens.FlowsWaiting(), static_cast<size_t>(kEach + 1));
  EXPECT_EQ(tokens.Broken(), "");
  held->Release();
  while (!running.empty()) {
    CoreTokens::Grant done = std::move(running.front());
    running.pop_front();
    done = CoreTokens::Grant();  // given back: the next start in turn is granted
  }
  ASSERT_EQ(served.size(), static_cast<size_t>(2 * kEach));
  const auto second_honest = std::find(served.begin() + 1, served.end(), "honest") - served.begin();
  EXPECT_EQ(served.front(), "honest");
  EXPECT_EQ(second_honest, kEach + 1);
  EXPECT_EQ(tokens.Waiting(), 0u);
  EXPECT_EQ(tokens.InUse(), 0u);
}

// Many threads in three flows take tokens (nested ones too), hold them for random lengths,
// give up on cancelled and expiring contexts, and start admitted tasks that leave their
// grants unused past the reclaim time. After every step the invariant holds, no more
// tokens are held than there are, and every thread ends: a lost wake-up leaves one asleep.
TEST(CoreTokens, TheInvariantHoldsUnderARandomSchedule) {
  constexpr size_t kTokens = 3;
  constexpr int kThreads = 24, kSteps = 150;
  CoreTokens tokens(kTokens, 200us);
  Context end = Context::Background().WithCancel();  // what a stalled run is ended by
  std::atomic<int> holding{0}, widest{0}, finished{0}, gave_up{0};
  std::mutex mu;
  std::string broken;
  auto check = [&](const char* step) {
    std::string b = tokens.Broken();
    const int now = holding.load();
    if (now > static_cast<int>(kTokens)) b += " more held than there are";
    if (b.empty()) return;
    std::lock_guard<std::mutex> lock(mu);
    if (broken.empty()) broken = std::string(step) + ": " + b;
  };
  auto compute = [&](std::mt19937& rng) {
    const int now = ++holding;
    int w = widest.load();
    while (now > w && !widest.compare_exchange_weak(w, now)) {
    }
    const auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(rng));
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) {
    }
    --holding;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::uniform_int_distribution<int> pct(0, 99);
      for (int step = 0; step < kSteps && !end.Done(); ++step) {
        Context ctx = WithFlow(end, std::string(1, static_cast<char>('a' + pct(rng) % 3))).WithCancel();
        const int kind = pct(rng);
        if (pct(rng) < 15) ctx = ctx.WithTimeout(std::chrono::microseconds(pct(rng) * 20));
        if (kind < 10) {
          ctx.Cancel();  // a client gone before its turn
        } else if (kind < 20) {
          std::thread([ctx, delay = pct(rng) * 10] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            ctx.Cancel();
          }).detach();
        }
        if (pct(rng) < 35) {
          // An admitted task: started with its grant, maybe after waiting on a peer.
          auto got = std::make_shared<std::promise<CoreTokens::Grant>>();
          auto future = got->get_future();
          const auto admitted = tokens.Admit(ctx, [got](CoreTokens::Grant g) { got->set_value(std::move(g)); });
          check("admit");
          if (admitted == CoreTokens::Admitted::kRefused) continue;
          while (future.wait_for(1ms) != std::future_status::ready) {
            if (ctx.Done() && pct(rng) < 5) tokens.Sweep();  // as a deadline's timer does
            if (end.Done()) return;
          }
          CoreTokens::Held hold(future.get());
          check("started");
          if (pct(rng) < 30) std::this_thread::sleep_for(std::chrono::microseconds(pct(rng) * 50));  // the peer
          if (pct(rng) < 10) tokens.GiveBackGranted();
          check("peer");
        }
        auto token = tokens.Acquire(ctx);
        check("acquire");
        if (!token) {
          ++gave_up;
          continue;
        }
        if (pct(rng) < 20) {
          auto nested = tokens.Acquire(ctx);
          if (nested) compute(rng);
        } else {
          compute(rng);
        }
        token->Release();
        check("release");
      }
      ++finished;
    });
  }
  const bool all = Soon([&] { return finished.load() == kThreads; }, 10ms);
  EXPECT_TRUE(all) << finished.load() << " of " << kThreads << " threads ended; the others sleep with "
                   << tokens.Waiting() << " waiting and " << tokens.InUse() << " tokens in use";
  end.Cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken, "");
  EXPECT_LE(widest.load(), static_cast<int>(kTokens));
  EXPECT_GT(gave_up.load(), 0);  // the schedule did cancel waiters
  EXPECT_EQ(tokens.Waiting(), 0u);
  EXPECT_EQ(tokens.InUse(), 0u);
  EXPECT_EQ(tokens.Broken(), "");
}

}  // namespace
}  // namespace nta::task
