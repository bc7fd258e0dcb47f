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

// Info lines that use up a job's budget never hide its failure: warnings and errors have a
// budget of their own, and each run's first one passes whatever is left of either (and of
// the parent's), carrying the count of what was held back.
TEST(Gate, EveryRunsFailureReachesTheLog) {
  Capture capture;
  auto org = std::make_shared<Gate>(1, std::chrono::seconds(60));
  Gate job(2, std::chrono::seconds(60), org, 1);
  for (int run = 0; run < 5; ++run) {
    RunMark mark;
    GateScope scope(&job, &mark);
    for (int i = 0; i < 4; ++i) LOG_INFO("run {} retrying {}", run, i);
    LOG_ERROR("run {} failed", run);
    LOG_ERROR("run {} failed again", run);
  }
  size_t failed = 0, again = 0, info = 0;
  for (const auto& line : capture.Lines()) {
    failed += line.find("failed (") != std::string::npos || line.ends_with("failed");
    again += line.find("failed again") != std::string::npos;
    info += line.find("retrying") != std::string::npos;
  }
  EXPECT_EQ(failed, 5u) << "one error line of every run";
  EXPECT_EQ(again, 1u) << "beyond the run's pass, the job's budget of one error line a minute";
  EXPECT_EQ(info, 1u);
  EXPECT_TRUE(capture.Contains("run 0 failed (3 lines of this job held back)"));
  EXPECT_TRUE(capture.Contains("run 1 failed (4 lines of this job held back)"));
}

// Without a run's pass, errors still have their own budget beside the info lines'.
TEST(Gate, WarningsAndErrorsHaveABudgetOfTheirOwn) {
  Gate gate(2, std::chrono::seconds(60), nullptr, 1);
  uint64_t held = 0;
  EXPECT_TRUE(gate.Pass(Level::info, held));
  EXPECT_TRUE(gate.Pass(Level::info, held));
  EXPECT_FALSE(gate.Pass(Level::info, held));
  EXPECT_TRUE(gate.Pass(Level::error, held));
  EXPECT_EQ(held, 1u);
  EXPECT_FALSE(gate.Pass(Level::warn, held));
}

}  // namespace
}  // namespace nta::log
