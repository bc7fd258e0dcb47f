/*
 * Turns the configuration into the list of backends that documents are handed to. It first copies
 * the flags and settings it needs, then goes through the backends one by one, taking each from its
 * factory or its own constructor. The order of the blocks is the order of the list, and the first
 * error ends the build.
 */
#include "backends/build.h"

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/file/file.h"
#include "backends/redis/redis.h"
#include "platform/log/log.h"

namespace nta::backends {
Result<BackendList> BuildBackends(const configmanager::ConfigManager& cfgMgr, const BackendFactories& factories) {
  types::UUID app;
  std::string ns;
  bool os_on, nta_on, es_on, file_on, redis_on;
  config::ESBackendConfig es_cfg;
  config::ObjectStorageBackendConfig os_cfg;
  {
    // Copied out in a block of its own, so that nothing from Read() is held while the constructors
    // run; several of them get cfgMgr themselves.
    auto cfg = cfgMgr.Read();
    app = cfg->UniqueApplicationId;
    ns = cfg->Admin.Prometheus.Namespace;
    // An unset flag counts as off here, so a backend that is on by default needs its flag filled
    // in beforehand.
    os_on = cfg->Backends.ObjectStorage.Enabled.value_or(false);
    nta_on = cfg->Backends.NTA.Enabled.value_or(false);
    es_on = cfg->Backends.ES.Enabled.value_or(false);
    file_on = cfg->Backends.File.Enabled.value_or(false);
    redis_on = cfg->Backends.Redis.Enabled.value_or(false);
    es_cfg = cfg->Backends.ES;
    os_cfg = cfg->Backends.ObjectStorage;
  }

  BackendList list;
  if (os_on) {
    LOG_INFO("Adding ObjectStorage Backend");
    // Calling an empty std::function would throw; this turns it into an ordinary error.
    if (!factories.object_storage) return Fail("ObjectStorage Backend is enabled but not available in this build");
    auto b = factories.object_storage(app, os_cfg);
    NTA_TRY(b);
    list.push_back(*b);
  } else {
    LOG_INFO("ObjectStorage Backend Disabled");
  }
  if (nta_on) {
    LOG_INFO("Adding NTA Backend");
    if (!factories.forwarder) return Fail("NTA Backend is enabled but not available in this build");
    auto b = factories.forwarder(cfgMgr);
    NTA_TRY(b);
    list.push_back(*b);
  } else {
    LOG_INFO("NTA Backend Disabled");
  }
  if (es_on) {
    LOG_INFO("Adding Elastic Backend");
    if (factories.elasticsearch) {
      auto b = factories.elasticsearch(ns, es_cfg);
      NTA_TRY(b);
      list.push_back(*b);
    } else {
      auto b = elasticsearch::ESIngestionContext::NewContext(ns, es_cfg);
      NTA_TRY(b);
      list.push_back(*b);
    }
  } else {
    LOG_INFO("Elasticsearch Backend Disabled");
  }
  if (file_on) {
    LOG_INFO("Adding File Backend");
    auto b = file::FileIngestionContext::NewContext(cfgMgr);
    NTA_TRY(b);
    list.push_back(*b);
  } else {
    LOG_INFO("File Backend Disabled");
  }
  if (redis_on) {
    LOG_INFO("Adding Redis Backend");
    if (factories.redis) {
      auto b = factories.redis(cfgMgr);
      NTA_TRY(b);
      list.push_back(*b);
    } else {
      auto b = redis::RedisBackendContext::NewContext(cfgMgr);
      NTA_TRY(b);
      list.push_back(*b);
    }
  } else {
    LOG_INFO("Redis Backend Disabled");
  }
  // With every backend off this is an empty list, not an error.
  return list;
}

}  // namespace nta::backends
