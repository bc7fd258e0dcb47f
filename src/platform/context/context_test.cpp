/*
 * Exercises the context tree through its public handles alone. The cases build small trees from
 * the root, cancel or time out one node, and then ask the other nodes what they see. Between them
 * they cover cancellation flowing downwards, independence of trees that share only the root, and
 * the choice of deadline.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nta {
namespace {

TEST(ContextTree, CancelReachesDescendantsOnly) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithValue("k", 1);
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  Context sibling = Context::Background().WithCancel();

  // Enough short-lived children that the parent's list is pruned on the way.
  for (int i = 0; i < 100; ++i) parent.WithCancel();

  parent.Cancel();
  // This link must have survived the pruning: the handle is still held, so its weak pointer had
  // not expired.
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().error().Text(), "context canceled");
  EXPECT_FALSE(sibling.Done());
  // A child made after the cancellation is born cancelled.
  EXPECT_TRUE(parent.WithValue("x", 2).Done());
  // Cancelling does not cut the parent pointers, so value lookups still work on a finished
  // context.
  ASSERT_NE(grandchild.ValueAs<int>("k"), nullptr);
  EXPECT_EQ(*grandchild.ValueAs<int>("k"), 1);
}

TEST(ContextTree, RootCannotBeCancelledAndChildrenOfItAreIndependent) {
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().WithCancel().Done());

  // Many threads deriving from the root at once; each cancels only its own tree.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        Context mine = Context::Background().WithTimeout(std::chrono::seconds(60));
        Context leaf = mine.WithValue("i", i);
        if (leaf.Done()) wrong++;
        mine.Cancel();
        if (!leaf.Done()) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(Context::Background().WithCancel().Done());
}

TEST(ContextTree, DeadlineIsTheEarliestAlongTheChain) {
  Context near = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  Context far = near.WithTimeout(std::chrono::hours(1));
  EXPECT_LE(far.Remaining(), std::chrono::milliseconds(20));
  // The sleep is cut to the inherited 20 ms deadline and reports false instead of lasting five
  // seconds.
  EXPECT_FALSE(far.SleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(far.Done());
  EXPECT_EQ(far.Err().error().Text(), "context deadline exceeded");
}

}  // namespace
}  // namespace nta
