#include "platform/task/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nta::task {
namespace {

using namespace std::chrono_literals;

// Items that each wait until `width` of them run at once: they finish only when the
// fan-out really is that wide (else they give up after a while and say so).
struct Meeting {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0, widest = 0;
  bool missed = false;
  void Item(size_t width) {
    std::unique_lock lock(mu);
    ++running;
    widest = std::max(widest, running);
    cv.notify_all();
    if (!cv.wait_for(lock, 10s, [&] { return widest >= width; })) missed = true;
    --running;
  }
};

TEST(ParallelFor, RunsEveryItemOnceAtTheGivenWidthWithTheCaller) {
  for (size_t width : {1, 3, 8}) {
    SCOPED_TRACE(width);
    // A pool of its own: a helper of the last width may still be leaving the pool.
    ElasticPool pool({.max_threads = 16});
    constexpr size_t kItems = 40;
    std::vector<std::atomic<int>> runs(kItems);
    Meeting meeting;
    std::atomic<bool> caller_took_part{false};
    const auto caller = std::this_thread::get_id();
    ParallelFor(&pool, kItems, width, [&](size_t i) {
      ++runs[i];
      if (std::this_thread::get_id() == caller) caller_took_part = true;
      if (i < width) meeting.Item(width);  // the first `width` items meet
    });
    for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_FALSE(meeting.missed);
    EXPECT_EQ(meeting.widest, width);
    EXPECT_EQ(meeting.running, 0u);  // joined: nothing is still running
    EXPECT_TRUE(caller_took_part);
    EXPECT_LE(pool.GetStats().peak_in_flight, width - 1);  // width - 1 helpers at most
  }
}

TEST(ParallelFor, AShareAtItsLimitOrNoPoolLeavesTheItemsToTheCaller) {
  auto pool = std::make_shared<ElasticPool>(ElasticPool::Options{.max_threads = 4});
  PoolShare share(pool, 1);
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "share of one" : "no pool");
    std::atomic<int> done{0};
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    auto item = [&](size_t) {
      if (std::this_thread::get_id() == caller) ++on_caller;
      ++done;
    };
    if (kind == 0) {
      ParallelFor(&share, 10, 8, item);
    } else {
      ParallelFor(Helpers(), 10, 8, item);
    }
    EXPECT_EQ(done.load(), 10);
    if (kind == 1) { EXPECT_EQ(on_caller.load(), 10); }
  }
  EXPECT_LE(pool->GetStats().peak_in_flight, 1u);
}

TEST(ParallelFor, TheLowestFailureIsReportedAndStopsFurtherItems) {
  ElasticPool pool({.max_threads = 8});
  struct Case {
    const char* name;
    bool exceptions;
  } cases[] = {{"exceptions", true}, {"statuses", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr size_t kItems = 1000;
    std::atomic<size_t> started{0};
    // Items 5 and 7 fail: whichever fails first, item 5 runs and is the answer, as in a
    // loop.
    auto fails = [](size_t i) { return i == 5 || i == 7; };
    // Items past the failing ones wait for a failure first: cheap items would otherwise
    // all be taken before a throw lands, on a busy machine.
    std::atomic<bool> failed{false};
    // (and then for the throw to be recorded, which follows the flag).
    auto hold = [&](size_t i) {
      if (i <= 7) return;
      for (int spins = 0; !failed && spins < 1000; ++spins) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
    };
    std::string got;
    if (c.exceptions) {
      try {
        ParallelFor(&pool, kItems, 4, [&](size_t i) {
          ++started;
          hold(i);
          if (fails(i)) {
            failed = true;
            throw std::runtime_error("item " + std::to_string(i));
          }
        });
      } catch (const std::runtime_error& e) {
        got = e.what();
      }
    } else {
      Status st = ParallelForStatus(&pool, kItems, 4, [&](size_t i) -> Status {
        ++started;
        hold(i);
        if (fails(i)) {
          failed = true;
          return Fail("item " + std::to_string(i));
        }
        return {};
      });
      if (!st) got = st.error().Text();
    }
    EXPECT_EQ(got, "item 5");
    EXPECT_LT(started.load(), kItems);  // the rest were not started
  }
  // An empty fan-out calls nothing.
  ParallelFor(&pool, 0, 4, [](size_t) { FAIL(); });
}

}  // namespace
}  // namespace nta::task
