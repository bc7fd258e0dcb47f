#include "platform/task/elastic_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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

template <typename Pred>
bool Eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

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
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().idle == 8; }));
  // Idle threads are reused rather than new ones started.
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.Post([&] { ++done; }));
  ASSERT_TRUE(Eventually([&] { return done == 8; }));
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
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().threads == 0; }));
  auto s = pool.GetStats();
  EXPECT_EQ(s.idle, 0u);
  EXPECT_EQ(s.in_flight, 0u);
  // The pool still works after every thread retired.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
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
  ASSERT_TRUE(Eventually([&] { return size.load() != 0; }));
  EXPECT_GE(size.load(), 320u * 1024);
  EXPECT_LT(size.load(), 1024u * 1024);  // not the 8 MiB default
}

TEST(ElasticPool, ATaskThatThrowsFreesItsThread) {
  ElasticPool pool({.max_threads = 1});
  ASSERT_TRUE(pool.Post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().in_flight == 0; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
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
  ASSERT_TRUE(Eventually([&] {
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
    std::thread opener([&] {
      std::this_thread::sleep_for(20ms);
      gate.Open();
    });
    pool.Stop();
    opener.join();
  }
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace nta::task
