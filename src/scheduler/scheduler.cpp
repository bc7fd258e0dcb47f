#include "scheduler/scheduler.h"

#include <atomic>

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

void Scheduler::Run(std::stop_token stop, const Context& ctx) {
  if (loop_->started.exchange(true)) return;
  // The loop follows region updates until it is stopped; with no jobs there is nothing
  // to rebuild, so a notice is only logged.
  while (!stop.stop_requested() && !ctx.Done() && !ctx_.Done()) {
    auto update = manager_.WaitRegionFor(std::chrono::milliseconds(200));
    if (update) LOG_DEBUG("Region configuration of {} / {} changed", update->Org, update->Region);
  }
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
