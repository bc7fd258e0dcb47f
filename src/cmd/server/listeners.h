// The four listeners' routers: shared routes (health, metrics), CORS, the access log,
// the mount points of the other components' routes, and the TLS set-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/wiring.h"
#include "config/config.h"
#include "configmanager/manager.h"
#include "platform/error/error.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/task/elastic_pool.h"

namespace nta::cmd::server {

using configmanager::ConfigManager;

// Fixed locations of the TLS files; tests point them elsewhere.
struct TLSLocations {
  std::string search_dir = "/etc/quillmark/vantor/ssl";
  std::string default_client_ca = "/etc/quillmark/vantor/ssl/ca/ca_crt.pem";
};

// Mount points filled by the components that own the routes; an empty one mounts
// nothing. The composition root fills them before the listeners are set up.
// What the process's listeners share; a member left null is each listener's own.
struct ListenerShares {
  // The budgets of unfinished header bytes and of buffered request bodies (made by
  // ListenerSetupsWith when unset).
  std::shared_ptr<http::HeaderBudget> header_budget;
  std::shared_ptr<http::BodyBudget> body_budget;
  // The budget of answers waiting for their readers (made by ListenerSetupsWith when unset).
  std::shared_ptr<http::AnswerBudget> answer_budget;
  // The process's task pool, where every listener's handlers run.
  std::shared_ptr<task::ElasticPool> tasks;
};

struct Hooks {
  // The authentication middleware of a listener ("query", "admin", "upload").
  std::function<Result<http::HandlerFunc>(std::string_view name, const config::HTTPConfig& settings, bool single_tenant,
                                          const ConfigManager&)>
      auth;
  // The RBAC token proxy under a prefix ("/proxy/").
  std::function<void(std::string_view prefix, http::Router&, const ConfigManager&)> proxy;
  // The organization API, then the GraphQL routes, on the group "/".
  std::function<void(http::RouterGroup&, const ConfigManager&)> organization;
  std::function<void(http::RouterGroup&, const ConfigManager&)> graphql;
  // The administration groups "/admin" and "/billing".
  std::function<void(http::Router&, const ConfigManager&)> admin;
  // The upload command routes.
  std::function<Status(http::Router&, const ConfigManager&)> upload;
  TLSLocations tls;
  ListenerShares shared;
};

// The listener set-ups for RunServer, over these hooks.
cmd::ListenerSetups ListenerSetupsWith(Hooks hooks);

// A router with the request-metrics middleware first (query, admin, upload).
std::shared_ptr<http::Router> NewMeteredRouter(const ConfigManager& manager);

Result<cmd::ListenerStart> setupQueryEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                            const Hooks& hooks);
Result<cmd::ListenerStart> setupAdminEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                            const Hooks& hooks);
Result<cmd::ListenerStart> setupMetricsEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                              const TLSLocations& tls = {}, const ListenerShares& shared = {});
Result<cmd::ListenerStart> setupUploadEngine(const std::shared_ptr<http::Router>& router, const ConfigManager& manager,
                                             const Hooks& hooks);

// Returns the function that serves the router (the router recovers from a failing handler) with the
// listener's settings (plain HTTP, or TLS with the files and client-CA pool found). A
// route's cap, deadline and refusals are its row's; the listener's limits are
// http::Limits' defaults (the TLS header time-out included).
// shared: the budgets and the pool shared with the other listeners.
Result<cmd::ListenerStart> setupListener(const std::shared_ptr<http::Router>& router, const config::Config& cfg,
                                         const config::HTTPConfig& settings, const TLSLocations& tls = {},
                                         const ListenerShares& shared = {});

// The health answer {"message":"ok"}.
void HealthHandler(http::RequestContext& c);

struct CORSSettings {
  std::vector<std::string> allowed_origins;
};
http::HandlerFunc CORS(CORSSettings settings);

// "all", "none", or anything else: only request URIs beginning with "/admin".
http::HandlerFunc queryAccessLogger(std::string level);

// --- TLS -------------------------------------------------------------------------------

// The key and certificate file names: the settings, the search directory, then the CA
// service.
Result<std::pair<std::string, std::string>> loadServerTLSFileNames(const config::Config& cfg, std::string keyfile,
                                                                   std::string certfile, const TLSLocations& tls = {});
// Whether the process can open the file for reading.
Status checkOwner(std::string_view label, const std::string& path);
// TLS options that require and verify client certificates (the pool from the CA file,
// the default CA file, else the CA service).
Result<std::shared_ptr<http::TLSOptions>> buildTLSConf(const config::Config& cfg, const std::string& ca_cert_file,
                                                       const TLSLocations& tls = {});
Result<std::shared_ptr<http::TLSOptions>> buildTLSConfWithCA(const std::string& pem);

}  // namespace nta::cmd::server
