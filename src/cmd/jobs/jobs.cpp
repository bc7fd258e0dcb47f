#include "cmd/jobs/jobs.h"

#include <thread>

#include "platform/log/log.h"

namespace nta::cmd::jobs {

void LaunchObjectStorageSync(const config::manager::ConfigManager& manager) {
  bool sync = false;
  types::ID org, region;
  {
    auto cfg = manager.Read();
    sync = cfg->Backends.ES.SyncOldValues.value_or(false);
    org = cfg->Admin.ForcedOrg;
    region = cfg->Admin.ForcedRegion;
  }
  if (!sync) return;
  std::thread([manager, org, region] {
    while (true) {
      LOG_INFO("Waiting for config changes to run timetravel...");
      manager.Wait();
      LOG_INFO("Archive re-index for {} / {} is not available in this build", org, region);
    }
  }).detach();
}

}  // namespace nta::cmd::jobs
