/*
 * Connects the database routes to the clients they need. At startup RegisterHandler builds one
 * list of attach callbacks and installs it as middleware, and on each request those callbacks put
 * the shared clients into the request context. Handlers then fetch them through the getters, which
 * throw RequestAbort when a value is absent. The middleware therefore has to run before a handler
 * that calls a getter.
 */
#include "database/handler/handler.h"

#include "auth/middleware.h"
#include "backends/objectstorage/objectstorage.h"
#include "clients/stripe/stripe.h"
#include "clients/tessary/tessary.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"
#include "services/services.h"

namespace nta::database::handler {

// Returns at the first client that fails, so the caller gets either the complete list or an error.
Result<std::vector<clientAttachRequest>> createClientAttachRequests(services::Services& services) {
  auto kv = services.KV();
  if (!kv) return std::unexpected(kv.error());
  // Bounds opening the pool and the migrations.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto pool = services.Tenancy(ctx);
  if (!pool) return std::unexpected(pool.error());
  auto archive = services.Archive();
  if (!archive) return std::unexpected(archive.error());
  const config::StripeConfig stripe_settings = services.Config().Read()->Stripe;
  auto stripe = std::make_shared<const clients::stripe::Manager>(clients::stripe::NewManager(stripe_settings, services.HTTP()));
  auto manager = std::make_shared<const config::manager::ConfigManager>(services.Config());
  config::TessaryConfig tessary_settings;
  {
    // Copying the settings lets the config handle go at the closing brace, before the client is
    // built.
    auto cfg = services.Config().Read();
    tessary_settings = cfg->Tessary;
  }
  auto made = clients::tessary::NewClient(tessary_settings, services.HTTP());
  if (!made) return std::unexpected(made.error());
  auto tessary = std::make_shared<const clients::tessary::TessaryClient>(std::move(*made));

  // Lambdas capture by value because these locals are gone by the time a request runs them.
  std::vector<clientAttachRequest> out;
  out.push_back({"kv-store", [s = *kv](http::RequestContext& c) { requestvalues::SetKVStore(c, s); }});
  out.push_back({"connection-pool", [p = pool->Inner](http::RequestContext& c) { requestvalues::SetPool(c, p); }});
  out.push_back({"os-context", [a = *archive](http::RequestContext& c) { requestvalues::SetObjectStorage(c, a); }});
  out.push_back({"stripe-client", [stripe](http::RequestContext& c) { requestvalues::SetStripe(c, stripe); }});
  out.push_back({"config-manager", [manager](http::RequestContext& c) { requestvalues::SetConfigManager(c, manager); }});
  out.push_back({"tessary-client", [tessary](http::RequestContext& c) { requestvalues::SetTessary(c, tessary); }});
  return out;
}

// The list sits behind a shared_ptr to const, so copies of the handler share it. Attaching comes
// before c.Next() so that later handlers find the values.
http::HandlerFunc attachToContext(std::vector<clientAttachRequest> requests) {
  auto list = std::make_shared<const std::vector<clientAttachRequest>>(std::move(requests));
  return [list](http::RequestContext& c) {
    for (const auto& r : *list) r.attach(c);
    c.Next();
  };
}

http::HandlerFunc metricsTools() {
  return [](http::RequestContext& c) {
    // Everything below needs the final status, so the rest of the chain runs first. With 500
    // already recorded and 400 sent, the metrics code stays 500; with nothing recorded it becomes
    // 400.
    c.Next();
    // A refusal that answers 400 for its handler records the handler's own status first.
    if (!requestvalues::MetricsCode(c)) requestvalues::SetMetricsCode(c, c.ResponseStatus());
    requestvalues::SetMetricsType(c, c.RequestURI());
  };
}

clients::postgres::PostgresClient getConnPool(const http::RequestContext& c) {
  const auto* pool = requestvalues::Pool(c);
  // Two cases abort here: no stored entry, and an entry holding a null pool.
  if (!pool || !*pool) throw RequestAbort(std::string(kConnPoolMissing));
  return clients::postgres::PostgresClient{*pool};
}

// Hands back a bare reference that keeps nothing alive, so use it within the request.
const config::manager::ConfigManager& getCfgMgr(const http::RequestContext& c) {
  const auto* manager = requestvalues::ConfigManager(c);
  if (!manager || !*manager || !(*manager)->Valid()) throw RequestAbort(std::string(kCfgMgrMissing));
  return **manager;
}

// createClientAttachRequests does not supply this value; another step must set it before a route
// calls this.
auth::AuthControllerPtr getAuthController(const http::RequestContext& c) {
  const auto* controller = requestvalues::AuthController(c);
  if (!controller || !*controller) throw RequestAbort(std::string(kAuthControllerMissing));
  return *controller;
}

std::shared_ptr<const clients::stripe::Manager> getStripe(const http::RequestContext& c) {
  const auto* stripe = requestvalues::Stripe(c);
  if (!stripe || !*stripe) throw RequestAbort(std::string(kStripeMissing));
  return *stripe;
}

std::shared_ptr<const clients::tessary::TessaryClient> getTessary(const http::RequestContext& c) {
  const auto* tessary = requestvalues::Tessary(c);
  if (!tessary || !*tessary) throw RequestAbort(std::string(kTessaryMissing));
  return *tessary;
}

void RegisterHandler(http::RouterGroup& group, services::Services& services) {
  bool enabled = false;
  {
    auto cfg = services.Config().Read();
    // An unset flag counts as enabled; only an explicit false skips registration.
    enabled = cfg->Database.Enabled.value_or(true);
  }
  if (!enabled) return;
  auto requests = createClientAttachRequests(services);
  // The dereference of requests below relies on LOG_FATAL not returning.
  if (!requests) LOG_FATAL("{}", requests.error().Text());
  // As many requests may wait on the database at once as the pool has connections.
  if (auto pool = services.Tenancy(Context::Background()); pool && pool->Inner)
    group.Engine().ReserveWaiters(pool->Inner->MaxConns());
  // Attaching is registered ahead of metrics, and both ahead of the routes.
  group.Use(attachToContext(std::move(*requests)));
  group.Use(metricsTools());
  mountRoutes(group);
}

}  // namespace nta::database::handler
