// Server start-up: configuration, jobs, then the listeners.
#pragma once

#include <functional>
#include <string>

#include "config/manager/manager.h"
#include "platform/error/error.h"

namespace nta::cmd {

// Serves until the listener stops and returns the error that stopped it.
using ListenerStart = std::function<Status()>;
// Sets one listener up and returns its start function. The query, admin and upload
// set-ups make their router with the request-metrics middleware first; the metrics
// listener's has none.
using ListenerSetup = std::function<Result<ListenerStart>(const config::manager::ConfigManager&)>;

struct ListenerSetups {
  ListenerSetup query, metrics, admin, upload;
};

// The listener set-ups of this build. Until the HTTP listeners are linked in, each one
// logs that its listener is not available and returns a start function that serves
// nothing and never returns (the process keeps running its jobs, as with no listener).
ListenerSetups DefaultListenerSetups();

// The server command: loads the configuration, logs it masked, starts the jobs and
// returns what RunServer returns.
Status RunServerCommand(const std::string& config_path, const ListenerSetups& setups = DefaultListenerSetups());

// Starts the job machinery; failures end the process.
void LaunchJobs(const config::manager::ConfigManager& manager);

// Starts the enabled listeners (query, metrics, admin, upload, one after another) and
// returns the first error any of them returns.
Status RunServer(const config::manager::ConfigManager& manager, const ListenerSetups& setups);

}  // namespace nta::cmd
