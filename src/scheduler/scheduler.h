// The per-region job scheduler. The jobs themselves are not part of this build yet: the
// scheduler is built and started in the start-up order, holds no job lists, and its
// loop only follows the region-update channel.
#pragma once

#include <memory>
#include <stop_token>

#include "config/manager/manager.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace nta::scheduler {

class Scheduler {
 public:
  Scheduler(Context ctx, config::manager::ConfigManager manager, types::ID forced_org, types::ID forced_region);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The scheduler's loop, run by its owner on a task of its own until `stop` is
  // requested or `ctx` ends.
  void Run(std::stop_token stop, const Context& ctx);

  const types::ID& ForcedOrg() const { return forced_org_; }
  const types::ID& ForcedRegion() const { return forced_region_; }

 private:
  struct Loop;
  Context ctx_;
  config::manager::ConfigManager manager_;
  types::ID forced_org_;
  types::ID forced_region_;
  std::shared_ptr<Loop> loop_;
};

// Reads admin.forced_org and admin.forced_region under the read lock and builds the
// scheduler under a cancellable child of `ctx`.
Result<std::shared_ptr<Scheduler>> NewSchedulerContext(const Context& ctx, const config::manager::ConfigManager& manager);

}  // namespace nta::scheduler
