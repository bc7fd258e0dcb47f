// Start-up wiring: which component fills each listener mount point, over the
// composition root's shared clients.
#include <mutex>

#include "auth/middleware.h"
#include "auth/zr_proxy.h"
#include "cmd/server.h"
#include "cmd/server/engines.h"
#include "database/handler/handler.h"
#include "graphql/endpoint.h"
#include "graphql/graph/analytics.h"
#include "platform/log/log.h"
#include "upload/upload.h"

namespace nta::cmd {
namespace {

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
      graphql::graph::Resolver root(*services_, *request_time);
      // Acknowledgements kept in the legacy index move to the archive's store once.
      if (auto ok = root.Init(); !ok) LOG_FATAL("{}", ok.error().Text());
      auto query = std::make_shared<graphql::graph::AnalyticsResolver>(root);
      auto mutation = std::make_shared<graphql::graph::AnalyticsMutationResolver>(root);
      auto built = graphql::NewAnalyticsEngine(query, mutation);
      if (!built) LOG_FATAL("{}", built.error().Text());
      engine_ = *built;
    });
    return engine_;
  }

 private:
  services::Services* services_;
  std::once_flag once_;
  std::shared_ptr<const graphql::Engine> engine_;
};

}  // namespace

ListenerSetups DefaultListenerSetups(services::Services& services) {
  services::Services* s = &services;
  auth::TenancyAccess tenancy{
      .pool = [s](const Context& ctx) { return s->Postgres(ctx); },
      .migrated = [s](const Context& ctx) { return s->Tenancy(ctx); },
  };
  auto engine = std::make_shared<EngineOnce>(services);
  server::Hooks hooks;
  hooks.auth = [tenancy](std::string_view name, const config::HTTPConfig& settings, bool single_tenant,
                         const config::manager::ConfigManager& manager) {
    return auth::addAuth(std::string(name), settings, single_tenant, manager, tenancy);
  };
  hooks.proxy = [](std::string_view prefix, http::Router& router, const config::manager::ConfigManager& manager) {
    auth::RegisterProxyHandler(std::string(prefix), router, manager);
  };
  hooks.organization = [s](http::RouterGroup& group, const config::manager::ConfigManager&) {
    database::handler::RegisterHandler(group, *s);
  };
  hooks.graphql = [engine](http::RouterGroup& group, const config::manager::ConfigManager&) {
    graphql::RegisterHandler(group, engine->Get());
  };
  hooks.upload = [s](http::Router& router, const config::manager::ConfigManager&) {
    return upload::RegisterHandler(router, *s);
  };
  return server::ListenerSetupsWith(std::move(hooks));
}

}  // namespace nta::cmd
