#include "platform/http/fiber.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace nta::http
