// The composition root: everything the server process shares, built once by the server
// command and handed to each component by reference.
//
// Clients that talk to other services are opened on first use, so that a process whose
// listeners never need one (say, no upload listener) never connects to it, and so that a
// failure surfaces where the component that needs it is set up. Stop() (or the
// destructor) stops the background tasks newest first, then drops the backends, the
// stores and the configuration manager's watcher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "backends/backend.h"
#include "clients/elasticsearch/client.h"
#include "clients/postgres/postgres.h"
#include "configmanager/manager.h"
#include "kv/kv.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/metrics/metrics.h"
#include "platform/sync/mutex.h"
#include "platform/task/core_tokens.h"
#include "platform/task/elastic_pool.h"
#include "platform/task/task_group.h"

namespace nta::backends::objectstorage {
class ObjectStorageBackendContext;
}
namespace nta::backends::elasticsearch {
class ESIngestionContext;
}
namespace nta::backends::redis {
class RedisBackendContext;
}

namespace nta::services {

// The configuration manager's store for the loaded configuration: the no-op or local file
// store where `kv_store` asks for one, else the combined object-storage and Redis store,
// whose Redis client the stored-overlay watcher subscribes through.
Result<configmanager::ManagerStore> OpenManagerStore(const config::Config& cfg);

// The configuration manager's options in this build: its store opened by OpenManagerStore.
configmanager::ManagerOptions ManagerOptions();

// Bounds of the process's pool: helpers of GraphQL root fields in flight at once (past it
// a query's fields run on its own thread), and the scheduler's workers (its default
// max_parallel_jobs plus the autogrouping lane).
inline constexpr size_t kQueryHelperThreads = 256;
inline constexpr size_t kJobThreads = 64 + 1;
// The pool's ceiling for these settings: one thread per connection of each enabled
// listener (a connection has at most one request in flight), the jobs' and the helpers'.
size_t PoolThreadsFor(const config::Config& cfg);

class Services {
 public:
  // Loads the configuration (defaults, file, environment, stored overlay).
  static Result<std::unique_ptr<Services>> Load(std::string_view config_path);
  explicit Services(configmanager::ConfigManager manager);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const configmanager::ConfigManager& Config() const { return config_; }
  metrics::Registry& Metrics() const { return metrics::DefaultRegistry(); }
  // The outbound HTTP client for peers without settings of their own (webhooks).
  const std::shared_ptr<http::Client>& HTTP() const { return http_; }
  // The process's long-lived tasks: listeners, scheduler, watchers.
  task::TaskGroup& Tasks() { return tasks_; }
  // The one set of core tokens that every CPU-heavy section of the process takes (one
  // per usable CPU), so that CPU work never runs wider than the cores.
  const std::shared_ptr<task::CoreTokens>& Cores() const { return cores_; }
  // The process's one elastic task pool: every listener's handlers, the GraphQL engine's
  // root-field helpers and the scheduler's jobs run on its threads. Its ceiling is the sum
  // of their bounds (PoolThreadsFor), so requests never queue (a thread is started when
  // none is idle) and no kind of work takes the threads another is sized for.
  const std::shared_ptr<task::ElasticPool>& Pool() const { return pool_; }
  // The GraphQL helpers' bounded share of Pool().
  const std::shared_ptr<task::PoolShare>& QueryHelpers() const { return query_helpers_; }

  // The key-value store of the upload routes and jobs: the manager's own for the local
  // file store (one file, one writer), else one opened from the `kv_store` settings.
  Result<std::shared_ptr<kv::KVStore>> KV();
  // The enabled data backends in their fixed order; the first that cannot be built fails
  // the call (and the next call tries again).
  Result<backends::BackendList> Backends();
  // Typed handles of backends in that list, each null when its backend is disabled.
  // The archive (object storage):
  Result<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>> Archive();
  // The search backend, whose index management the administration routes use:
  Result<std::shared_ptr<backends::elasticsearch::ESIngestionContext>> SearchBackend();
  // The Redis backend, which keeps the seen fact and report paths:
  Result<std::shared_ptr<backends::redis::RedisBackendContext>> SeenPaths();
  // The search backend's client:
  Result<std::shared_ptr<clients::elasticsearch::Client>> Elasticsearch();
  // The tenancy database's pool, opened on first use.
  Result<clients::postgres::PostgresClient> Postgres(const Context& ctx);
  // The same pool with the tenancy schema brought up to date, once per process, whoever
  // asks first.
  Result<clients::postgres::PostgresClient> Tenancy(const Context& ctx);

  // Stops the tasks (newest first) and releases the shared clients. Idempotent.
  void Stop();

 private:
  Status BuildBackendsLocked() NTA_REQUIRES(mu_);
  // Builds the backends when they are not yet, then reads the member `handle` under mu_.
  template <typename T>
  Result<T> Built(T Services::*handle);
  Result<clients::postgres::PostgresClient> PostgresLocked(const Context& ctx) NTA_REQUIRES(pg_mu_);

  configmanager::ConfigManager config_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<task::CoreTokens> cores_;
  std::shared_ptr<task::ElasticPool> pool_;
  std::shared_ptr<task::PoolShare> query_helpers_;

  sync::Mutex mu_;
  std::shared_ptr<kv::KVStore> kv_ NTA_GUARDED_BY(mu_);
  std::optional<backends::BackendList> backends_ NTA_GUARDED_BY(mu_);
  std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> archive_ NTA_GUARDED_BY(mu_);
  std::shared_ptr<backends::elasticsearch::ESIngestionContext> search_backend_ NTA_GUARDED_BY(mu_);
  std::shared_ptr<clients::elasticsearch::Client> elasticsearch_ NTA_GUARDED_BY(mu_);
  std::shared_ptr<backends::redis::RedisBackendContext> seen_paths_ NTA_GUARDED_BY(mu_);
  bool stopped_ NTA_GUARDED_BY(mu_) = false;
  sync::Mutex pg_mu_;
  std::optional<clients::postgres::PostgresClient> pg_ NTA_GUARDED_BY(pg_mu_);
  bool migrated_ NTA_GUARDED_BY(pg_mu_) = false;

  // Last member: destroyed (stopped) first.
  task::TaskGroup tasks_;
};

}  // namespace nta::services
