// The archive re-index job ("timetravel"): after a configuration change, reads the
// archived fact sets and reports back out of object storage and indexes them again under
// the region's current filters, so that older values become searchable.
//
// One run at a time across instances (Redis lock "nta-os-sync-lock"); ten workers take
// the objects from a queue of ten; a checkpoint in Redis lets an interrupted run resume.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/objectstorage/objectstorage.h"
#include "configmanager/manager.h"
#include "jobs/metrics/metrics.h"
#include "kv/redis.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::jobs::objectstorage_sync {

inline constexpr std::string_view kJobName = "timetravel";
inline constexpr std::string_view kLockName = "nta-os-sync-lock";

// The checkpoint key of a doc type (namespaced by the Redis store).
std::string CheckpointKey(std::string_view doc_type);

struct ParsedName {
  types::DocType doc_type;
  std::string certname;
  // Whole seconds, in the process's local zone.
  time::Time time;
};

// The file backend's name ("<write>-<producer>_<type>_<version>_<certname>.json[.gz]")
// first, then the archive's ("<unix>_<type>_<certname>.json[.gz]").
Result<ParsedName> parseName(std::string_view name);
Result<ParsedName> parseNameV1(std::string_view name);
Result<ParsedName> parseNameV2(std::string_view name);

// The tunables of a run; the defaults are the production values.
struct Options {
  int workers = 10;
  size_t queue = 10;
  int64_t checkpoint_every = 5000;
  // Bound of one round of lock attempts; each round gets a fresh one.
  std::chrono::milliseconds lock_wait{600000};
  std::chrono::milliseconds lock_retry{30000};
  // How often the held lock is extended while a run goes on (it expires after 8 s).
  std::chrono::milliseconds extend_every{2000};
  std::chrono::seconds kv_timeout{60};
  std::chrono::seconds upload_timeout{60};
  // Called after each stored checkpoint with its name (observation only).
  std::function<void(const std::string&)> on_checkpoint;
  // Called after each lock extension with its outcome (observation only).
  std::function<void(bool extended)> on_extend;
};

class ObjectStorageSyncJob {
 public:
  ObjectStorageSyncJob(configmanager::ConfigManager manager, std::shared_ptr<metrics::JobMetrics> metrics,
                       time::Time date_limit,
                       std::shared_ptr<backends::elasticsearch::ESIngestionContext> es,
                       std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> os,
                       std::shared_ptr<kv::RedisKV> kv, Options options = {});
  ~ObjectStorageSyncJob();
  ObjectStorageSyncJob(const ObjectStorageSyncJob&) = delete;
  ObjectStorageSyncJob& operator=(const ObjectStorageSyncJob&) = delete;

  // Re-indexes the fact sets, then (when that succeeded) the reports. The job's Redis
  // client is closed when it returns.
  Status RunObjectStorageSyncJob(const Context& ctx, const types::ID& org, const types::ID& region);

  int64_t JobCounter() const { return jobCounter_; }
  int64_t TotalDocs() const { return totalDocs_; }
  Options& options() { return options_; }

 private:
  Status runObjectStorageSyncJobFacts(const Context& ctx, const types::ID& org, const types::ID& region);
  Status runObjectStorageSyncJobReports(const Context& ctx, const types::ID& org, const types::ID& region);
  Status runObjectStorageSyncJob(const Context& ctx, const types::ID& org, const types::ID& region,
                                 const types::DocType& doc_type);
  Result<std::shared_ptr<redis::Mutex>> acquireLock(const Context& ctx);

  struct Request;
  class WorkQueue;
  void spawnWorker(const Context& ctx, WorkQueue& queue);
  Status syncOne(const Context& ctx, Request& req);

  int64_t jobCounter_ = 0;
  int64_t totalDocs_ = 0;
  configmanager::ConfigManager cfgMgr_;
  std::shared_ptr<metrics::JobMetrics> metrics_;
  time::Time dateLimit_;
  std::shared_ptr<backends::elasticsearch::ESIngestionContext> esClient_;
  std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> osClient_;
  std::shared_ptr<kv::RedisKV> kvClient_;
  Options options_;
};

// Counts a run of "timetravel", then builds the archive, the search backend and the
// Redis store from the live settings; the first failure is returned unchanged.
Result<std::shared_ptr<ObjectStorageSyncJob>> NewObjectStorageSyncJob(const configmanager::ConfigManager& manager,
                                                                      std::shared_ptr<metrics::JobMetrics> metrics,
                                                                      time::Time date_limit);

using JobFactory = std::function<Result<std::shared_ptr<ObjectStorageSyncJob>>(
    const configmanager::ConfigManager&, std::shared_ptr<metrics::JobMetrics>, time::Time)>;

}  // namespace nta::jobs::objectstorage_sync
