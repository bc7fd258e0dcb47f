#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nta::stack {
namespace {

// A recursion with a frame of a kilobyte that stops where the guard says: it must stop
// before the end of any stack, small ones included, and go deeper on a larger one.
int Dive(int level) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), level & 0xff, sizeof frame);
  if (Exhausted()) return level;
  return Dive(level + 1) + (frame[level % sizeof frame] & 0);
}

TEST(StackTest, TheGuardStopsARecursionBeforeTheStackEnds) {
  struct Case {
    size_t bytes;
    int at_least;  // levels of a kilobyte that must fit above the margin
  } cases[] = {{kPoolThreadBytes, 100}, {kFiberBytes, 800}, {kMargin / 2, 0}};
  int previous = -1;
  for (const auto& c : cases) {
    int reached = -1;
    ASSERT_TRUE(RunOnStack(c.bytes + (c.bytes < kMargin ? 64 * 1024 : 0), [&] { reached = Dive(0); })) << c.bytes;
    EXPECT_GE(reached, c.at_least) << c.bytes;
    if (c.bytes > kMargin) {
      EXPECT_LT(static_cast<size_t>(reached) * 1024, c.bytes) << c.bytes;
      EXPECT_GT(reached, previous) << c.bytes;
      previous = reached;
    }
  }
}

TEST(StackTest, AScopeMeasuresTheStackItNames) {
  // A stack whose margin reaches above the running frame reads as exhausted, one with room
  // below the frame does not; leaving the scope brings the thread's own back.
  ASSERT_TRUE(RunOnStack(kPoolThreadBytes, [] {
    EXPECT_FALSE(Exhausted());
    size_t own = Left();
    EXPECT_GT(own, 0u);
    EXPECT_LT(own, kPoolThreadBytes);
    char here = 0;
    {
      Scope tight({&here - kMargin / 2, 2 * kMargin});  // the frame sits inside the margin
      EXPECT_TRUE(Exhausted());
      EXPECT_EQ(Left(), 0u);
    }
    {
      Scope roomy({&here - 8 * kMargin, 16 * kMargin});
      EXPECT_FALSE(Exhausted());
      EXPECT_GT(Left(), 6 * kMargin);
    }
    EXPECT_EQ(Left() / 4096, own / 4096);
  }));
}

}  // namespace
}  // namespace nta::stack
