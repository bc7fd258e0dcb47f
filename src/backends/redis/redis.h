// The Redis seen-paths backend: while a region's set-up is not complete, it records the
// dotted path of every leaf of every fact set and run report in one hash per region and
// kind (nta-<namespaced kind>-seen), for the administrator choosing what to track.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend.h"
#include "configmanager/manager.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"

namespace nta::backends::redis {

// "nta-%s-seen" of GetNamespacedKey(org, region, kind); kind "fact" or "report".
Result<std::string> SeenPathsHash(const types::ID& org, const types::ID& region, std::string_view kind);

// The dotted paths of the leaves of an object (lists are leaves, empty objects give none).
std::vector<std::string> LeafPaths(const json::Value& object);

class RedisBackendContext : public DataBackend {
 public:
  // Makes the client from kv_store.host/password, checks it once (a failure is only
  // logged) and starts the task that re-creates it after every configuration change.
  static Result<std::shared_ptr<RedisBackendContext>> NewContext(configmanager::ConfigManager cfgMgr);
  ~RedisBackendContext() override;

  std::string Name() const override { return "redis"; }
  Status UploadData(const Context& ctx, const DataUploadRequest& request, const config::FilterSet& filters) override;
  bool ReadsFilters() const override { return false; }
  bool ReadsDocument() const override { return true; }

  Result<std::vector<std::string>> GetAllSeenFacts(const Context& ctx, const types::ID& org, const types::ID& region);
  Result<std::vector<std::string>> GetAllSeenReportValues(const Context& ctx, const types::ID& org,
                                                         const types::ID& region);
  std::shared_ptr<::nta::redis::Client> GetClient();
  Status Ping();

 private:
  explicit RedisBackendContext(configmanager::ConfigManager cfgMgr) : cfgMgr_(std::move(cfgMgr)) {}
  void Rebuild();
  Status Record(const types::ID& org, const types::ID& region, std::string_view kind,
                const std::vector<std::string>& paths);

  std::shared_ptr<::nta::redis::Client> client_;
  std::mutex lock_;
  configmanager::ConfigManager cfgMgr_;
  std::jthread watcher_;
};

}  // namespace nta::backends::redis
