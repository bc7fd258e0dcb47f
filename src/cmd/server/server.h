// Server start-up: configuration, jobs, then the listeners.
#pragma once

#include <memory>
#include <string>

#include "cmd/wiring.h"
#include "platform/error/error.h"
#include "services/services.h"

namespace nta::cmd {

// The server command: builds the composition root from the configuration, logs the
// configuration masked, starts the jobs and returns what RunServer returns.
Status RunServerCommand(const std::string& config_path);

// Starts the job machinery in the root's task group; failures end the process.
// Without a runtime, one is built here.
void LaunchJobs(services::Services& services, std::shared_ptr<JobRuntime> jobs = nullptr);

// Starts the enabled listeners (query, metrics, admin, upload, one after another) as
// tasks of the root and returns the first error any of them returns. Stopping the
// root's tasks stops the listeners, and this returns then too.
Status RunServer(services::Services& services, const ListenerSetups& setups);

// LaunchJobs, then RunServer: the whole server over a root the caller built.
Status Serve(services::Services& services, const ListenerSetups& setups);

}  // namespace nta::cmd
