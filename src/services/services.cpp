/*
 * Wires up what the server process shares and hands it out on request. Construction sets up the
 * HTTP client, core tokens and thread pool from the loaded configuration, while stores, backends
 * and the database pool are opened by the first getter that needs them. A getter locks a mutex,
 * builds what is absent, and stores it only on success, so a failed call leaves nothing half set
 * and a later one tries again. The key-value store and the backends share one mutex and the
 * database pool has its own. Stop ends the work first, then releases what that work was using.
 */
#include "services/services.h"

#include "backends/build.h"
#include "backends/elasticsearch/elasticsearch.h"
#include "backends/nta/nta.h"
#include "backends/objectstorage/objectstorage.h"
#include "backends/redis/redis.h"
#include "database/model/migrations.h"
#include "kv/objectstorage/objectstorage.h"
#include "kv/redis.h"
#include "platform/http/server.h"
#include "platform/log/log.h"

namespace nta::services {

// The callback runs only when InitManagerKVStore needs the combined store. For the other kinds
// `watch` stays null, which tells the manager there is no client to subscribe through.
Result<configmanager::ManagerStore> OpenManagerStore(const config::Config& cfg) {
  std::shared_ptr<redis::Client> watch;
  auto store = kv::InitManagerKVStore(
      configmanager::KVSettingsOf(cfg), [&]() -> Result<std::shared_ptr<kv::LockingKVStore>> {
        auto combo = kv::objectstorage::InitComboKVStore(cfg.KV.Host, cfg.KV.Password, cfg.UniqueApplicationId,
                                                         cfg.Backends.ObjectStorage);
        NTA_TRY(combo);
        // Read before the move below, which leaves *combo empty.
        if ((*combo)->Redis) watch = (*combo)->Redis->Rdb();
        return std::shared_ptr<kv::LockingKVStore>(std::move(*combo));
      });
  NTA_TRY(store);
  return configmanager::ManagerStore{.store = std::move(*store), .watch = std::move(watch)};
}

configmanager::ManagerOptions ManagerOptions() {
  configmanager::ManagerOptions options;
  options.open_store = OpenManagerStore;
  return options;
}

Result<std::unique_ptr<Services>> Services::Load(std::string_view config_path) {
  auto manager = configmanager::LoadConfig(config_path, ManagerOptions());
  NTA_TRY(manager);
  return std::make_unique<Services>(std::move(*manager));
}

namespace {
// Connections the enabled listeners accept together.
size_t ListenerConnections(const config::Config& cfg) {
  size_t listeners = 0;
  // The casts give the braced list one element type, the common base of the four settings.
  for (const config::HTTPConfig* l : {static_cast<const config::HTTPConfig*>(&cfg.HTTP.Query),
                                      static_cast<const config::HTTPConfig*>(&cfg.HTTP.Admin),
                                      static_cast<const config::HTTPConfig*>(&cfg.HTTP.Metrics),
                                      static_cast<const config::HTTPConfig*>(&cfg.HTTP.Upload)})
    if (l->GetEnabled()) ++listeners;
  return listeners * http::Limits{}.max_connections;
}
}  // namespace

size_t PoolThreadsFor(const config::Config& cfg) {
  // With no listener enabled this is 0 + 65 + 256 = 321 threads; each enabled listener adds
  // max_connections.
  return ListenerConnections(cfg) + kJobThreads + kQueryHelperThreads;
}

// The core tokens, with each flow's queue bounded as the settings say; refusals are counted
// by listener.
namespace {
std::shared_ptr<task::CoreTokens> NewCores(const config::Config& cfg) {
  // Unset: as many as the listeners' connections, so that one organization busy on all of
  // them alone is never refused.
  const int64_t queue = cfg.HTTP.CpuQueuePerFlow;
  // A setting of 8 bounds each flow's queue at 8; 0 or a negative value falls back to the
  // connection count.
  auto cores = std::make_shared<task::CoreTokens>(0, task::CoreTokens::kHandoffAfter,
                                                  queue > 0 ? static_cast<size_t>(queue) : ListenerConnections(cfg));
  auto refused = metrics::NewCounterVec({.ns = cfg.Admin.Prometheus.Namespace,
                                         .subsystem = "http",
                                         .name = "cpu_queue_refused_total",
                                         .help = "Requests answered 503: their flow queued as many as it may for the cores"},
                                        {"listener"});
  // A second instance in one process (tests) counts unexposed.
  if (Status registered = metrics::DefaultRegistry().Register(refused); !registered) refused.reset();
  // The callback holds its own reference to the counter, so the counter lives as long as the
  // callback does.
  if (refused) cores->OnRefused([refused](const std::string& listener) { refused->WithLabelValues({listener}).Inc(); });
  return cores;
}
}  // namespace

// Members are initialised in the order the class declares them. config_ must come first, because
// cores_ and pool_ read its snapshot after `manager` has been moved from, and pool_ must precede
// query_helpers_, which takes a share of it.
Services::Services(configmanager::ConfigManager manager)
    : config_(std::move(manager)),
      http_(std::make_shared<http::Client>()),
      cores_(NewCores(config_.Snapshot())),
      // Handlers ran on 1 MiB stacks on the listeners' own pools; the stack is virtual,
      // a thread touches only the pages it uses.
      pool_(std::make_shared<task::ElasticPool>(task::ElasticPool::Options{
          .max_threads = PoolThreadsFor(config_.Snapshot()), .stack_bytes = 1u << 20, .name = "task"})),
      query_helpers_(std::make_shared<task::PoolShare>(pool_, kQueryHelperThreads)) {}

Services::~Services() { Stop(); }

void Services::Stop() {
  // Tasks first: listeners and jobs still use the clients below. Then what the pool still
  // runs (a handler past its listener's grace, a job) ends before the clients go.
  tasks_.Stop();
  pool_->Stop();
  {
    // mu_ is released before pg_mu_ is taken, so the two are not nested. A repeated call still
    // passes through both stops above, then returns here without releasing or closing a second
    // time.
    sync::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    backends_.reset();
    archive_.reset();
    search_backend_.reset();
    elasticsearch_.reset();
    seen_paths_.reset();
    kv_.reset();
  }
  {
    sync::MutexLock lock(pg_mu_);
    pg_.reset();
  }
  config_.Close();
}

// mu_ is held while the store is opened, so concurrent first callers end up sharing one store. On
// failure kv_ stays null.
Result<std::shared_ptr<kv::KVStore>> Services::KV() {
  sync::MutexLock lock(mu_);
  if (kv_) return kv_;
  kv::KVSettings settings;
  {
    auto cfg = config_.Read();
    settings = configmanager::KVSettingsOf(*cfg);
  }
  // Both flags are needed: with the store disabled, use_local_kv has no effect here and
  // InitKVStore decides by the settings.
  if (settings.enabled && settings.use_local_kv) {
    // The local file store is one file: share the manager's.
    kv_ = config_.Store();
    return kv_;
  }
  // Opened outside the manager's lock: a Redis store talks to its server.
  auto store = kv::InitKVStore(settings);
  NTA_TRY(store);
  kv_ = *store;
  return kv_;
}

// Each factory leaves a typed pointer in a local of this function, and the members are assigned
// only once BuildBackends has succeeded for the whole list. If a later backend fails, the handles
// of earlier ones go away with the locals.
Status Services::BuildBackendsLocked() {
  // The optional itself marks the build as done, so an empty list (every backend disabled) is not
  // built again.
  if (backends_) return {};
  std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> archive;
  backends::BackendFactories factories;
  // This factory and those for search and Redis capture locals by reference, so they must not be
  // called after this function returns.
  factories.object_storage = [&archive](const types::UUID& app, const config::ObjectStorageBackendConfig& cfg)
      -> Result<std::shared_ptr<backends::DataBackend>> {
    auto built = backends::objectstorage::NewContext(app, cfg);
    NTA_TRY(built);
    // The list knows the backend only by its base type; this keeps the same object under its full
    // type.
    archive = *built;
    return std::shared_ptr<backends::DataBackend>(*built);
  };
  factories.forwarder = [this](configmanager::ConfigManager mgr) {
    return backends::nta::MakeForwarderBackend(std::move(mgr), Metrics());
  };
  std::shared_ptr<backends::elasticsearch::ESIngestionContext> search;
  factories.elasticsearch = [&search](std::string_view ns, const config::ESBackendConfig& cfg)
      -> Result<std::shared_ptr<backends::DataBackend>> {
    auto built = backends::elasticsearch::ESIngestionContext::NewContext(ns, cfg);
    NTA_TRY(built);
    search = *built;
    return std::shared_ptr<backends::DataBackend>(*built);
  };
  std::shared_ptr<backends::redis::RedisBackendContext> seen_paths;
  factories.redis = [&seen_paths](configmanager::ConfigManager mgr) -> Result<std::shared_ptr<backends::DataBackend>> {
    auto built = backends::redis::RedisBackendContext::NewContext(std::move(mgr));
    NTA_TRY(built);
    seen_paths = *built;
    return std::shared_ptr<backends::DataBackend>(*built);
  };
  auto list = backends::BuildBackends(config_, factories);
  NTA_TRY(list);
  archive_ = std::move(archive);
  // Taken before `search` is moved on the next line. A disabled search backend leaves both handles
  // null.
  elasticsearch_ = search ? search->client() : nullptr;
  search_backend_ = std::move(search);
  seen_paths_ = std::move(seen_paths);
  backends_ = std::move(*list);
  return {};
}

template <typename T>
Result<T> Services::Built(T Services::*handle) {
  // Taking a pointer to member lets the read happen under mu_, after the build.
  // Built(&Services::archive_) thus returns a copy of the archive pointer, and a disabled backend
  // gives a successful result holding null.
  sync::MutexLock lock(mu_);
  NTA_TRY(BuildBackendsLocked());
  return this->*handle;
}

Result<backends::BackendList> Services::Backends() {
  sync::MutexLock lock(mu_);
  NTA_TRY(BuildBackendsLocked());
  return *backends_;
}

Result<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>> Services::Archive() {
  return Built(&Services::archive_);
}

Result<std::shared_ptr<backends::elasticsearch::ESIngestionContext>> Services::SearchBackend() {
  return Built(&Services::search_backend_);
}

Result<std::shared_ptr<backends::redis::RedisBackendContext>> Services::SeenPaths() {
  return Built(&Services::seen_paths_);
}

Result<std::shared_ptr<clients::elasticsearch::Client>> Services::Elasticsearch() {
  return Built(&Services::elasticsearch_);
}

Result<clients::postgres::PostgresClient> Services::Postgres(const Context& ctx) {
  sync::MutexLock lock(pg_mu_);
  return PostgresLocked(ctx);
}

Result<clients::postgres::PostgresClient> Services::PostgresLocked(const Context& ctx) {
  // A failed open leaves pg_ empty, so the next caller tries to connect again.
  if (!pg_) {
    auto pool = clients::postgres::NewClient(ctx, config_);
    NTA_TRY(pool);
    pg_ = *pool;
  }
  return *pg_;
}

Result<clients::postgres::PostgresClient> Services::Tenancy(const Context& ctx) {
  sync::MutexLock lock(pg_mu_);
  // Uses the Locked variant because pg_mu_ is already held; Postgres() would take it a second
  // time.
  if (auto pool = PostgresLocked(ctx); !pool) return pool;
  if (!migrated_) {
    // The runner serialises concurrent starts of several processes with an advisory
    // lock and leaves a current schema alone.
    NTA_TRY(database::model::Init(ctx, *pg_));
    // Set only after Init succeeds. If Init fails, the pool is kept and the next call runs the
    // migration again.
    migrated_ = true;
  }
  return *pg_;
}

}  // namespace nta::services
