// The administration routes "/admin" of the query and admin listeners: the live
// configuration and its stored overlay, the region configuration of the administration
// scope (no organization, no region), job triggers, deletions of indexed documents, a
// test alert and the metrics, all behind the permission "admin:nta". The "/billing"
// group is mounted after it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "config/config.h"
#include "configmanager/manager.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/http/router.h"
#include "platform/task/task_group.h"
#include "scheduler/scheduler.h"
#include "webhooks/webhooks.h"

namespace nta::backends::elasticsearch {
class ESIngestionContext;
}
namespace nta::clients::elasticsearch {
class Client;
}
namespace nta::kv {
class KVStore;
}

namespace nta::admin {

using configmanager::ConfigManager;

inline constexpr std::string_view kAdminScope = "admin:nta";
// The store's named lock that serialises read-merge-write of the stored overlay across
// instances (Redis) or within one (local stores).
inline constexpr std::string_view kStoredConfigLock = "nta-stored-config-lock";

// Serialises the overlay's read-merge-write: a process mutex shared by every listener's
// group, then the store's named lock.
struct SaveLock {
  std::timed_mutex mu;
  std::chrono::milliseconds wait{60000};
};

// What the routes need beyond the configuration manager (which each handler holds from
// registration); one per process, shared by the listeners (each listener still builds
// its own busy flags).
struct Deps {
  // The job entry points the trigger routes call; an entry that is not set answers a
  // failure naming the job.
  scheduler::JobTable jobs = scheduler::DefaultJobTable();
  // The environment handed to triggered jobs, without the stores below; an unset
  // manager is the routes' own.
  scheduler::JobEnv job_env;
  // The stores of the environment, opened at each trigger so that they are opened only
  // when a job runs; unset ones stay empty in the environment.
  std::function<Result<std::shared_ptr<kv::KVStore>>()> kv;
  std::function<Result<std::shared_ptr<clients::elasticsearch::Client>>()> es;
  // The process's search backend (the root's client) for the deletion routes.
  std::function<Result<std::shared_ptr<backends::elasticsearch::ESIngestionContext>>()> search;
  // The outbound client and options of the test alert.
  std::shared_ptr<const http::Client> http;
  webhooks::WebhookOptions webhook;
  // Owner of the background runs of cloud fetch and CUSUM (one waiting task per route
  // and listener). Without it those routes answer 500.
  task::TaskGroup* tasks = nullptr;
  std::shared_ptr<SaveLock> save_lock = std::make_shared<SaveLock>();
  // The "/billing" group's routes; the group stays empty without them.
  std::function<void(http::RouterGroup&, const ConfigManager&)> billing;
};

// The "/admin" group and then the "/billing" group; called once per listener after the
// authentication middleware is in place.
void RegisterAdminHandler(http::Router& router, const ConfigManager& manager, const Deps& deps);
// The group under `prefix`: its row (body cap, labels, the scope check), then the 16 routes.
void registerAdminHandler(std::string_view prefix, http::Router& router, const ConfigManager& manager,
                          const Deps& deps);

// Merges `update` into the stored overlay (or stores it as the overlay when none is
// stored) and saves it, under `lock`.
Status saveConfig(const ConfigManager& manager, const config::Config& update, SaveLock& lock);

}  // namespace nta::admin
