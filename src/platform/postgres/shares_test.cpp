#include "platform/postgres/shares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nta::postgres {
namespace {

TEST(PoolShares, NoShareHoldsMoreThanHalfAndOneIsAlwaysLeft) {
  struct Case {
    size_t connections, cap;
  };
  for (auto [connections, cap] : std::vector<Case>{{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {8, 4}, {9, 4}}) {
    SCOPED_TRACE(connections);
    Shares<int> s(connections);
    EXPECT_EQ(s.Cap(), cap);
    for (size_t i = 0; i < cap; ++i) {
      EXPECT_TRUE(s.BelowCap("a"));
      s.Take("a");
    }
    EXPECT_FALSE(s.BelowCap("a"));
    if (connections > 1) { EXPECT_LT(s.Held("a"), connections) << "one is left for the others"; }
    // Calls that name no organization are a share of their own.
    EXPECT_TRUE(s.BelowCap(""));
    s.Give("a");
    EXPECT_TRUE(s.BelowCap("a"));
  }
}

// Shares take turns: each served share goes behind every other one that waits, whatever
// the order and number of its waiters; within a share the first come is served first.
TEST(PoolShares, WaitersAreServedShareAfterShareInTurn) {
  Shares<int> s(8);
  // "a" floods the queue first, then "b" and the calls that name no organization.
  for (int i = 0; i < 5; ++i) s.Wait("a", 100 + i);
  s.Wait("b", 200);
  s.Wait("b", 201);
  s.Wait("", 300);
  std::vector<int> served;
  while (auto w = s.Next()) served.push_back(*w);
  // 4 connections at most for "a": its fifth waiter is held back until one comes back.
  EXPECT_EQ(served, (std::vector<int>{100, 200, 300, 101, 201, 102, 103}));
  EXPECT_EQ(s.Held("a"), 4u);
  EXPECT_EQ(s.Held("b"), 2u);
  EXPECT_EQ(s.Held(""), 1u);
  EXPECT_TRUE(s.Waiting());
  s.Give("b");  // another share's connection does not lift a's cap
  EXPECT_FALSE(s.Next());
  s.Give("a");
  EXPECT_EQ(s.Next(), 104);
  EXPECT_FALSE(s.Waiting());
}

TEST(PoolShares, AWaiterThatLeavesIsNeverServed) {
  Shares<int> s(4);
  s.Wait("a", 1);
  s.Wait("b", 2);
  s.Wait("a", 3);
  s.Leave("a", 1);
  s.Leave("b", 2);
  s.Leave("c", 9);  // not waiting: nothing happens
  EXPECT_EQ(s.Next(), 3);
  EXPECT_FALSE(s.Next());
  EXPECT_FALSE(s.Waiting());
  EXPECT_EQ(s.Held("b"), 0u);
}

}  // namespace
}  // namespace nta::postgres
