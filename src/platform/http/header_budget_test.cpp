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

// A connection shed for the budget is closed on its own loop, later: if its header reads
// on before that, it takes nothing more and is given to be closed again, so that shed
// headers never hold more than the budget counts.
TEST(HeaderBudget, AShedConnectionTakesNothingMoreBeforeItCloses) {
  HeaderBudget budget(100);
  auto a = std::make_shared<Holder>();
  auto b = std::make_shared<Holder>();
  HeaderBudget::Entry ea, eb;
  ea.owner = a;
  eb.owner = b;
  std::vector<std::shared_ptr<SessionBase>> shed;
  budget.Hold(ea, 60, shed);
  EXPECT_TRUE(shed.empty());
  budget.Hold(eb, 60, shed);
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], a);  // the oldest
  EXPECT_EQ(budget.InUse(), 60u);
  shed.clear();
  budget.Hold(ea, 90, shed);
  ASSERT_EQ(shed.size(), 1u);
  EXPECT_EQ(shed[0], a);
  EXPECT_EQ(budget.InUse(), 60u);  // b kept its room, a took none
  budget.Release(ea);
  budget.Release(eb);
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace nta::http
