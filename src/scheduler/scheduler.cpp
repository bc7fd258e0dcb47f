#include "scheduler/scheduler.h"

#include <atomic>
#include <thread>

#include "platform/log/log.h"

namespace nta::scheduler {

struct Scheduler::Loop {
  std::atomic<bool> started{false};
};

Scheduler::Scheduler(Context ctx, config::manager::ConfigManager manager, types::ID forced_org,
                     types::ID forced_region)
    : ctx_(std::move(ctx)),
      manager_(std::move(manager)),
      forced_org_(std::move(forced_org)),
      forced_region_(std::move(forced_region)),
      loop_(std::make_shared<Loop>()) {}

Scheduler::~Scheduler() { ctx_.Cancel(); }

void Scheduler::Start() {
  if (loop_->started.exchange(true)) return;
  // The loop follows region updates until the context ends; with no jobs there is
  // nothing to rebuild, so a notice is only logged.
  std::thread([ctx = ctx_, manager = manager_] {
    while (!ctx.Done()) {
      auto update = manager.WaitRegionFor(std::chrono::milliseconds(1000));
      if (update) LOG_DEBUG("Region configuration of {} / {} changed", update->Org, update->Region);
    }
  }).detach();
}

Result<std::shared_ptr<Scheduler>> NewSchedulerContext(const Context& ctx,
                                                       const config::manager::ConfigManager& manager) {
  types::ID org, region;
  {
    auto cfg = manager.Read();
    org = cfg->Admin.ForcedOrg;
    region = cfg->Admin.ForcedRegion;
  }
  return std::make_shared<Scheduler>(ctx.WithCancel(), manager, org, region);
}

}  // namespace nta::scheduler
