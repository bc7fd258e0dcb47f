#include "platform/http/fiber.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/stack/stack.h"

namespace nta::http {
namespace {

size_t Mappings() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

constexpr size_t kStack = 256 * 1024;

// A burst of parked handlers: their stacks are mapped while they live, and when they end
// all but a few are unmapped, so the mappings go back to near where they were.
TEST(FiberStacks, AfterABurstAtMostAFewAreKeptAndTheRestUnmapped) {
  constexpr size_t kBurst = 200;
  const size_t before = Mappings();
  {
    std::vector<std::shared_ptr<Fiber>> parked;
    for (size_t i = 0; i < kBurst; ++i) parked.push_back(std::make_shared<Fiber>([] {}, kStack));
    // Each stack is a mapping of its own and one for its guard.
    EXPECT_GE(Mappings(), before + kBurst);
  }
  EXPECT_LE(Fiber::KeptStacks(), Fiber::kKeptStacks);
  // Slack for what other threads of the test binary map meanwhile.
  EXPECT_LE(Mappings(), before + 2 * Fiber::kKeptStacks + 8);
}

// A kept stack serves the next fiber: it is taken from the cache, not mapped anew, and the
// fiber runs on it.
TEST(FiberStacks, AKeptStackIsTakenByTheNextFiber) {
  { auto warm = std::make_shared<Fiber>([] {}, kStack); }
  const size_t kept = Fiber::KeptStacks();
  ASSERT_GE(kept, 1u);
  bool ran = false;
  auto fiber = std::make_shared<Fiber>(
      [&ran] {
        volatile char touch[64 * 1024];  // the stack's pages are usable
        touch[0] = 1;
        touch[sizeof touch - 1] = 1;
        ran = touch[0] == 1;
      },
      kStack);
  EXPECT_EQ(Fiber::KeptStacks(), kept - 1);
  Fiber::Run(fiber);
  EXPECT_TRUE(ran);
  fiber.reset();
  EXPECT_EQ(Fiber::KeptStacks(), kept);
}

// A handler that throws and catches on its fiber, before it parks and after another thread
// took it up again, as a handler waiting for its body does. Under AddressSanitizer each
// throw unpoisons the stack it unwinds: unless every switch is announced, the sanitizer
// takes the fiber's stack for the thread's, refuses ("ignoring requested
// __asan_handle_no_return") and later reports stale poison as an overflow. Elsewhere the
// test shows only that the fiber runs to its end, on two threads, with its state intact.
TEST(Fiber, ExceptionsUnwindOnAFiberBeforeAndAfterAnotherThreadTakesItUp) {
  constexpr int kThrows = 50;
  int caught = 0;
  std::vector<std::string> seen;
  auto throw_and_catch = [&] {
    for (int i = 0; i < kThrows; ++i) {
      try {
        std::string local(200, static_cast<char>('a' + i % 26));
        throw std::runtime_error(local);
      } catch (const std::runtime_error& e) {
        ++caught;
        if (i == kThrows - 1) seen.emplace_back(e.what());
      }
    }
  };
  std::shared_ptr<Fiber> parked;
  auto fiber = std::make_shared<Fiber>(
      [&] {
        throw_and_catch();
        Fiber::Current()->Suspend([&](std::shared_ptr<Fiber> f) { parked = std::move(f); });
        throw_and_catch();
      },
      256u << 10);
  Fiber::Run(std::move(fiber));
  ASSERT_TRUE(parked) << "the fiber did not park";
  EXPECT_EQ(caught, kThrows);
  std::thread other([&] { Fiber::Run(std::move(parked)); });
  other.join();
  EXPECT_EQ(caught, 2 * kThrows);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::string(200, static_cast<char>('a' + (kThrows - 1) % 26)));
  EXPECT_EQ(Fiber::Current(), nullptr);
}

// A recursion of a kilobyte a level that stops where the guard says.
int DiveUntilExhausted(int level) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), level & 0xff, sizeof frame);
  if (stack::Exhausted()) return level;
  return DiveUntilExhausted(level + 1) + (frame[level % sizeof frame] & 0);
}

TEST(Fiber, TheStackGuardMeasuresTheFibersOwnStack) {
  // On a fiber the guard measures the fiber's stack, not the thread's that took it up: a
  // recursion stops within it, before and after the fiber moves to another thread (whose
  // own stack is far larger), and the threads measure their own stacks again after.
  const size_t thread_left = stack::Left();
  std::vector<int> reached;
  std::shared_ptr<Fiber> parked;
  const size_t bytes = stack::Margin() + (128u << 10);
  auto fiber = std::make_shared<Fiber>(
      [&] {
        reached.push_back(DiveUntilExhausted(0));
        Fiber::Current()->Suspend([&](std::shared_ptr<Fiber> f) { parked = std::move(f); });
        reached.push_back(DiveUntilExhausted(0));
      },
      bytes);
  Fiber::Run(std::move(fiber));
  ASSERT_TRUE(parked);
  std::thread other([&] { Fiber::Run(std::move(parked)); });
  other.join();
  ASSERT_EQ(reached.size(), 2u);
  for (int r : reached) {
    EXPECT_GT(r, 16);
    EXPECT_LT(static_cast<size_t>(r) * 1024, bytes - stack::Margin());
  }
  EXPECT_EQ(stack::Left() / 4096, thread_left / 4096);
}

}  // namespace
}  // namespace nta::http
