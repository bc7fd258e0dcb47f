// Start-up wiring: which component fills each listener mount point, over the
// composition root's shared clients.
#include <mutex>

#include "admin/admin.h"
#include "admin/usage_meter.h"
#include "auth/middleware.h"
#include "backends/elasticsearch/elasticsearch.h"
#include "backends/objectstorage/objectstorage.h"
#include "auth/zr_proxy.h"
#include "clients/stripe/stripe.h"
#include "clients/tessary/tessary.h"
#include "cmd/wiring.h"
#include "cmd/server/listeners.h"
#include "database/model/regions.h"
#include "orgapi/handler.h"
#include "graphql/endpoint.h"
#include "graphql/graph/analytics.h"
#include "jobs/metrics/metrics.h"
#include "platform/log/log.h"
#include "upload/upload.h"

namespace nta::cmd {
namespace {

// The analytics resolvers' clients: the root's, opened on first use.
graphql::graph::AnalyticsClients AnalyticsClientsOf(services::Services& services) {
  services::Services* s = &services;
  return {
      .search = [s] { return s->Elasticsearch(); },
      .archive = [s] { return s->Archive(); },
      .seen_paths = [s] { return s->SeenPaths(); },
      .kv = [s] { return s->KV(); },
      .config = s->Config(),
      .tasks = s->Pool(),
  };
}

// One GraphQL engine per process, built when the first listener mounts the routes.
class EngineOnce {
 public:
  explicit EngineOnce(services::Services& services) : services_(&services) {}
  std::shared_ptr<const graphql::Engine> Get() {
    std::call_once(once_, [this] {
      std::string ns;
      {
        auto cfg = services_->Config().Read();
        ns = cfg->Admin.Prometheus.Namespace;
      }
      auto request_time = graphql::metrics::InitMetrics(services_->Metrics(), ns);
      if (!request_time) LOG_FATAL("{}", request_time.error().Text());
      graphql::graph::Resolver root(AnalyticsClientsOf(*services_), *request_time);
      // Acknowledgements kept in the legacy index move to the archive's store once.
      if (auto ok = root.Init(); !ok) LOG_FATAL("{}", ok.error().Text());
      auto query = std::make_shared<graphql::graph::AnalyticsResolver>(root);
      query_ = query;
      auto mutation = std::make_shared<graphql::graph::AnalyticsMutationResolver>(root);
      auto built = graphql::NewAnalyticsEngine(query, mutation, services_->Cores(), services_->QueryHelpers());
      if (!built) LOG_FATAL("{}", built.error().Text());
      engine_ = *built;
    });
    return engine_;
  }
  // The engine's query resolver: the process's one analytics resolver root.
  std::shared_ptr<graphql::graph::QueryResolver> Query() {
    Get();
    return query_;
  }

 private:
  services::Services* services_;
  std::once_flag once_;
  std::shared_ptr<const graphql::Engine> engine_;
  std::shared_ptr<graphql::graph::QueryResolver> query_;
};

// The organization API's clients, built for each listener that mounts it. The key-value
// store and the archive are opened first, though the API reads neither, so that a store
// that cannot be opened still stops the start-up here, as it always has.
Result<orgapi::OrgApiDeps> OrgApiDepsOf(services::Services& services) {
  auto kv = services.KV();
  NTA_TRY(kv);
  // Bounds opening the pool and the migrations.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto pool = services.Tenancy(ctx);
  NTA_TRY(pool);
  auto archive = services.Archive();
  NTA_TRY(archive);
  config::StripeConfig stripe_settings;
  config::TessaryConfig tessary_settings;
  {
    auto cfg = services.Config().Read();
    stripe_settings = cfg->Stripe;
    tessary_settings = cfg->Tessary;
  }
  auto billing = std::make_shared<const clients::stripe::Manager>(
      clients::stripe::NewManager(stripe_settings, services.HTTP()));
  auto workflow = clients::tessary::NewClient(tessary_settings, services.HTTP());
  NTA_TRY(workflow);
  return orgapi::OrgApiDeps{
      .pool = *pool,
      .billing = std::move(billing),
      .workflow = std::make_shared<const clients::tessary::TessaryClient>(std::move(*workflow)),
      .config = services.Config(),
  };
}

// The administration routes' needs over the root: one set for every listener, so that
// the overlay's save lock is shared; each listener still builds its own busy flags.
std::shared_ptr<admin::Deps> AdminDeps(services::Services& services, const std::shared_ptr<JobRuntime>& jobs,
                                       const std::shared_ptr<EngineOnce>& engine) {
  services::Services* s = &services;
  auto deps = std::make_shared<admin::Deps>();
  // The scheduler's own table and series: triggered runs take turns with scheduled ones
  // (one autogrouping lock) and are counted with them.
  deps->jobs = jobs->table;
  deps->job_env = jobs->env;
  deps->kv = [s] { return s->KV(); };
  deps->es = [s] { return s->Elasticsearch(); };
  deps->search = [s] { return s->SearchBackend(); };
  // The test alert posts through the jobs' webhook client (120 s a request), not the
  // shared client, whose 60 s would cut a slow receiver short.
  deps->http = jobs->env.http;
  deps->webhook = jobs->env.webhook;
  deps->tasks = &s->Tasks();
  admin::BillingDeps billing{
      .pool = [s](const Context& ctx) { return s->Tenancy(ctx); },
      .resolver = [engine] { return engine->Query(); },
      .tasks = s->Pool(),
  };
  deps->billing = [billing](http::RouterGroup& group, const configmanager::ConfigManager& manager) {
    admin::registerBillingHandler(group, manager, billing);
  };
  return deps;
}

}  // namespace

std::shared_ptr<JobRuntime> NewJobRuntime(services::Services& services) {
  auto jobs = std::make_shared<JobRuntime>();
  jobs->metrics = std::make_shared<::nta::jobs::metrics::JobMetrics>();
  {
    auto cfg = services.Config().Read();
    jobs->metrics->Init(services.Metrics(), cfg->Admin.Prometheus.Namespace);
  }
  scheduler::JobEnv& env = jobs->env;
  env.manager = services.Config();
  env.metrics = jobs->metrics;
  http::ClientOptions webhook_options;
  webhook_options.timeout = std::chrono::seconds(120);
  env.http = std::make_shared<http::Client>(webhook_options);
  // One outbound budget for every webhook post of the process: the jobs' and the test alert's.
  env.webhook.budget = std::make_shared<webhooks::OutboundBudget>();
  env.build_backends = [s = &services] { return s->Backends(); };
  // One analytics resolver for every job run; its clients are the root's, opened on
  // first use.
  env.resolver = std::make_shared<graphql::graph::AnalyticsResolver>(graphql::graph::Resolver(AnalyticsClientsOf(services)));
  env.archive_put = [s = &services](const Context& ctx, const types::ID& org, const types::ID& region,
                                    const std::string& name, const std::string& value) -> Status {
    auto archive = s->Archive();
    NTA_TRY(archive);
    if (!*archive) return Fail(std::string(graphql::graph::kObjectStorageNotConfigured));
    return (*archive)->SetValueAt(ctx, org, region, name, value);
  };
  return jobs;
}

ListenerSetups DefaultListenerSetups(services::Services& services) {
  services::Services* s = &services;
  auth::TenancyAccess tenancy{
      .pool = [s](const Context& ctx) { return s->Postgres(ctx); },
      .migrated = [s](const Context& ctx) { return s->Tenancy(ctx); },
      .region_in_org = database::model::CheckRegionInOrg,
  };
  auto engine = std::make_shared<EngineOnce>(services);
  auto jobs = NewJobRuntime(services);
  server::Hooks hooks;
  hooks.auth = [tenancy](std::string_view name, const config::HTTPConfig& settings, bool single_tenant,
                         const configmanager::ConfigManager& manager) {
    return auth::addAuth(std::string(name), settings, single_tenant, manager, tenancy);
  };
  hooks.proxy = [](std::string_view prefix, http::Router& router, const configmanager::ConfigManager& manager) {
    auth::RegisterProxyHandler(std::string(prefix), router, manager);
  };
  hooks.organization = [s](http::RouterGroup& group, const configmanager::ConfigManager&) {
    orgapi::RegisterHandler(group, s->Config(), [s] { return OrgApiDepsOf(*s); });
  };
  hooks.graphql = [engine](http::RouterGroup& group, const configmanager::ConfigManager&) {
    graphql::RegisterHandler(group, engine->Get());
  };
  hooks.admin = [deps = AdminDeps(services, jobs, engine)](http::Router& router, const configmanager::ConfigManager& manager) {
    admin::RegisterAdminHandler(router, manager, *deps);
  };
  hooks.upload = [s](http::Router& router, const configmanager::ConfigManager&) {
    return upload::RegisterHandler(router, upload::UploadDeps{
                                               .backends = [s] { return s->Backends(); },
                                               .store = [s] { return s->KV(); },
                                               .config = s->Config(),
                                               .cores = s->Cores(),
                                           });
  };
  hooks.shared.tasks = s->Pool();
  {
    // One budget for the bodies every listener buffers, sized by http.max_buffered_body_bytes.
    http::Limits limits;
    const int64_t bodies = s->Config().Snapshot().HTTP.MaxBufferedBodyBytes;
    if (bodies > 0) limits.buffered_body_bytes = static_cast<size_t>(bodies);
    // Slow bodies, those shed first for room, are slow against the listeners' minimum rate.
    if (const int64_t rate = s->Config().Snapshot().HTTP.MinBodyRate; rate >= 0)
      limits.min_body_rate = static_cast<uint64_t>(rate);
    hooks.shared.body_budget = http::NewBodyBudget(limits);
  }
  ListenerSetups setups = server::ListenerSetupsWith(std::move(hooks));
  setups.jobs = std::move(jobs);
  return setups;
}

}  // namespace nta::cmd
