#include "cmd/jobs/jobs.h"


#include "platform/log/log.h"

namespace nta::cmd::jobs {

void LaunchObjectStorageSync(const config::manager::ConfigManager& manager, task::TaskGroup& tasks) {
  bool sync = false;
  types::ID org, region;
  {
    auto cfg = manager.Read();
    sync = cfg->Backends.ES.SyncOldValues.value_or(false);
    org = cfg->Admin.ForcedOrg;
    region = cfg->Admin.ForcedRegion;
  }
  if (!sync) return;
  tasks.Spawn("ossync", [manager, org, region](std::stop_token stop, const Context&) {
    while (!stop.stop_requested()) {
      LOG_INFO("Waiting for config changes to run timetravel...");
      // A bounded wait, so that a stop request is seen without a configuration change.
      uint64_t seen = manager.Generation();
      while (!stop.stop_requested() && manager.WaitPast(seen, std::chrono::milliseconds(200)) == seen) {
      }
      if (stop.stop_requested()) return;
      LOG_INFO("Archive re-index for {} / {} is not available in this build", org, region);
    }
  });
}

}  // namespace nta::cmd::jobs
