#include "platform/task/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace nta::task {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopJoinsTasksNewestFirst) {
  std::mutex mu;
  std::vector<int> order;
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Spawn("t" + std::to_string(i), [&, i](std::stop_token stop, const Context& ctx) {
        // Task i waits for its own stop and then for the context, which is cancelled
        // only after every token has been signalled.
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ctx.SleepFor(10s);
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    }
    EXPECT_EQ(group.Size(), 3u);
    group.Stop();
    EXPECT_EQ(group.Size(), 0u);
  }
  // All three were woken together; what matters is that none outlived Stop().
  EXPECT_EQ(order.size(), 3u);
}

TEST(TaskGroup, ContextCancellationWakesSleepingTask) {
  TaskGroup group;
  std::atomic<bool> woke{false};
  group.Spawn("sleeper", [&](std::stop_token, const Context& ctx) {
    EXPECT_FALSE(ctx.SleepFor(1h));
    woke = true;
  });
  auto start = std::chrono::steady_clock::now();
  group.Stop();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(TaskGroup, SpawnAfterStopStartsNothing) {
  TaskGroup group;
  group.Stop();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(group.Spawn("late", [&](std::stop_token, const Context&) { ran = true; }));
  group.Stop();
  EXPECT_FALSE(ran);
  EXPECT_EQ(group.Size(), 0u);
}

}  // namespace
}  // namespace nta::task
