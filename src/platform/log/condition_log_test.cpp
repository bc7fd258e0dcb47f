#include "platform/log/condition_log.h"

#include <gtest/gtest.h>

namespace nta::log {
namespace {

using std::chrono::milliseconds;

// A condition recurring many times a second writes a line when it starts, one count per
// period while it lasts, and one when it ends; clearing it when it was not on writes nothing.
TEST(ConditionLog, StartCountsAndEndInAFewLines) {
  Capture capture;
  ConditionLog cond("accept failing", milliseconds(1000));
  const auto t0 = ConditionLog::Clock::time_point{} + std::chrono::hours(1);
  cond.Clear(t0);  // not on: nothing
  for (int i = 0; i < 100; ++i) cond.Hit("Too many open files", t0 + milliseconds(i * 24));  // 2.4 s of hits
  EXPECT_TRUE(cond.Active());
  cond.Clear(t0 + milliseconds(2500));
  cond.Clear(t0 + milliseconds(2600));  // already over: nothing
  EXPECT_FALSE(cond.Active());

  std::vector<std::string> mine;
  for (auto& l : capture.Lines())
    if (l.find("accept failing") != std::string::npos) mine.push_back(l);
  ASSERT_EQ(mine.size(), 4u) << ::testing::PrintToString(mine);
  EXPECT_NE(mine[0].find("accept failing: Too many open files"), std::string::npos);
  // Hits at 1.008 s and 2.016 s close a period each: 42 hits after the first, then 42 more.
  EXPECT_NE(mine[1].find("42 more times in the last 1.0s"), std::string::npos) << mine[1];
  EXPECT_NE(mine[2].find("42 more times in the last 1.0s"), std::string::npos) << mine[2];
  EXPECT_NE(mine[3].find("over after 100 times in 2.5s"), std::string::npos) << mine[3];
}

TEST(ConditionLog, StartsAgainAfterItEnded) {
  Capture capture;
  ConditionLog cond("no thread", milliseconds(1000));
  const auto t0 = ConditionLog::Clock::time_point{} + std::chrono::hours(1);
  cond.Hit("a", t0);
  cond.Clear(t0 + milliseconds(10));
  cond.Hit("b", t0 + milliseconds(20));
  size_t starts = 0;
  for (auto& l : capture.Lines()) starts += l.find("no thread: a") != std::string::npos || l.find("no thread: b") != std::string::npos;
  EXPECT_EQ(starts, 2u);
}

}  // namespace
}  // namespace nta::log

namespace nta::log {
namespace {

// A gated thread writes `burst` lines a period; the next line after the pause says how many
// were held back; other threads and fatal lines are not gated.
TEST(Gate, BurstPerPeriodThenTheCountOfWhatWasHeld) {
  Capture capture;
  Gate gate(2, std::chrono::milliseconds(200));
  {
    GateScope scope(&gate);
    for (int i = 0; i < 10; ++i) LOG_INFO("gated line {}", i);
    std::thread other([] { LOG_INFO("ungated line"); });
    other.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    LOG_INFO("gated line after the pause");
  }
  LOG_INFO("after the scope");
  std::vector<std::string> got;
  for (const auto& line : capture.Lines())
    if (line.find(" line") != std::string::npos || line.find("after the scope") != std::string::npos)
      got.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(got, (std::vector<std::string>{"gated line 0", "gated line 1", "ungated line",
                                           "gated line after the pause (8 lines of this job held back)",
                                           "after the scope"}));
}

// Jobs under one organization's gate: what the parent holds back is counted by the job.
TEST(Gate, AParentBoundsItsChildrenTogether) {
  auto org = std::make_shared<Gate>(1, std::chrono::seconds(60));
  Gate a(5, std::chrono::seconds(60), org), b(5, std::chrono::seconds(60), org);
  uint64_t held = 0;
  EXPECT_TRUE(a.Pass(held));
  EXPECT_FALSE(a.Pass(held));
  EXPECT_FALSE(b.Pass(held));
  EXPECT_FALSE(b.Pass(held));
}

}  // namespace
}  // namespace nta::log
