/*
 * Gathers the paths of the values seen in facts and reports, as the fields of one Redis hash per
 * organization, region and kind. UploadData turns a document into leaf paths and Record writes
 * them, until the region's setup is marked complete; the two GetAll methods read the field names
 * back. A watcher thread replaces the client when the configuration changes. The client pointer is
 * shared under lock_, and each command works on its own copy.
 */
#include "backends/redis/redis.h"

#include "backends/shared/documents.h"
#include "platform/log/log.h"
#include "types/report.h"

namespace nta::backends::redis {

// Writers and readers both take the hash name from here, so they cannot drift apart.
Result<std::string> SeenPathsHash(const types::ID& org, const types::ID& region, std::string_view kind) {
  auto key = types::GetNamespacedKey(org, region, kind);
  NTA_TRY(key);
  return "nta-" + *key + "-seen";
}

namespace {

nta::redis::Options OptionsOf(const config::Config& cfg) {
  ::nta::redis::Options o;
  o.address = cfg.KV.Host;
  o.password = cfg.KV.Password;
  o.db = 0;
  return o;
}

}  // namespace

// Anything but an object yields no paths, which Record then treats as nothing to do.
std::vector<std::string> LeafPaths(const json::Value& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  std::string prefix;
  AppendLeafPaths(object, prefix, out);
  return out;
}

Result<std::shared_ptr<RedisBackendContext>> RedisBackendContext::NewContext(configmanager::ConfigManager cfgMgr) {
  std::shared_ptr<RedisBackendContext> ctx(new RedisBackendContext(std::move(cfgMgr)));
  // Taken before the first build, so a change made meanwhile still rebuilds.
  uint64_t seen = ctx->cfgMgr_.Generation();
  ctx->Rebuild();
  if (auto st = ctx->Ping(); !st) LOG_INFO("Redis backend cannot reach its server yet: {}", st.error().Text());
  // A raw pointer on purpose: a shared one held by the thread would keep the context alive, and
  // the destructor that stops the thread would not run.
  RedisBackendContext* self = ctx.get();
  ctx->watcher_ = std::jthread([self, seen](std::stop_token stop) mutable {
    while (!stop.stop_requested()) {
      // The wait does not see the stop request, so its 500 ms limit bounds how long the destructor
      // blocks.
      uint64_t now = self->cfgMgr_.WaitPast(seen, std::chrono::milliseconds(500));
      if (now == seen) continue;
      seen = now;
      self->Rebuild();
    }
  });
  return ctx;
}

RedisBackendContext::~RedisBackendContext() {
  // Stop the task before the members it uses go.
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

void RedisBackendContext::Rebuild() {
  ::nta::redis::Options options = OptionsOf(*cfgMgr_.Read());
  // Built before the lock is taken, so callers of GetClient wait only for the swap.
  auto client = ::nta::redis::Client::New(options);
  std::lock_guard lock(lock_);
  client_ = std::move(client);
}

std::shared_ptr<::nta::redis::Client> RedisBackendContext::GetClient() {
  std::lock_guard lock(lock_);
  return client_;
}

Status RedisBackendContext::Ping() {
  auto reply = GetClient()->Echo(Context::Background().WithTimeout(std::chrono::seconds(60)), "ping");
  NTA_TRY(reply);
  return {};
}

Status RedisBackendContext::Record(const types::ID& org, const types::ID& region, std::string_view kind,
                                   const std::vector<std::string>& paths) {
  // Redis refuses HSET without fields.
  if (paths.empty()) return {};
  auto key = SeenPathsHash(org, region, kind);
  NTA_TRY(key);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(paths.size());
  // Only the field names matter; a path seen again overwrites its own field, so the hash acts as a
  // set.
  for (const auto& p : paths) fields.emplace_back(p, "1");
  auto n = GetClient()->HSet(Context::Background().WithTimeout(std::chrono::seconds(60)), *key, fields);
  NTA_TRY(n);
  return {};
}

Status RedisBackendContext::UploadData(const Context& ctx, const DataUploadRequest& request,
                                       const config::FilterSet&) {
  auto region_cfg = cfgMgr_.LoadRegionConfig(ctx, request.Organization, request.Region);
  NTA_TRY_WRAP(region_cfg, "Could not upload data for redis");
  // An unset flag counts as setup still running, so paths are recorded.
  if ((*region_cfg)->SetupComplete.value_or(false)) return {};
  if (request.DocType == "fact") {
    auto doc = DocumentOf(request);
    NTA_TRY(doc->value);
    auto paths = CleanFactsLeafPaths(*doc->value);
    NTA_TRY(paths);
    return Record(request.Organization, request.Region, "fact", *paths);
  }
  if (request.DocType == "report") {
    auto doc = DocumentOf(request);
    NTA_TRY(doc->value);
    auto report = types::DecodeReportJSON(*doc->value);
    NTA_TRY(report);
    return Record(request.Organization, request.Region, "report", LeafPaths(report->Deflatten()));
  }
  return {};
}

Result<std::vector<std::string>> RedisBackendContext::GetAllSeenFacts(const Context& ctx, const types::ID& org,
                                                                     const types::ID& region) {
  auto key = SeenPathsHash(org, region, "fact");
  NTA_TRY(key);
  return GetClient()->HKeys(ctx, *key);
}

Result<std::vector<std::string>> RedisBackendContext::GetAllSeenReportValues(const Context& ctx,
                                                                            const types::ID& org,
                                                                            const types::ID& region) {
  auto key = SeenPathsHash(org, region, "report");
  NTA_TRY(key);
  return GetClient()->HKeys(ctx, *key);
}

}  // namespace nta::backends::redis
