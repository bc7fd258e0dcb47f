// Start-up wiring: the listener set-ups and the job runtime, each filled from the
// composition root's shared clients.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "configmanager/manager.h"
#include "platform/error/error.h"
#include "scheduler/scheduler.h"
#include "services/services.h"

namespace nta::cmd {

// Serves until the listener stops (or `stop` is requested) and returns the error that
// stopped it.
using ListenerStart = std::function<Status(std::stop_token stop)>;
// Sets one listener up and returns its start function. The query, admin and upload
// set-ups make their router with the request-metrics middleware first; the metrics
// listener's has none.
using ListenerSetup = std::function<Result<ListenerStart>(const configmanager::ConfigManager&)>;

// What the scheduler and the administration triggers share: one job table (so one
// autogrouping lock), one set of job series and the environment over the root's clients.
struct JobRuntime {
  scheduler::JobTable table = scheduler::DefaultJobTable();
  std::shared_ptr<jobs::metrics::JobMetrics> metrics;
  // Without the stores opened on first use (kv, es): whoever runs a job fills those.
  scheduler::JobEnv env;
};

// Builds the process's job runtime over the root and registers its job series.
std::shared_ptr<JobRuntime> NewJobRuntime(services::Services& services);

struct ListenerSetups {
  ListenerSetup query, metrics, admin, upload;
  std::shared_ptr<JobRuntime> jobs;
};

// The listener set-ups of this build, over the composition root's clients.
ListenerSetups DefaultListenerSetups(services::Services& services);

}  // namespace nta::cmd
