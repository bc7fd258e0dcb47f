#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/listener.h"

namespace nta::http {
namespace {

struct Holder : SessionBase {
  void Close() override {}
  void CloseIfIdle() override {}
  asio::any_io_executor Executor() override { return {}; }
  const std::string& Remote() const override { return remote; }
  std::shared_ptr<SessionBase> Shared() override { return nullptr; }
  std::string remote = "peer";
};

// A connection shed for the budget gives its room back at once and is named to be closed
// once; closed later on its own loop, if its header reads on before that, it takes nothing
// more and is not named again (it closes itself), so that shed headers never hold more
// than the budget counts and none is shed twice.
TEST(HeaderBudget, AShedConnectionIsShedOnceAndTakesNothingMoreBeforeItCloses) {
  HeaderBudget budget(100);
  auto a = std::make_shared<Holder>();
  auto b = std::make_shared<Holder>();
  HeaderBudget::Entry ea, eb;
  ea.owner = a;
  eb.owner = b;
  std::vector<std::shared_ptr<SessionBase>> shed;
  EXPECT_TRUE(budget.Hold(ea, 60, shed));
  EXPECT_TRUE(shed.empty());
  EXPECT_TRUE(budget.Hold(eb, 60, shed));
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], a);  // the oldest
  EXPECT_EQ(budget.InUse(), 60u);
  shed.clear();
  EXPECT_FALSE(budget.Hold(ea, 90, shed));
  EXPECT_TRUE(shed.empty());
  EXPECT_EQ(budget.InUse(), 60u);  // b kept its room, a took none
  EXPECT_EQ(budget.Shed(), 1u);
  budget.Release(ea);
  budget.Release(eb);
  EXPECT_EQ(budget.InUse(), 0u);
}

// An entry whose own growth takes the budget past its limit is shed like any other when
// it is the oldest, and named once.
TEST(HeaderBudget, AnEntryCanShedItself) {
  HeaderBudget budget(100);
  auto a = std::make_shared<Holder>();
  auto b = std::make_shared<Holder>();
  HeaderBudget::Entry ea, eb;
  ea.owner = a;
  eb.owner = b;
  std::vector<std::shared_ptr<SessionBase>> shed;
  EXPECT_TRUE(budget.Hold(ea, 30, shed));
  EXPECT_TRUE(budget.Hold(eb, 30, shed));
  EXPECT_FALSE(budget.Hold(ea, 80, shed));
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], a);
  EXPECT_EQ(budget.InUse(), 30u);
  shed.clear();
  EXPECT_FALSE(budget.Hold(ea, 10, shed));
  EXPECT_TRUE(shed.empty());
  EXPECT_EQ(budget.Shed(), 1u);
  budget.Release(eb);
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace nta::http
