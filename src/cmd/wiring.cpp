// Start-up wiring: which component fills each listener mount point.
#include "auth/middleware.h"
#include "auth/zr_proxy.h"
#include "cmd/server.h"
#include "cmd/server/engines.h"
#include "graphql/endpoint.h"
#include "upload/upload.h"
#include "backends/build.h"
#include "backends/nta/nta.h"
#include "backends/objectstorage/objectstorage.h"
#include "kv/objectstorage/objectstorage.h"
#include "kv/redis.h"

namespace nta::cmd {

ListenerSetups DefaultListenerSetups() {
  server::Hooks hooks;
  hooks.auth = [](std::string_view name, const config::HTTPConfig& settings, bool single_tenant,
                  const config::manager::ConfigManager& manager) {
    return auth::addAuth(std::string(name), settings, single_tenant, manager);
  };
  hooks.proxy = [](std::string_view prefix, http::Router& router, const config::manager::ConfigManager& manager) {
    auth::RegisterProxyHandler(std::string(prefix), router, manager);
  };
  hooks.graphql = [](http::RouterGroup& group, const config::manager::ConfigManager& manager) {
    graphql::RegisterHandler(group, manager);
  };
  hooks.upload = [](http::Router& router, const config::manager::ConfigManager& manager) {
    return upload::RegisterHandler(router, manager);
  };
  return server::ListenerSetupsWith(std::move(hooks));
}

}  // namespace nta::cmd

namespace nta::cmd {

void WireComponents() {
  // The archive and its key-value stores: the default kv_store settings select the
  // combined object-storage and Redis store, whose Redis client the overlay watcher uses.
  config::manager::ManagerOptions options;
  options.combo_for = [](const config::Config& cfg) { return kv::objectstorage::ComboFactoryFor(cfg); };
  options.redis_of = [](const std::shared_ptr<kv::LockingKVStore>& store) -> std::shared_ptr<redis::Client> {
    auto combo = std::dynamic_pointer_cast<kv::objectstorage::ComboKV>(store);
    if (!combo || !combo->Redis) return nullptr;
    return combo->Redis->Rdb();
  };
  config::manager::SetDefaultOptions(std::move(options));

  backends::BackendFactories factories;
  factories.object_storage = backends::objectstorage::MakeObjectStorageBackend;
  factories.forwarder = backends::nta::MakeForwarderBackend;
  backends::SetBackendFactories(std::move(factories));
}

}  // namespace nta::cmd
