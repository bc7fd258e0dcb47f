// Assembly of the enabled data backends, in their fixed order: object storage,
// forwarder, Elasticsearch, file, Redis.
#pragma once

#include <functional>
#include <memory>

#include "backends/backend.h"
#include "config/config.h"
#include "configmanager/manager.h"

namespace nta::backends {

// Constructors of the backends that live in their own components; the composition root
// fills them in (and keeps typed handles of what they built).
struct BackendFactories {
  std::function<Result<std::shared_ptr<DataBackend>>(const types::UUID& app,
                                                     const config::ObjectStorageBackendConfig& cfg)>
      object_storage;
  std::function<Result<std::shared_ptr<DataBackend>>(configmanager::ConfigManager cfgMgr)> forwarder;
  // Optional: the search backend's own constructor is used when empty.
  std::function<Result<std::shared_ptr<DataBackend>>(std::string_view ns, const config::ESBackendConfig& cfg)>
      elasticsearch;
  // Optional: the Redis backend's own constructor is used when empty.
  std::function<Result<std::shared_ptr<DataBackend>>(configmanager::ConfigManager cfgMgr)> redis;
};

// The enabled backends; the first constructor that fails ends the build with its error.
Result<BackendList> BuildBackends(const configmanager::ConfigManager& cfgMgr, const BackendFactories& factories);

}  // namespace nta::backends
