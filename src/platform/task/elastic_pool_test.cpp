#include "platform/task/elastic_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/task/testing/soon.h"

namespace nta::task {
namespace {

using namespace std::chrono_literals;

// Holds the tasks posted to it until Open().
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool AwaitWaiting(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;
  bool open_ = false;
};

using testing::Soon;

TEST(ElasticPool, GrowsAThreadPerTaskInFlightUpToTheMaximum) {
  ElasticPool pool({.max_threads = 8, .idle_time = 10s});
  Gate gate;
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      gate.Wait();
    }));
  }
  ASSERT_TRUE(gate.AwaitWaiting(8));
  auto busy = pool.GetStats();
  EXPECT_EQ(busy.threads, 8u);
  EXPECT_EQ(busy.in_flight, 8u);
  EXPECT_EQ(ids.size(), 8u);

  // At the maximum: refused, not queued.
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.Post([&] { ran = true; }));
  EXPECT_EQ(pool.GetStats().refused, 1u);

  gate.Open();
  ASSERT_TRUE(Soon([&] { return pool.GetStats().idle == 8; }));
  // Idle threads are reused rather than new ones started.
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Post([&] { ++done; }));
  ASSERT_TRUE(Soon([&] { return done == 8; }));
  auto after = pool.GetStats();
  EXPECT_EQ(after.peak_threads, 8u);
  EXPECT_EQ(after.peak_in_flight, 8u);
  EXPECT_LE(after.threads, 8u);
  EXPECT_FALSE(ran);
}

TEST(ElasticPool, IdleThreadsRetire) {
  ElasticPool pool({.max_threads = 16, .idle_time = 50ms});
  Gate gate;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(6));
  EXPECT_EQ(pool.GetStats().threads, 6u);
  gate.Open();
  ASSERT_TRUE(Soon([&] { return pool.GetStats().threads == 0; }));
  auto s = pool.GetStats();
  EXPECT_EQ(s.idle, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  // The pool still works after every thread retired.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  ASSERT_TRUE(Soon([&] { return ran.load(); }));
}

// Whether the page holding `addr` is mapped in this process.
bool Mapped(uintptr_t addr) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return ::msync(reinterpret_cast<void*>(addr & ~(page - 1)), page, MS_ASYNC) == 0 || errno != ENOMEM;
}

// After a burst the retired threads' stacks are unmapped, with no later Post or Stop to
// join them: only the last thread to retire may still wait for one. (Neither glibc's
// cache of joined threads' stacks nor a list of threads never joined keeps them.)
TEST(ElasticPool, RetiredThreadsGiveTheirStacksBackWithoutAnotherTask) {
  constexpr size_t kBurst = 32;
  ElasticPool pool({.max_threads = kBurst, .stack_bytes = 256 * 1024, .idle_time = 50ms});
  Gate gate;
  std::mutex mu;
  std::vector<uintptr_t> stacks;
  for (size_t i = 0; i < kBurst; ++i)
    ASSERT_TRUE(pool.Post([&] {
      char here = 0;
      {
        std::lock_guard lock(mu);
        stacks.push_back(reinterpret_cast<uintptr_t>(&here));
      }
      gate.Wait();
    }));
  ASSERT_TRUE(gate.AwaitWaiting(kBurst));
  for (uintptr_t s : stacks) ASSERT_TRUE(Mapped(s));
  gate.Open();
  ASSERT_TRUE(Soon([&] { return pool.GetStats().threads == 0; }));
  auto unmapped = [&] {
    size_t n = 0;
    for (uintptr_t s : stacks) n += !Mapped(s);
    return n;
  };
  EXPECT_TRUE(Soon([&] { return unmapped() >= kBurst - 1; })) << unmapped() << " of " << kBurst << " unmapped";
}

TEST(ElasticPool, StopLetsRunningTasksFinishAndJoinsThem) {
  std::atomic<int> finished{0};
  ElasticPool pool({.max_threads = 8, .idle_time = 10s});
  Gate started;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      started.Wait();
      std::this_thread::sleep_for(100ms);
      ++finished;
    }));
  }
  ASSERT_TRUE(pool.Post([] {}));  // one that finishes and idles
  started.Open();
  pool.Stop();
  EXPECT_EQ(finished, 4);
  auto s = pool.GetStats();
  EXPECT_EQ(s.threads, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  EXPECT_FALSE(pool.Post([] {}));
  pool.Stop();  // again: nothing left to do
}

TEST(ElasticPool, ThreadsRunWithTheConfiguredStack) {
  ElasticPool pool({.max_threads = 2, .stack_bytes = 320 * 1024});
  std::atomic<size_t> size{0};
  ASSERT_TRUE(pool.Post([&] {
    pthread_attr_t attr;
    size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &bytes);
      pthread_attr_destroy(&attr);
    }
    size = bytes;
  }));
  ASSERT_TRUE(Soon([&] { return size.load() != 0; }));
  EXPECT_GE(size.load(), 320u * 1024);
  EXPECT_LT(size.load(), 1024u * 1024);  // not the 8 MiB default
}

TEST(ElasticPool, ATaskThatThrowsFreesItsThread) {
  ElasticPool pool({.max_threads = 1});
  ASSERT_TRUE(pool.Post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(Soon([&] { return pool.GetStats().in_flight == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  ASSERT_TRUE(Soon([&] { return ran.load(); }));
}

TEST(ElasticPool, AtTheMaximumTasksQueueInArrivalOrderUpToTheQueueBound) {
  ElasticPool pool({.max_threads = 1, .max_queued = 2});
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(pool.Post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.GetStats().queued, 2u);
  EXPECT_FALSE(pool.Post([] {}));  // the queue is full
  EXPECT_EQ(pool.GetStats().refused, 1u);
  gate.Open();
  ASSERT_TRUE(Soon([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(pool.GetStats().peak_threads, 1u);
  EXPECT_EQ(pool.GetStats().queued, 0u);
}

TEST(ElasticPool, StopRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    ElasticPool pool({.max_threads = 1, .max_queued = 4});
    Gate gate;
    ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
    ASSERT_TRUE(gate.AwaitWaiting(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Post([&] { ++ran; }));
    // The gate opens only once Stop() has begun, so the three are still queued when it
    // starts: a Stop() that dropped them would leave `ran` at 0.
    std::atomic<bool> saw_stop{false};
    std::thread opener([&] {
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (pool.Stopped()) {
          saw_stop = true;
          break;
        }
        std::this_thread::yield();
      }
      gate.Open();
    });
    pool.Stop();
    opener.join();
    EXPECT_TRUE(saw_stop);
  }
  EXPECT_EQ(ran.load(), 3);
}

// After a burst, idle threads exit within the idle time: each one's own wait runs out.
// A trickle of tasks afterwards keeps the most recently idle thread busy, not all of them
// in turn, so the others still retire.
TEST(ElasticPool, AfterABurstTheThreadsRetireWithinTheIdleTime) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "with a trickle of tasks" : "quiet");
    constexpr auto kIdle = 300ms;
    ElasticPool pool({.max_threads = 16, .idle_time = kIdle});
    Gate gate;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
    ASSERT_TRUE(gate.AwaitWaiting(8));
    ASSERT_EQ(pool.GetStats().threads, 8u);
    gate.Open();
    ASSERT_TRUE(Soon([&] { return pool.GetStats().in_flight == 0; }));
    auto idle_from = std::chrono::steady_clock::now();
    size_t floor = trickle ? 1 : 0;
    size_t threads = 8;
    // Well past the bound, with room for a loaded machine; the trickle posts every 30 ms.
    while (std::chrono::steady_clock::now() < idle_from + kIdle + 1500ms) {
      if (trickle) { ASSERT_TRUE(pool.Post([] {})); }
      std::this_thread::sleep_for(30ms);
      threads = pool.GetStats().threads;
      if (threads <= floor && std::chrono::steady_clock::now() > idle_from + kIdle) break;
    }
    EXPECT_LE(threads, floor);
  }
}

// A pool whose system refuses threads: `refuse` says when.
struct RefusingSystem {
  std::atomic<bool> refuse{false};
  std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> Create() {
    return [this](pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
      return refuse ? EAGAIN : pthread_create(t, a, fn, arg);
    };
  }
};

size_t CountLines(const log::Capture& capture, std::string_view text) {
  size_t n = 0;
  for (const auto& line : capture.Lines())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// 63 refused tasks make a line when the refusals start, counts at most every interval,
// and a line when a thread is started again; not two lines per refusal.
TEST(ElasticPool, RefusedThreadsAreLoggedWhenTheyStartAndEndWithCountsBetween) {
  struct Case {
    const char* name;
    std::chrono::milliseconds every;
    size_t count_lines;  // lines with a count between the first and the last
  } cases[] = {{"long interval", std::chrono::hours(1), 0}, {"every refusal", 0ms, 62}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingSystem system;
    ElasticPool pool({.max_threads = 8, .name = "refusing", .refusal_log_every = c.every,
                      .create_thread = system.Create()});
    log::Capture capture;
    system.refuse = true;
    for (int i = 0; i < 63; ++i) EXPECT_FALSE(pool.Post([] {}));
    EXPECT_EQ(pool.GetStats().refused_by_system, 63u);
    system.refuse = false;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Post([&] { ran = true; }));
    ASSERT_TRUE(Soon([&] { return ran.load() && pool.GetStats().idle == 1; }));
    EXPECT_EQ(CountLines(capture, "refusing: the system refuses new threads; tasks are refused until it gives one: error"), 1u);
    EXPECT_EQ(CountLines(capture, "more times in the last"), c.count_lines);
    EXPECT_EQ(CountLines(capture, "over after 63 times"), 1u);
    EXPECT_EQ(CountLines(capture, "refusing:"), 2 + c.count_lines);
    // Once ended, a new run of refusals is logged as new.
    system.refuse = true;
    Gate gate;
    ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));  // takes the idle thread
    ASSERT_TRUE(gate.AwaitWaiting(1));
    EXPECT_FALSE(pool.Post([] {}));
    EXPECT_EQ(CountLines(capture, "until it gives one: error"), 2u);
    gate.Open();
  }
}

// A task the system found no thread for is dropped at once, with what it holds.
TEST(ElasticPool, ARefusedTaskReleasesItsCaptures) {
  RefusingSystem system;
  system.refuse = true;
  ElasticPool pool({.max_threads = 2, .create_thread = system.Create()});
  auto held = std::make_shared<int>(1);
  EXPECT_FALSE(pool.Post([held] {}));
  EXPECT_EQ(held.use_count(), 1);
}

// A burst takes the idle threads it finds and at most its burst threads more; the rest wait
// for those threads, and every task runs.
TEST(ElasticPool, ABurstTakesIdleThreadsAndAtMostItsBurstThreadsMore) {
  for (size_t idle : {0u, 5u}) {
    SCOPED_TRACE(std::to_string(idle) + " idle threads before the burst");
    ElasticPool pool({.max_threads = 100, .burst_threads = 3});
    if (idle > 0) {
      Gate gate;
      for (size_t i = 0; i < idle; ++i) ASSERT_TRUE(pool.Post([&] { gate.Wait(); }));
      ASSERT_TRUE(gate.AwaitWaiting(idle));
      gate.Open();
      ASSERT_TRUE(Soon([&] { return pool.GetStats().idle == idle; }));
    }
    std::atomic<int> running{0}, most{0}, ran{0};
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pool.PostBurst([&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++ran;
      }));
    }
    ASSERT_TRUE(Soon([&] { return ran.load() == 40; }));
    const size_t width = std::max<size_t>(idle, 3);
    EXPECT_LE(static_cast<size_t>(most.load()), width);
    EXPECT_LE(pool.GetStats().peak_threads, width);
    EXPECT_EQ(pool.GetStats().queued, 0u);
  }
}

// A burst waiting for its threads holds back no other task: a task posted behind it gets a
// thread of its own at once (which then takes up what of the burst still waits).
TEST(ElasticPool, ABurstWaitingHoldsBackNoOtherTask) {
  ElasticPool pool({.max_threads = 100, .burst_threads = 1});
  Gate gate;
  ASSERT_TRUE(pool.PostBurst([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(1));
  std::atomic<int> burst_ran{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.PostBurst([&] { ++burst_ran; }));
  EXPECT_EQ(pool.GetStats().queued, 5u);
  std::atomic<bool> other{false};
  ASSERT_TRUE(pool.Post([&] { other = true; }));
  ASSERT_TRUE(Soon([&] { return other.load(); }));
  ASSERT_TRUE(Soon([&] { return burst_ran.load() == 5; }));
  EXPECT_EQ(pool.GetStats().peak_threads, 2u);
  gate.Open();
}

// Stop runs every burst task still waiting, and refuses those posted after it.
TEST(ElasticPool, StopRunsTheBurstStillWaiting) {
  std::atomic<int> ran{0};
  auto pool = std::make_unique<ElasticPool>(ElasticPool::Options{.max_threads = 100, .burst_threads = 2});
  Gate gate;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool->PostBurst([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(2));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->PostBurst([&] { ++ran; }));
  std::thread opener([&] {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (pool->Stopped()) break;
      std::this_thread::yield();
    }
    gate.Open();
  });
  pool->Stop();
  opener.join();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(pool->PostBurst([&] { ++ran; }));
  pool.reset();
  EXPECT_EQ(ran.load(), 10);
}

TEST(PoolShare, AtMostItsShareRunsAtOnceAndACountedOutTaskFreesItsPlace) {
  auto pool = std::make_shared<ElasticPool>(ElasticPool::Options{.max_threads = 8});
  PoolShare share(pool, 2);
  Gate gate;
  ASSERT_TRUE(share.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(share.Post([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.AwaitWaiting(2));
  EXPECT_EQ(share.InFlight(), 2u);
  EXPECT_FALSE(share.Post([] {}));
  // The rest of the pool is still there for others.
  std::atomic<bool> other{false};
  ASSERT_TRUE(pool->Post([&] { other = true; }));
  ASSERT_TRUE(Soon([&] { return other.load(); }));
  gate.Open();
  ASSERT_TRUE(Soon([&] { return share.InFlight() == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(share.Post([&] { ran = true; }));
  ASSERT_TRUE(Soon([&] { return ran.load(); }));
  // A pool that refuses leaves the share's count as it was.
  pool->Stop();
  ASSERT_TRUE(Soon([&] { return share.InFlight() == 0; }));
  EXPECT_FALSE(share.Post([] {}));
  EXPECT_EQ(share.InFlight(), 0u);
}

}  // namespace
}  // namespace nta::task
