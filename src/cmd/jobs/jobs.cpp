#include "cmd/jobs/jobs.h"

#include "platform/log/log.h"
#include "platform/time/time.h"

namespace nta::cmd::jobs {

bool LaunchObjectStorageSync(const configmanager::ConfigManager& manager,
                             std::shared_ptr<::nta::jobs::metrics::JobMetrics> metrics, task::TaskGroup& tasks,
                             ::nta::jobs::objectstorage_sync::JobFactory factory) {
  bool sync = false, archive_on = false, search_on = false;
  types::ID org, region;
  {
    auto cfg = manager.Read();
    sync = cfg->Backends.ES.SyncOldValues.value_or(true);
    archive_on = cfg->Backends.ObjectStorage.Enabled.value_or(false);
    search_on = cfg->Backends.ES.Enabled.value_or(false);
    org = cfg->Admin.ForcedOrg;
    region = cfg->Admin.ForcedRegion;
  }
  if (!sync) return false;
  // The job reads the archive and writes the search index: it must not write into a
  // search engine the operator turned off, nor run without an archive to read.
  if (!archive_on || !search_on) {
    LOG_INFO("timetravel needs the archive and the search backend; not started");
    return false;
  }
  return tasks.Spawn("ossync", [manager, metrics, org, region, factory = std::move(factory)](
                                   std::stop_token stop, const Context& ctx) {
    while (!stop.stop_requested()) {
      LOG_INFO("Waiting for config changes to run timetravel...");
      // Taken before waiting, so changes made during the last run do not start another;
      // a bounded wait, so that a stop request is seen without a configuration change.
      uint64_t seen = manager.Generation();
      while (!stop.stop_requested() && manager.WaitPast(seen, std::chrono::milliseconds(200)) == seen) {
      }
      if (stop.stop_requested()) return;
      auto job = factory(manager, metrics, time::Time::Now());
      if (!job) {
        LOG_INFO("{}", job.error().Text());
        continue;
      }
      if (auto st = (*job)->RunObjectStorageSyncJob(ctx, org, region); !st) {
        LOG_INFO("{}", st.error().Text());
      }
    }
  });
}

}  // namespace nta::cmd::jobs
