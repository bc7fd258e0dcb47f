// Start-up of the archive re-index task ("timetravel"), which re-indexes the archive
// into the search index once after every configuration change.
#pragma once

#include <memory>

#include "configmanager/manager.h"
#include "jobs/metrics/metrics.h"
#include "jobs/objectstorage_sync/objectstorage_sync.h"
#include "platform/task/task_group.h"

namespace nta::cmd::jobs {

// When backends.elasticsearch.sync_old_values holds (and both the archive and the search
// backend are enabled), starts in `tasks` the task that makes a job with `factory` and
// runs it for the forced organization and region after every configuration change;
// else returns at once. True when the task was started.
bool LaunchObjectStorageSync(const configmanager::ConfigManager& manager,
                             std::shared_ptr<::nta::jobs::metrics::JobMetrics> metrics, task::TaskGroup& tasks,
                             ::nta::jobs::objectstorage_sync::JobFactory factory =
                                 ::nta::jobs::objectstorage_sync::NewObjectStorageSyncJob);

}  // namespace nta::cmd::jobs
