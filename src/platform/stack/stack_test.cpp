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
  // A thread's own stack is found by its first check: the recursion goes as deep as the
  // stack less the margin allows (a level takes a little over a kilobyte, under 4 KiB in
  // any build), deeper on a larger stack, and not at all on one smaller than the margin.
  int previous = -1;
  for (size_t bytes : {kPoolThreadBytes, kFiberBytes, 4 * kFiberBytes}) {
    int reached = -1;
    ASSERT_TRUE(RunOnStack(bytes, [&] { reached = Dive(0); })) << bytes;
    size_t room = bytes > Margin() ? bytes - Margin() : 0;
    EXPECT_GE(static_cast<size_t>(reached), room / 4096) << bytes;
    EXPECT_LT(static_cast<size_t>(reached) * 1024, bytes) << bytes;
    if (room > 0) {
      EXPECT_GT(reached, previous) << bytes;
    }
    previous = reached;
  }
  int reached = -1;
  ASSERT_TRUE(RunOnStack(Margin(), [&] { reached = Dive(0); }));
  EXPECT_EQ(reached, 0) << "a stack no larger than the margin";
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
      Scope tight({&here - Margin() / 2, 2 * Margin()});  // the frame sits inside the margin
      EXPECT_TRUE(Exhausted());
      EXPECT_EQ(Left(), 0u);
    }
    {
      Scope roomy({&here - 8 * Margin(), 16 * Margin()});
      EXPECT_FALSE(Exhausted());
      EXPECT_GT(Left(), 6 * Margin());
    }
    EXPECT_EQ(Left() / 4096, own / 4096);
  }));
}

}  // namespace
}  // namespace nta::stack
