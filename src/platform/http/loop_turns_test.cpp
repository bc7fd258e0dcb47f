#include "platform/http/loop_turns.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <vector>

namespace nta::http {
namespace {

// A connection that asks for `turns` turns of its flow one after another, as a body read
// does (each turn, one read; then it asks again), and writes down when it had each.
struct Reader : TurnTaker, std::enable_shared_from_this<Reader> {
  Reader(LoopTurns& t, std::string f, std::string n, int k, std::vector<std::string>& l, bool first = false)
      : turns(t), flow(std::move(f)), name(std::move(n)), left(k), log(l), ahead(first) {}
  void Ask() { turns.Ask(flow, shared_from_this(), ahead); }
  void TakeTurn() override {
    log.push_back(name);
    if (--left > 0) Ask();
  }
  LoopTurns& turns;
  std::string flow, name;
  int left;
  std::vector<std::string>& log;
  bool ahead;
};

// 200 connections of one flow and one of another: the flows take turns, so the lone one
// waits for one turn of the crowd between its own, however many the crowd holds; within
// the crowd each connection that had its turn waits behind the other 199.
TEST(LoopTurns, FlowsTakeTurnsAndAConnectionThatHadOneWaitsBehindItsFlow) {
  boost::asio::io_context ioc{1};
  auto& turns = LoopTurns::Of(ioc);
  std::vector<std::string> log;
  std::vector<std::shared_ptr<Reader>> readers;
  for (int i = 0; i < 200; ++i)
    readers.push_back(std::make_shared<Reader>(turns, OrgFlow(&turns), "a" + std::to_string(i), 3, log));
  readers.push_back(std::make_shared<Reader>(turns, AddressFlow("127.0.0.3:5000"), "b", 5, log));
  for (auto& r : readers) r->Ask();
  ioc.run();
  ASSERT_EQ(log.size(), 200u * 3 + 5);
  std::vector<size_t> b_at;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == "b") b_at.push_back(i);
  ASSERT_EQ(b_at.size(), 5u);
  EXPECT_LE(b_at[0], 1u);
  for (size_t k = 1; k < b_at.size(); ++k) EXPECT_EQ(b_at[k] - b_at[k - 1], 2u) << k;
  // The crowd's own order: a0..a199, then again.
  std::vector<std::string> crowd;
  for (const auto& n : log)
    if (n != "b") crowd.push_back(n);
  for (size_t i = 0; i < crowd.size(); ++i) EXPECT_EQ(crowd[i], "a" + std::to_string(i % 200)) << i;
  EXPECT_EQ(turns.FlowsWaiting(), 0u);
}

// Turns run between the loop's other handlers: one posted while a flow holds many turns
// runs after at most one turn of each flow waiting then.
TEST(LoopTurns, OtherHandlersRunBetweenTurns) {
  boost::asio::io_context ioc{1};
  auto& turns = LoopTurns::Of(ioc);
  std::vector<std::string> log;
  auto a = std::make_shared<Reader>(turns, "10.0.0.1", "a", 1000, log);
  auto b = std::make_shared<Reader>(turns, "10.0.0.2", "b", 1000, log);
  a->Ask();
  b->Ask();
  boost::asio::post(ioc, [&] { log.push_back("other"); });
  ioc.run();
  size_t at = 0;
  while (at < log.size() && log[at] != "other") ++at;
  EXPECT_LE(at, 2u);
}

// The rest of a header begun goes ahead of its flow's others: a flow's headers are finished
// one at a time, each at most a few turns, rather than all grown at once.
TEST(LoopTurns, AHeaderBegunGoesFirstInItsFlow) {
  boost::asio::io_context ioc{1};
  auto& turns = LoopTurns::Of(ioc);
  std::vector<std::string> log;
  auto body = std::make_shared<Reader>(turns, "10.0.0.1", "body", 3, log);
  auto head = std::make_shared<Reader>(turns, "10.0.0.1", "head", 3, log, true);
  body->Ask();
  head->Ask();
  ioc.run();
  EXPECT_EQ(log, (std::vector<std::string>{"head", "head", "head", "body", "body", "body"}));
}

TEST(LoopTurns, FlowNames) {
  EXPECT_EQ(AddressFlow("127.0.0.1:4242"), "127.0.0.1");
  EXPECT_EQ(AddressFlow("[::1]:4242"), "[::1]");
  int a = 0, b = 0;
  EXPECT_NE(OrgFlow(&a), OrgFlow(&b));
  EXPECT_EQ(OrgFlow(&a), OrgFlow(&a));
  EXPECT_NE(OrgFlow(&a).substr(0, 1), AddressFlow("127.0.0.1:1").substr(0, 1));
}

}  // namespace
}  // namespace nta::http
