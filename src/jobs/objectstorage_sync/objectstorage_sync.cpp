#include "jobs/objectstorage_sync/objectstorage_sync.h"

#include <re2/re2.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"

namespace nta::jobs::objectstorage_sync {

using types::ID;

std::string CheckpointKey(std::string_view doc_type) { return fmt::format("nta-ossync-{}-checkpoints", doc_type); }

namespace {

// Whole seconds in the process's local zone, as the names are read.
time::Time LocalSeconds(int64_t unix) { return time::Time::FromUnix(unix).Local(); }

std::optional<int64_t> ParseInt64(const std::string& digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Why a run's wait ended early when no step failed: its context ended.
Error Stopped(const Context& run) {
  auto err = run.Err();
  return err ? ErrCanceled : err.error();
}

Error InvalidName(std::string_view name) {
  return Error(fmt::format("invalid name passed to parseName: {}", name));
}

}  // namespace

Result<ParsedName> parseNameV1(std::string_view name) {
  static const RE2 re(R"(^([0-9]+)-([0-9]+)_([a-zA-Z]+)_([a-zA-Z0-9]+)_([a-zA-Z0-9._-]+)\.json(\.gz)?$)");
  std::string write, producer, type, version, certname;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re, &write, &producer, &type, &version, &certname))
    return std::unexpected(InvalidName(name));
  auto secs = ParseInt64(producer);
  if (!secs) return std::unexpected(InvalidName(name));
  return ParsedName{type, certname, LocalSeconds(*secs)};
}

Result<ParsedName> parseNameV2(std::string_view name) {
  static const RE2 re(R"(^([0-9]+)_([a-zA-Z]+)_([a-zA-Z0-9._-]+)\.json(\.gz)?$)");
  std::string unix, type, certname;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re, &unix, &type, &certname))
    return std::unexpected(InvalidName(name));
  auto secs = ParseInt64(unix);
  if (!secs) return std::unexpected(InvalidName(name));
  return ParsedName{type, certname, LocalSeconds(*secs)};
}

Result<ParsedName> parseName(std::string_view name) {
  if (auto v1 = parseNameV1(name)) return v1;
  return parseNameV2(name);
}

// ---- the queue between the lister and the workers --------------------------------------

struct ObjectStorageSyncJob::Request {
  std::string fileName;
  backends::DataUploadRequest request;
};

// A bounded queue with the wait group of handed-over requests. Cancel() wakes every
// waiter (lister and workers alike), so a run that ends early never hangs on it.
class ObjectStorageSyncJob::WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; false once cancelled.
  bool Push(Request req) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return cancelled_ || items_.size() < capacity_; });
    if (cancelled_) return false;
    items_.push_back(std::move(req));
    ++pending_;
    cv_.notify_all();
    return true;
  }
  // The next request; nullopt when cancelled, or closed and drained.
  std::optional<Request> Pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return cancelled_ || closed_ || !items_.empty(); });
    if (cancelled_ || items_.empty()) return std::nullopt;
    Request r = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return r;
  }
  void Finished() {
    std::lock_guard lk(mu_);
    --pending_;
    cv_.notify_all();
  }
  // Waits until every request handed over is finished; false once cancelled.
  bool WaitIdle() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return cancelled_ || pending_ == 0; });
    return !cancelled_;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    items_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> items_;
  size_t capacity_;
  int64_t pending_ = 0;
  bool closed_ = false;
  bool cancelled_ = false;
};

// ---- the job ----------------------------------------------------------------------------

ObjectStorageSyncJob::ObjectStorageSyncJob(configmanager::ConfigManager manager,
                                           std::shared_ptr<metrics::JobMetrics> metrics, time::Time date_limit,
                                           std::shared_ptr<backends::elasticsearch::ESIngestionContext> es,
                                           std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> os,
                                           std::shared_ptr<kv::RedisKV> kv, Options options)
    : cfgMgr_(std::move(manager)),
      metrics_(std::move(metrics)),
      dateLimit_(date_limit),
      esClient_(std::move(es)),
      osClient_(std::move(os)),
      kvClient_(std::move(kv)),
      options_(std::move(options)) {}

ObjectStorageSyncJob::~ObjectStorageSyncJob() {
  if (kvClient_ && kvClient_->Rdb()) kvClient_->Rdb()->Close();
}

Status ObjectStorageSyncJob::RunObjectStorageSyncJob(const Context& ctx, const ID& org, const ID& region) {
  struct Finish {
    ObjectStorageSyncJob* job;
    ~Finish() {
      // The job's own connections are not needed past its run.
      if (job->kvClient_ && job->kvClient_->Rdb()) job->kvClient_->Rdb()->Close();
      LOG_INFO("Finished ObjectStorage Sync Job");
    }
  } finish{this};
  if (auto st = runObjectStorageSyncJobFacts(ctx, org, region); !st) return st;
  return runObjectStorageSyncJobReports(ctx, org, region);
}

Status ObjectStorageSyncJob::runObjectStorageSyncJobFacts(const Context& ctx, const ID& org, const ID& region) {
  NTA_TRY_WRAP(cfgMgr_.LoadRegionConfig(ctx, org, region), "Failed to load region config for fact filter loading");
  return runObjectStorageSyncJob(ctx, org, region, std::string(types::kDocTypeFact));
}

Status ObjectStorageSyncJob::runObjectStorageSyncJobReports(const Context& ctx, const ID& org, const ID& region) {
  NTA_TRY_WRAP(cfgMgr_.LoadRegionConfig(ctx, org, region), "Failed to load region config for report filter loading");
  return runObjectStorageSyncJob(ctx, org, region, std::string(types::kDocTypeReport));
}

Result<std::shared_ptr<redis::Mutex>> ObjectStorageSyncJob::acquireLock(const Context& ctx) {
  while (true) {
    // Each round of attempts gets a deadline of its own: a deadline that ran out once
    // must not make every later attempt fail at once.
    Context round = ctx.WithTimeout(options_.lock_wait);
    auto lock = kvClient_->LockContext(round, kLockName);
    round.Cancel();
    if (lock) return lock;
    LOG_INFO("Failed to grab NTA Sync Lock: {}", lock.error().Text());
    if (!ctx.SleepFor(options_.lock_retry)) return std::unexpected(ctx.Err().error());
  }
}

Status ObjectStorageSyncJob::runObjectStorageSyncJob(const Context& ctx, const ID& org, const ID& region,
                                                     const types::DocType& doc_type) {
  auto lock = acquireLock(ctx);
  NTA_TRY(lock);
  LOG_INFO("Aquired objectstorage sync lock");

  const std::string key = CheckpointKey(doc_type);
  std::string start;
  {
    auto cp = kvClient_->Get(ctx.WithTimeout(options_.kv_timeout), org, region, key);
    if (!cp) {
      LOG_INFO("Failed to get last processed key checkpoint - processing all documents in object storage:{}",
               cp.error().Text());
    } else if (cp->empty()) {
      LOG_INFO("No active checkpoint - starting fresh run.");
    } else {
      start = *cp;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  WorkQueue queue(options_.queue);
  Context run = ctx.WithCancel();

  // What ends the run from another task (a failed extension); the lister returns it.
  std::mutex fail_mu;
  std::optional<Error> failure;
  auto fail = [&](Error err) {
    {
      std::lock_guard lk(fail_mu);
      if (!failure) failure = std::move(err);
    }
    run.Cancel();
    queue.Cancel();
  };
  auto failed = [&]() -> std::optional<Error> {
    std::lock_guard lk(fail_mu);
    return failure;
  };
  // Extends the lock; an error ends the run with the text of the failed step.
  auto extend = [&]() -> std::optional<Error> {
    auto ok = (*lock)->ExtendContext(run);
    if (options_.on_extend) options_.on_extend(ok && *ok);
    if (!ok) {
      if (run.Done() && failed()) return failed();
      if (metrics_) metrics_->RecordObjectStorageSyncErrors(1);
      return Wrap(ok.error(), "Failed to extend lock during checkpoint");
    }
    if (!*ok) {
      if (metrics_) metrics_->RecordObjectStorageSyncErrors(1);
      return Error("Failed to extend lock due to lock expiring during sync run - checkpoint freq should be increased.");
    }
    return std::nullopt;
  };

  std::vector<std::jthread> workers;
  workers.reserve(options_.workers);
  for (int i = 0; i < options_.workers; ++i) {
    workers.emplace_back([this, &run, &queue] { spawnWorker(run, queue); });
  }
  // The lock expires 8 s after it was taken or extended: keep it for as long as the run
  // goes on, not only at the checkpoints.
  std::jthread extender;
  if (options_.extend_every.count() > 0) {
    extender = std::jthread([&, every = options_.extend_every](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!run.SleepFor(every) || stop.stop_requested()) return;
        if (auto err = extend()) {
          LOG_INFO("{}", err->Text());
          fail(*err);
          return;
        }
      }
    });
  }

  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (extender.joinable()) {
      extender.request_stop();
    }
    run.Cancel();
    queue.Cancel();
    queue.Close();
    for (auto& w : workers) w.join();
    if (extender.joinable()) extender.join();
    // Released even when the caller's context has ended, so no instance waits for expiry.
    (void)kvClient_->UnlockContext(Context::Background().WithTimeout(options_.kv_timeout), **lock);
  }};

  std::string page_start = start;
  while (true) {
    if (auto err = failed()) return Fail(*err);
    auto page = osClient_->GetPaginatedDocumentKeys(run, org, region, doc_type, page_start);
    if (!page) {
      if (auto err = failed()) return Fail(*err);
      return Fail(page.error());
    }
    for (const auto& name : page->names) {
      // A listing that starts at an existing name includes it (GCS): it was handled
      // with the page before, or at the checkpoint.
      if (!page_start.empty() && name == page_start) continue;
      auto parsed = parseName(name);
      if (!parsed) {
        LOG_INFO("{}", parsed.error().Text());
        if (metrics_) metrics_->RecordObjectStorageSyncErrors(1);
        continue;
      }
      if (!(parsed->time < dateLimit_)) continue;
      Request req;
      req.fileName = name;
      req.request.Certname = parsed->certname;
      req.request.DocType = parsed->doc_type;
      req.request.ProducerTimestamp = parsed->time;
      req.request.Organization = org;
      req.request.Region = region;
      if (!queue.Push(std::move(req))) {
        if (auto err = failed()) return Fail(*err);
        return Fail(Stopped(run));
      }
      ++totalDocs_;
      ++jobCounter_;
      if (options_.checkpoint_every > 0 && jobCounter_ % options_.checkpoint_every == 0) {
        LOG_INFO("Creating new checkpoint at {} after processing {} keys\n", name, jobCounter_);
        if (!queue.WaitIdle()) {
          if (auto err = failed()) return Fail(*err);
          return Fail(Stopped(run));
        }
        if (auto err = extend()) return Fail(*err);
        if (auto st = kvClient_->Set(run.WithTimeout(options_.kv_timeout), org, region, key, name); !st) {
          if (metrics_) metrics_->RecordObjectStorageSyncErrors(1);
          return Fail(Wrap(st.error(), "Failed to set checkpoint during checkpointing"));
        }
        if (options_.on_checkpoint) options_.on_checkpoint(name);
      }
    }
    if (page->done || page->names.empty()) break;
    page_start = page->names.back();
  }

  if (!queue.WaitIdle()) {
    if (auto err = failed()) return Fail(*err);
    return Fail(Stopped(run));
  }
  if (auto err = failed()) return Fail(*err);
  if (auto st = kvClient_->Del(run.WithTimeout(options_.kv_timeout), org, region, key); !st) {
    LOG_INFO("Failed to delete last processed key checkpoint after run - next run will likely be partial.");
  }
  if (metrics_) {
    metrics_->RecordTimeWithAction(kJobName, "total", std::chrono::steady_clock::now() - started);
    metrics_->RecordObjectStorageFileCount(static_cast<double>(totalDocs_));
  }
  return {};
}

void ObjectStorageSyncJob::spawnWorker(const Context& ctx, WorkQueue& queue) {
  while (!ctx.Done()) {
    auto req = queue.Pop();
    if (!req) return;
    auto st = syncOne(ctx, *req);
    if (st) {
      if (metrics_) metrics_->RecordObjectStorageFiles(1);
    } else {
      LOG_INFO("Failed to re-index {}: {}", req->fileName, st.error().Text());
      if (metrics_) metrics_->RecordObjectStorageSyncErrors(1);
    }
    queue.Finished();
  }
}

Status ObjectStorageSyncJob::syncOne(const Context& ctx, Request& req) {
  auto& r = req.request;
  // The stored object is a difference from the node's first document; the search
  // backend needs the whole document, rebuilt from that keystone.
  auto doc = osClient_->GetDocument(ctx, r.Organization, r.Region, r.ProducerTimestamp, r.Certname, r.DocType);
  NTA_TRY(doc);
  if (r.DocType == types::kDocTypeFact && doc->is_object()) {
    // The name keeps whole seconds only; the document's own producer time carries the
    // upload's fraction and zone, which make up the search id of the document it
    // replaces. It is trusted only within the name's second.
    auto it = doc->find("producer_timestamp");
    if (it != doc->end() && it->is_string()) {
      if (auto t = time::Time::Parse(it->get<std::string>());
          t && t->Unix() == r.ProducerTimestamp.Unix()) {
        r.ProducerTimestamp = *t;
      }
    }
  }
  auto rc = cfgMgr_.LoadRegionConfig(ctx, r.Organization, r.Region);
  NTA_TRY(rc);
  auto filters = (*rc)->AllFilters();
  r.RawData = json::Encode(*doc);
  auto st = esClient_->UploadData(ctx.WithTimeout(options_.upload_timeout), r, filters);
  r.RawData.clear();
  return st;
}

Result<std::shared_ptr<ObjectStorageSyncJob>> NewObjectStorageSyncJob(const configmanager::ConfigManager& manager,
                                                                      std::shared_ptr<metrics::JobMetrics> metrics,
                                                                      time::Time date_limit) {
  if (metrics) metrics->RecordJobRun(kJobName);
  types::UUID app;
  std::string ns;
  config::ObjectStorageBackendConfig os_cfg;
  config::ESBackendConfig es_cfg;
  std::string kv_host, kv_password;
  {
    auto cfg = manager.Read();
    app = cfg->UniqueApplicationId;
    ns = cfg->Admin.Prometheus.Namespace;
    os_cfg = cfg->Backends.ObjectStorage;
    es_cfg = cfg->Backends.ES;
    kv_host = cfg->KV.Host;
    kv_password = cfg->KV.Password;
  }
  auto os = backends::objectstorage::NewContext(app, os_cfg);
  NTA_TRY(os);
  auto es = backends::elasticsearch::ESIngestionContext::NewContext(ns, es_cfg);
  NTA_TRY(es);
  auto kv = kv::InitRedisKVStore(kv_host, kv_password);
  NTA_TRY(kv);
  return std::make_shared<ObjectStorageSyncJob>(manager, std::move(metrics), date_limit, std::move(*es),
                                                std::move(*os), std::move(*kv));
}

}  // namespace nta::jobs::objectstorage_sync
