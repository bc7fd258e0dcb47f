// Start-up of the archive re-index task. The re-index job is not part of this build yet:
// the task follows configuration changes and logs that there is no job to run.
#pragma once

#include "config/manager/manager.h"
#include "platform/task/task_group.h"

namespace nta::cmd::jobs {

// When backends.elasticsearch.sync_old_values holds, starts the task that runs the
// archive re-index after every configuration change in `tasks`; else returns at once.
void LaunchObjectStorageSync(const config::manager::ConfigManager& manager, task::TaskGroup& tasks);

}  // namespace nta::cmd::jobs
