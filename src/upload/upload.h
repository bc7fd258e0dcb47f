// The upload command API: POST /qmx/cmd/v1, GET /qmx/proxy/filters and
// POST /qmx/admin/v1/cmd on the upload listener.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <memory>
#include <string>

#include "auth/controller.h"
#include "backends/backend.h"
#include "configmanager/manager.h"
#include "kv/kv.h"
#include "platform/error/error.h"
#include "platform/http/limits.h"
#include "platform/http/router.h"
#include "platform/task/core_tokens.h"

namespace nta::upload {

// Bounds on outside input.
struct UploadLimits {
  uint64_t max_body_bytes = uint64_t{64} << 20;       // compressed command body
  uint64_t max_inflated_bytes = uint64_t{128} << 20;  // its decompressed content
  uint64_t max_admin_body_bytes = uint64_t{1} << 20;  // the admin command's JSON
  // The parsed document and the backends' copies of it, for one upload.
  uint64_t max_parsed_bytes = http::kDefaultLimits.max_parsed_body_bytes;
  // How long an upload waits for its share of the in-flight budget before it is answered
  // 503 (the agents and our forwarder retry server errors).
  std::chrono::milliseconds inflate_wait{2000};
  // Seconds named in Retry-After of that answer.
  int retry_after_seconds = 5;
};

// The inflated bytes that uploads hold at once, across the listener, their parsed form
// included: each upload reserves its share as it inflates (and parses) and gives it back
// when it has been handed to the backends, so
// concurrent uploads cannot together take the process's memory.
class InflateBudget {
 public:
  explicit InflateBudget(uint64_t capacity) : capacity_(capacity) {}
  // Waits up to `wait` for n more bytes; false when they did not come free in time. `held`
  // is what the caller holds already: past the capacity, the bytes are granted once no one
  // else holds any.
  bool Reserve(uint64_t n, std::chrono::milliseconds wait, uint64_t held = 0);
  void Release(uint64_t n);
  uint64_t Capacity() const { return capacity_; }
  uint64_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  // Takes n bytes if they fit now.
  bool TryTake(uint64_t n, uint64_t held);

  const uint64_t capacity_;
  // Taken and given back without a lock: every upload does both, and a lock shared by
  // all of them made uploads in flight together wait on one another. Only an upload that
  // must wait for room takes the mutex.
  std::atomic<uint64_t> used_{0};
  std::atomic<uint32_t> waiting_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A quarter of the physical memory (the budget's default).
uint64_t DefaultInflateBudget();

// What the routes take from their surroundings: the authentication middleware's values
// and the backend metrics (backend_errors / backend_time).
struct UploadHooks {
  std::function<std::string(const http::RequestContext&)> access_token;
  std::function<std::shared_ptr<const auth::AuthController>(const http::RequestContext&)> auth_controller;
  std::function<void(const std::string& backend)> backend_error;
  std::function<void(const std::string& backend, double seconds)> backend_time;
};

// The state the routes share, fixed at registration.
struct UploadState {
  backends::BackendList backends;
  std::shared_ptr<kv::KVStore> store;
  types::ID forced_org;
  types::ID forced_region;
  configmanager::ConfigManager cfgMgr;
  UploadLimits limits;
  // Shared by every request of the routes; null: no budget beyond the per-upload cap.
  std::shared_ptr<InflateBudget> budget;
  UploadHooks hooks;
  // Per-backend deadline of the fan-out; the search index's writes have their own, longer
  // bound.
  std::chrono::milliseconds backend_deadline{60000};
  std::chrono::milliseconds search_deadline{300000};
  // Taken while an upload inflates and parses, never while it waits; null: unbounded.
  std::shared_ptr<task::CoreTokens> cores;
};

// What the routes are mounted over: the backends and the key-value store are asked for
// when the routes mount (the first that cannot be opened fails the mount), the forced
// organization, region and limits are read from the configuration then.
struct UploadDeps {
  std::function<Result<backends::BackendList>()> backends;
  std::function<Result<std::shared_ptr<kv::KVStore>>()> store;
  configmanager::ConfigManager config;
  // The process's core tokens.
  std::shared_ptr<task::CoreTokens> cores;
};

// Opens the deps, reads the settings and mounts the three routes.
Status RegisterHandler(http::RouterGroup& engine, const UploadDeps& deps);
// The same over a state the caller built (tests, tools).
void RegisterHandlerWith(http::RouterGroup& engine, std::shared_ptr<const UploadState> state);

// The last fact time's key for a certname: "last-fact-time-%s".
std::string LastFactTimeKey(std::string_view certname);

// The command table: document type of a command ("" for anything else).
std::string DocTypeOf(std::string_view command);

}  // namespace nta::upload
