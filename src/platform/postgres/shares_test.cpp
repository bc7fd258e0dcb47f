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
  // The last free connection is the reserve, for a share that holds none: a's fifth
  // waiter is held back until one more comes back, of whichever share.
  EXPECT_EQ(served, (std::vector<int>{100, 200, 300, 101, 201, 102, 103}));
  EXPECT_EQ(s.Held("a"), 4u);
  EXPECT_EQ(s.Held("b"), 2u);
  EXPECT_EQ(s.Held(""), 1u);
  EXPECT_TRUE(s.Waiting());
  EXPECT_FALSE(s.Next());
  s.Give("b");
  EXPECT_EQ(s.Next(), 104);
  EXPECT_EQ(s.Held("a"), 5u);
  EXPECT_FALSE(s.Waiting());
}

// A call takes any free connection, however many its share holds, but the reserve (one
// in eight, at least one), which only a share holding none may take.
TEST(PoolShares, AShareTakesAnyFreeConnectionButTheReserve) {
  struct Case {
    const char* name;
    size_t connections;
    std::vector<std::pair<std::string, size_t>> held;
    std::string share;
    bool served;
  };
  const Case cases[] = {
      {"alone with half the pool", 8, {{"a", 4}}, "a", true},
      {"alone with all but the reserve and one", 8, {{"a", 6}}, "a", true},
      {"alone with all but the reserve", 8, {{"a", 7}}, "a", false},
      {"another share takes the reserve", 8, {{"a", 7}}, "b", true},
      {"three fill the pool: a fourth takes the reserve", 8, {{"a", 3}, {"b", 2}, {"c", 2}}, "d", true},
      {"three fill the pool: one of them waits", 8, {{"a", 3}, {"b", 2}, {"c", 2}}, "b", false},
      {"the reserve taken: the pool is full", 8, {{"a", 7}, {"d", 1}}, "e", false},
      {"calls naming none, alone, keep the reserve", 8, {{"", 7}}, "", false},
      {"calls naming none take the reserve", 8, {{"a", 7}}, "", true},
      {"one connection, free", 1, {}, "a", true},
      {"one connection, taken", 1, {{"a", 1}}, "b", false},
      {"two connections: the second is the reserve", 2, {{"a", 1}}, "a", false},
      {"two connections: another share", 2, {{"a", 1}}, "b", true},
      {"sixteen keep two: one beyond them", 16, {{"a", 13}}, "a", true},
      {"sixteen keep two: none beyond them", 16, {{"a", 14}}, "a", false},
      {"sixteen keep two: a second newcomer", 16, {{"a", 14}, {"b", 1}}, "c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shares<int> s(c.connections);
    for (const auto& [share, n] : c.held) {
      for (size_t i = 0; i < n; ++i) s.Take(share);
    }
    EXPECT_EQ(s.MayTake(c.share), c.served);
    // A waiter of the share is served exactly when an arriving call would be.
    s.Wait(c.share, 1);
    EXPECT_EQ(s.Next().has_value(), c.served);
    EXPECT_EQ(s.Waiting(), !c.served);
  }
}

// When several shares wait, a connection coming back goes first to a share holding less
// than half of the pool, in turn, and only then to one holding more.
TEST(PoolShares, AShareBelowHalfIsServedFirstWhenSeveralWait) {
  Shares<int> s(8);
  for (int i = 0; i < 6; ++i) s.Take("a");
  s.Take("b");
  s.Wait("a", 100);
  s.Wait("a", 101);
  s.Wait("b", 200);
  s.Wait("b", 201);
  EXPECT_FALSE(s.Next()) << "the one free connection is the reserve";
  s.Give("a");  // a holds 5, b 1: b goes first though a's turn comes first
  EXPECT_EQ(s.Next(), 200);
  EXPECT_FALSE(s.Next());
  s.Wait("c", 300);  // a share holding none takes the reserve at once
  EXPECT_EQ(s.Next(), 300);
  s.Give("c");
  s.Give("b");
  s.Give("b");  // a 5, b none: b's waiter first, then a's over half, down to the reserve
  EXPECT_EQ(s.Next(), 201);
  EXPECT_EQ(s.Next(), 100);
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.Held("a"), 6u);
  EXPECT_EQ(s.Held("b"), 1u);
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
