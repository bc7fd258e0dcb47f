#include "configmanager/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"
#include "platform/sync/shared_mutex.h"

namespace nta::configmanager {

namespace {
constexpr auto kStoreTimeout = std::chrono::seconds(60);
}  // namespace

std::string RegionLockName(const ID& region) { return "nta-region-lock-" + region.String(); }

kv::KVSettings KVSettingsOf(const Config& cfg) {
  kv::KVSettings s;
  s.enabled = cfg.KV.Enabled.value_or(false);
  s.use_local_kv = cfg.KV.UseLocalKV.value_or(false);
  s.local_kv_dir = cfg.KV.LocalKVDir;
  s.host = cfg.KV.Host;
  s.password = cfg.KV.Password;
  return s;
}

// One waiter of the region-update channel: filled once by a broadcast.
struct RegionWaiter {
  std::optional<ConfigUpdate> update;
};

struct ConfigManager::State {
  ManagerOptions options;
  // Writers are preferred, so a steady stream of readers (every request reads the
  // configuration) cannot keep a configuration change out indefinitely.
  mutable sync::WriterPreferringSharedMutex lock;
  Config config;
  std::shared_ptr<kv::LockingKVStore> kvs;
  // The Redis client the watcher subscribes through; null when none runs.
  std::shared_ptr<redis::Client> watch;
  std::map<ID, std::shared_ptr<const RegionConfig>> region_cache;
  // What every region without a stored configuration reads: one record shared by all
  // of them, so that reading one neither builds a record nor (the record being shared)
  // encodes it again for the answer.
  std::shared_ptr<const RegionConfig> blank_region = std::make_shared<const RegionConfig>(config::BlankRegionConfig());

  // The change condition, with its own mutex; the generation tells a release from a
  // spurious wake-up.
  std::mutex cond_mu;
  std::condition_variable cond;
  uint64_t generation = 0;

  // The region-update channel: the receivers waiting right now.
  std::mutex reg_mu;
  std::condition_variable reg_cv;
  std::vector<std::shared_ptr<RegionWaiter>> reg_waiters;
  // Persistent subscribers; expired ones are pruned on the next notice.
  std::vector<std::weak_ptr<RegionSubscription>> reg_subscribers;

  std::atomic<uint32_t> watcher_running{0};
  // Set by Close or when the last owning handle goes; the watcher ends at its next poll.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  ~State() { stop->store(true); }
};

// The watcher's thread. Only the handles given out by New and WithStore (and their
// copies) hold it; the watcher itself works through a handle without it, so the last
// owner, and never the watcher, joins the thread.
struct ConfigManager::Owner {
  std::mutex mu;
  std::shared_ptr<std::atomic<bool>> stop;
  std::jthread thread;

  void Stop() {
    std::lock_guard lock(mu);
    if (stop) stop->store(true);
    if (thread.joinable()) thread.join();
  }
  ~Owner() { Stop(); }
};

namespace {

// Offers the notice to every receiver waiting at this moment, one copy each, without
// ever blocking: receivers that are not waiting miss it.
void Broadcast(ConfigManager::State& s, const ConfigUpdate& update) {
  std::lock_guard lock(s.reg_mu);
  for (auto& w : s.reg_waiters) w->update = update;
  s.reg_waiters.clear();
  s.reg_cv.notify_all();
  auto& subs = s.reg_subscribers;
  for (auto it = subs.begin(); it != subs.end();) {
    if (auto sub = it->lock()) {
      sub->Notify(update);
      ++it;
    } else {
      it = subs.erase(it);
    }
  }
}

Status StoreOverlay(const ConfigManager::State& s, const Config& cfg, bool announce) {
  Config clean = cfg;
  if (HoldsMaskTexts(clean)) {
    // A masked copy written back would replace the live secrets by their masks.
    LOG_WARN("Configuration overlay held mask texts in secret fields; those fields are left out");
    config::DropMaskTexts(clean);
  }
  std::string text = ToJSONText(clean);
  Context ctx = Context::Background().WithTimeout(kStoreTimeout);
  if (auto st = s.kvs->Set(ctx, ID(), ID(), kStoredConfigKey, text); !st) return st;
  if (!announce) return {};
  return s.kvs->Publish(ctx, ID(), ID(), kStoredConfigKey, text);
}

}  // namespace

std::pair<ConfigManager, Status> ConfigManager::New(Config cfg, const ManagerOptions& options) {
  if (!options.open_store) {
    auto store = kv::InitManagerKVStore(KVSettingsOf(cfg), nullptr);
    if (!store) return {ConfigManager(), std::unexpected(store.error())};
    return WithStore(std::move(cfg), std::move(*store), options);
  }
  auto store = options.open_store(cfg);
  if (!store) return {ConfigManager(), std::unexpected(store.error())};
  return WithStore(std::move(cfg), std::move(*store), options);
}

std::pair<ConfigManager, Status> ConfigManager::WithStore(Config cfg, std::shared_ptr<kv::LockingKVStore> store,
                                                          const ManagerOptions& options) {
  return WithStore(std::move(cfg), ManagerStore{std::move(store)}, options);
}

std::pair<ConfigManager, Status> ConfigManager::WithStore(Config cfg, ManagerStore store,
                                                          const ManagerOptions& options) {
  auto state = std::make_shared<State>();
  state->options = options;
  state->config = std::move(cfg);
  state->kvs = std::move(store.store);
  state->watch = std::move(store.watch);
  ConfigManager m(state);
  m.owner_ = std::make_shared<Owner>();
  m.owner_->stop = state->stop;
  m.StartWatcher();
  Status st = m.Load();
  return {m, st};
}

const Config& ConfigManager::RLock() const {
  state_->lock.lock_shared();
  return state_->config;
}

void ConfigManager::RUnlock() const { state_->lock.unlock_shared(); }

Config& ConfigManager::WLock() const {
  state_->lock.lock();
  return state_->config;
}

void ConfigManager::WUnlock() const {
  state_->lock.unlock();
  {
    std::lock_guard lock(state_->cond_mu);
    ++state_->generation;
  }
  state_->cond.notify_all();
}

Config ConfigManager::Snapshot() const {
  std::shared_lock lock(state_->lock);
  return state_->config;
}

void ConfigManager::Wait() const {
  std::unique_lock lock(state_->cond_mu);
  uint64_t gen = state_->generation;
  state_->cond.wait(lock, [&] { return state_->generation != gen; });
}

bool ConfigManager::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->cond_mu);
  uint64_t gen = state_->generation;
  return state_->cond.wait_for(lock, timeout, [&] { return state_->generation != gen; });
}

uint64_t ConfigManager::Generation() const {
  std::lock_guard lock(state_->cond_mu);
  return state_->generation;
}

uint64_t ConfigManager::WaitPast(uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->cond_mu);
  state_->cond.wait_for(lock, timeout, [&] { return state_->generation != seen; });
  return state_->generation;
}

Status ConfigManager::SaveConfig(const Config& cfg) const { return StoreOverlay(*state_, cfg, true); }

Status ConfigManager::Save() const {
  Config copy = Snapshot();
  return SaveConfig(copy);
}

Status ConfigManager::DeletePresent(const Config& cfg) const { return StoreOverlay(*state_, cfg, false); }

Result<Config> ConfigManager::LoadConfigKV() const {
  Context ctx = Context::Background().WithTimeout(kStoreTimeout);
  auto value = state_->kvs->Get(ctx, ID(), ID(), kStoredConfigKey);
  NTA_TRY(value);
  if (value->empty()) return Fail(error_utils::ErrNoConfigPresent);
  auto cfg = config::LoadJSONFromString(nullptr, *value);
  if (!cfg) return cfg;
  // An overlay stored with masks must not turn live secrets into masks.
  config::DropMaskTexts(*cfg);
  return cfg;
}

Status ConfigManager::Load() const {
  auto stored = LoadConfigKV();
  if (!stored) {
    if (stored.error().Is(error_utils::ErrNoConfigPresent)) {
      LOG_INFO("No config found in KV - proceeding");
      return {};
    }
    return Fail(Wrap(stored.error(), "Failed to load config from KV"));
  }
  WLock();
  Merge(state_->config, *stored);
  WUnlock();
  return {};
}

bool ConfigManager::WatcherRunning() const { return state_->watcher_running.load() == 1; }

const std::shared_ptr<kv::LockingKVStore>& ConfigManager::Store() const { return state_->kvs; }

namespace {

// Subscribes to the overlay channel and reloads on every message. Unlike a single
// subscription, it resubscribes (with back-off) when the subscription fails or the
// connection drops, and reloads after each resubscription to catch what it missed.
void RunWatcher(std::weak_ptr<ConfigManager::State> weak, std::shared_ptr<redis::Client> client,
                std::shared_ptr<std::atomic<bool>> stop, std::chrono::milliseconds min_backoff,
                std::chrono::milliseconds max_backoff) {
  Context ctx = Context::Background().WithCancel();
  auto backoff = min_backoff;
  bool first = true;
  auto sleep = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(100)));
  };
  auto reload = [&]() {
    auto state = weak.lock();
    if (!state) return false;
    if (auto st = ConfigManager(state).Load(); !st) LOG_ERROR("{}", st.error().Text());
    return true;
  };
  while (!stop->load()) {
    auto sub = client->Subscribe(ctx, {std::string(kStoredConfigKey)});
    if (!sub) {
      LOG_ERROR("Failed to subscribe to {}: {}; retrying in {} ms", kStoredConfigKey, sub.error().Text(),
                backoff.count());
      sleep(backoff);
      backoff = std::min(backoff * 2, max_backoff);
      continue;
    }
    if (!first && !reload()) break;
    first = false;
    backoff = min_backoff;
    while (!stop->load()) {
      auto msg = (*sub)->Receive(std::chrono::milliseconds(500));
      if (!msg) {
        LOG_ERROR("Stored configuration subscription ended: {}; resubscribing", msg.error().Text());
        break;
      }
      if (!*msg) continue;
      if (!reload()) {
        stop->store(true);
        break;
      }
    }
    (*sub)->Close();
    if (!stop->load()) {
      sleep(backoff);
      backoff = std::min(backoff * 2, max_backoff);
    }
  }
  ctx.Cancel();
  if (auto state = weak.lock()) {
    uint32_t one = 1;
    state->watcher_running.compare_exchange_strong(one, 0);
  }
}

}  // namespace

void ConfigManager::Close() const {
  if (owner_) owner_->Stop();
}

void ConfigManager::StartWatcher() const {
  // Handles without an owner (the watcher's own) cannot keep a thread.
  if (!owner_) return;
  uint32_t zero = 0;
  if (!state_->watcher_running.compare_exchange_strong(zero, 1)) return;
  std::shared_ptr<redis::Client> client;
  if (state_->kvs && state_->kvs->Kind() == kv::KVKind::Combo) client = state_->watch;
  if (!client) {
    state_->watcher_running.store(0);
    return;
  }
  std::lock_guard lock(owner_->mu);
  if (state_->stop->load()) {
    state_->watcher_running.store(0);
    return;
  }
  owner_->thread = std::jthread(RunWatcher, std::weak_ptr<State>(state_), std::move(client), state_->stop,
                                state_->options.resubscribe_min, state_->options.resubscribe_max);
}

// --- region configurations --------------------------------------------------------------

namespace {

// The stored text of a region's configuration; empty when none is stored.
Result<std::string> ReadStoredText(const ConfigManager::State& s, const Context& ctx, const ID& org, const ID& region) {
  return s.kvs->Get(ctx, org, region, kRegionConfigKey);
}

Result<RegionConfig> ParseStoredRegion(std::string_view text) {
  auto cfg = config::ParseRegionConfig(text);
  if (!cfg) {
    LOG_ERROR("SEVERE - Region config is corrupt. This region will NOT operate properly until this is resolved.");
    return cfg;
  }
  cfg->CleanBools();
  return cfg;
}

Result<RegionConfig> ReadStoredRegion(const ConfigManager::State& s, const Context& ctx, const ID& org,
                                      const ID& region) {
  auto value = ReadStoredText(s, ctx, org, region);
  NTA_TRY(value);
  if (value->empty()) return config::BlankRegionConfig();
  return ParseStoredRegion(*value);
}

void ReleaseQuietly(const std::shared_ptr<kv::FailLocker>& lock) {
  if (!lock) return;
  if (auto r = lock->Unlock(); !r) LOG_ERROR("Failed to release region lock: {}", r.error().Text());
}

// A refused write stores nothing, yet keeps the record it read under the lock (see
// KeepRegionConfig); the refusal is what the caller answers.
void KeepQuietly(const ConfigManager& m, const ID& org, const ID& region, const std::shared_ptr<kv::FailLocker>& lock,
                 RegionConfig stored) {
  if (auto r = m.KeepRegionConfig(org, region, lock, std::move(stored)); !r)
    LOG_ERROR("Failed to release region lock: {}", r.error().Text());
}

}  // namespace

namespace {

// The process-wide frontend settings reach only the scopes of the start-up job lists and
// of the administration trigger: the empty organization and region, and the forced ones.
// Without a frontend switched on the settings are never read, so the (hot) read path
// hands out the cached record itself.
bool FrontendScope(const Config& cfg, const ID& org, const ID& region) {
  const config::FrontendConfig& f = cfg.Frontends;
  if (!f.GCP.Enabled.value_or(false) && !f.Kube.Enabled.value_or(false) && !f.ZROrchastrator.Enabled.value_or(false))
    return false;
  return (org.empty() && region.empty()) || (org == cfg.Admin.ForcedOrg && region == cfg.Admin.ForcedRegion);
}

}  // namespace

Result<std::shared_ptr<const RegionConfig>> ConfigManager::LoadRegionConfig(const Context& ctx, const ID& org,
                                                                             const ID& region) const {
  std::shared_ptr<const RegionConfig> found;
  std::optional<config::FrontendConfig> frontends;
  {
    std::shared_lock lock(state_->lock);
    if (FrontendScope(state_->config, org, region)) frontends = state_->config.Frontends;
    auto it = state_->region_cache.find(region);
    if (it != state_->region_cache.end()) found = it->second;
  }
  if (!found) {
    auto value = ReadStoredText(*state_, ctx, org, region);
    NTA_TRY(value);
    if (value->empty() && !frontends) return state_->blank_region;
    auto cfg = value->empty() ? Result<RegionConfig>(*state_->blank_region) : ParseStoredRegion(*value);
    NTA_TRY(cfg);
    if (frontends) cfg->Frontends = std::move(*frontends);
    return std::shared_ptr<const RegionConfig>(std::make_shared<RegionConfig>(std::move(*cfg)));
  }
  if (!frontends) return found;
  auto copy = std::make_shared<RegionConfig>(*found);
  copy->Frontends = std::move(*frontends);
  return std::shared_ptr<const RegionConfig>(std::move(copy));
}

Result<ConfigManager::WritableRegion> ConfigManager::LoadRegionConfigWrite(const Context& ctx, const ID& org,
                                                                           const ID& region) const {
  auto lock = state_->kvs->LockContext(ctx, RegionLockName(region));
  NTA_TRY(lock);
  // Under the region lock the store is the truth: another instance may have written the
  // region since this process cached it, and a copy of the cache would undo that change.
  auto cfg = ReadStoredRegion(*state_, ctx, org, region);
  if (!cfg) {
    ReleaseQuietly(*lock);
    return std::unexpected(cfg.error());
  }
  return WritableRegion{std::move(*cfg), std::move(*lock)};
}

Status ConfigManager::WriteRegionConfig(const Context& ctx, const ID& org, const ID& region,
                                        const std::shared_ptr<kv::FailLocker>& lock, RegionConfig cfg) const {
  std::string text = cfg.ToJSONText();
  if (auto st = state_->kvs->Set(ctx, org, region, kRegionConfigKey, text); !st) {
    ReleaseQuietly(lock);
    return st;
  }
  WLock();
  state_->region_cache[region] = std::make_shared<const RegionConfig>(std::move(cfg));
  Broadcast(*state_, ConfigUpdate{org, region});
  WUnlock();
  if (!lock) return {};
  auto released = lock->Unlock();
  NTA_TRY(released);
  return {};
}

int64_t HostFilterEntries(const config::HostFilter& filter) {
  int64_t n = 1;
  if (filter.PathFilter.Paths) n += static_cast<int64_t>(filter.PathFilter.Paths->size());
  for (const auto* members : {&filter.And, &filter.Or, &filter.Not})
    if (*members)
      for (const auto& m : **members) n += HostFilterEntries(m);
  return n;
}

Status CheckRegionQuotas(const config::QuotasConfig& quotas, const RegionConfig& stored, const RegionConfig& next,
                         int64_t alerts_elsewhere) {
  auto size = [](const auto& list) -> int64_t { return list ? static_cast<int64_t>(list->size()) : 0; };
  auto check = [](int64_t now, int64_t before, int64_t limit, std::string_view what,
                  std::string_view setting) -> Status {
    if (limit <= 0 || now <= limit || now <= before) return {};
    return Fail(error_utils::NewHTTPError(406, config::QuotaMessage(fmt::format("{} {}", now, what), setting, limit)));
  };
  NTA_TRY(check(size(next.Jobs.UserAlerts), size(stored.Jobs.UserAlerts), quotas.UserAlertsPerRegion,
                "user alerts", config::kQuotaUserAlerts));
  NTA_TRY(check(alerts_elsewhere + size(next.Jobs.UserAlerts), alerts_elsewhere + size(stored.Jobs.UserAlerts),
                quotas.UserAlertsPerOrganization, "user alerts in the organization", config::kQuotaOrgUserAlerts));
  struct Tracked {
    std::string_view attribute;
    const config::TextList& (*of)(const RegionConfig&);
  };
  static constexpr Tracked kTracked[] = {
      {types::kAttributeFacts, [](const RegionConfig& c) -> const config::TextList& { return c.Filters.Facts.Fields; }},
      {types::kAttributeReports,
       [](const RegionConfig& c) -> const config::TextList& { return c.Filters.Reports.Fields; }},
      {types::kAttributePackages,
       [](const RegionConfig& c) -> const config::TextList& { return c.Filters.Packages.Fields; }},
      {types::kAttributeFactArchive,
       [](const RegionConfig& c) -> const config::TextList& { return c.Filters.FactArchive.Fields; }},
  };
  for (const Tracked& t : kTracked)
    NTA_TRY(check(size(t.of(next)), size(t.of(stored)), quotas.TrackedPathsPerAttribute,
                  fmt::format("tracked paths of {}", t.attribute), config::kQuotaTrackedPaths));
  // The other lists of paths: each is copied into every document filter built from it.
  struct Listed {
    std::string_view name;
    const config::TextList& (*of)(const RegionConfig&);
  };
  static constexpr Listed kListed[] = {
      {"filters.change_alerts.fields",
       [](const RegionConfig& c) -> const config::TextList& { return c.Filters.ChangeAlerts.Fields; }},
      {"required_filters.facts.fields",
       [](const RegionConfig& c) -> const config::TextList& { return c.RequiredFilters.Facts.Fields; }},
      {"required_filters.fact_archive.fields",
       [](const RegionConfig& c) -> const config::TextList& { return c.RequiredFilters.FactArchive.Fields; }},
      {"required_filters.reports.fields",
       [](const RegionConfig& c) -> const config::TextList& { return c.RequiredFilters.Reports.Fields; }},
      {"required_filters.packages.fields",
       [](const RegionConfig& c) -> const config::TextList& { return c.RequiredFilters.Packages.Fields; }},
      {"required_filters.change_alerts.fields",
       [](const RegionConfig& c) -> const config::TextList& { return c.RequiredFilters.ChangeAlerts.Fields; }},
  };
  for (const Listed& l : kListed)
    NTA_TRY(check(size(l.of(next)), size(l.of(stored)), quotas.FieldsPerFilter, fmt::format("paths of {}", l.name),
                  config::kQuotaFieldsPerFilter));
  // The lost-nodes job sends its host filter with every search of every run.
  const config::HostFilter& next_filter = next.Jobs.LostNodes.Filter;
  const config::HostFilter& stored_filter = stored.Jobs.LostNodes.Filter;
  NTA_TRY(check(HostFilterEntries(next_filter), HostFilterEntries(stored_filter), quotas.HostFilterEntries,
                "entries of jobs.lost_nodes.host_filter", config::kQuotaHostFilterEntries));
  if (quotas.HostFilterBytes > 0) {
    auto bytes = [](const config::HostFilter& f) {
      return static_cast<int64_t>(config::record::ToJSONText(config::HostFilter::Describe(), &f).size());
    };
    NTA_TRY(check(bytes(next_filter), bytes(stored_filter), quotas.HostFilterBytes,
                  "bytes of jobs.lost_nodes.host_filter", config::kQuotaHostFilterBytes));
  }
  return {};
}

Status ConfigManager::WriteRegionConfigWithinQuotas(const Context& ctx, const ID& org, const ID& region,
                                                    const std::shared_ptr<kv::FailLocker>& lock,
                                                    const RegionConfig& stored, RegionConfig next,
                                                    int64_t alerts_elsewhere) const {
  config::QuotasConfig quotas;
  {
    auto cfg = Read();
    quotas = cfg->Quotas;
  }
  if (auto st = CheckRegionQuotas(quotas, stored, next, alerts_elsewhere); !st) {
    KeepQuietly(*this, org, region, lock, stored);
    return st;
  }
  return WriteRegionConfig(ctx, org, region, lock, std::move(next));
}

void ConfigManager::CacheRegionConfig(const ID& region, RegionConfig cfg) const {
  state_->region_cache[region] = std::make_shared<const RegionConfig>(std::move(cfg));
}

Status ConfigManager::KeepRegionConfig(const ID& org, const ID& region, const std::shared_ptr<kv::FailLocker>& lock,
                                       RegionConfig stored) const {
  // The cache is never refreshed from the store otherwise: a call that finds the store as
  // it wants it still leaves this instance filtering with what the store holds.
  const std::string text = stored.ToJSONText();
  state_->lock.lock();
  auto& entry = state_->region_cache[region];
  const bool announce = entry && entry->ToJSONText() != text;
  if (!entry || announce) entry = std::make_shared<const RegionConfig>(std::move(stored));
  if (announce) {
    // What this instance reads changed: as after a write, every waiter hears of it.
    Broadcast(*state_, ConfigUpdate{org, region});
    WUnlock();
  } else {
    // The cache held the same record, or none (reads went to the store): nothing changed.
    state_->lock.unlock();
  }
  if (!lock) return {};
  auto released = lock->Unlock();
  NTA_TRY(released);
  return {};
}

ConfigUpdate ConfigManager::WaitRegion() const {
  auto waiter = std::make_shared<RegionWaiter>();
  std::unique_lock lock(state_->reg_mu);
  state_->reg_waiters.push_back(waiter);
  state_->reg_cv.wait(lock, [&] { return waiter->update.has_value(); });
  return *waiter->update;
}

std::optional<ConfigUpdate> ConfigManager::WaitRegionFor(std::chrono::milliseconds timeout) const {
  auto waiter = std::make_shared<RegionWaiter>();
  std::unique_lock lock(state_->reg_mu);
  state_->reg_waiters.push_back(waiter);
  if (!state_->reg_cv.wait_for(lock, timeout, [&] { return waiter->update.has_value(); })) {
    auto& ws = state_->reg_waiters;
    ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
    return std::nullopt;
  }
  return waiter->update;
}

std::shared_ptr<RegionSubscription> ConfigManager::SubscribeRegions() const {
  auto sub = std::make_shared<RegionSubscription>();
  std::lock_guard lock(state_->reg_mu);
  state_->reg_subscribers.push_back(sub);
  return sub;
}

void RegionSubscription::Notify(const ConfigUpdate& update) {
  {
    std::lock_guard lock(mu_);
    if (std::find(pending_.begin(), pending_.end(), update) == pending_.end()) pending_.push_back(update);
  }
  cv_.notify_all();
}

std::vector<ConfigUpdate> RegionSubscription::Drain() {
  std::lock_guard lock(mu_);
  std::vector<ConfigUpdate> out;
  out.swap(pending_);
  return out;
}

bool RegionSubscription::Pending() const {
  std::lock_guard lock(mu_);
  return !pending_.empty();
}

bool RegionSubscription::WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, stop, deadline, [&] { return !pending_.empty(); });
  return !pending_.empty();
}

namespace {

config::TextList* TrackedList(RegionConfig& cfg, std::string_view kind) {
  if (kind == types::kAttributeFacts) return &cfg.Filters.Facts.Fields;
  if (kind == types::kAttributeReports) return &cfg.Filters.Reports.Fields;
  if (kind == types::kAttributePackages) return &cfg.Filters.Packages.Fields;
  if (kind == types::kAttributeFactArchive) return &cfg.Filters.FactArchive.Fields;
  return nullptr;
}

Status ChangePaths(const ConfigManager& m, const Context& ctx, const std::vector<std::string>& paths,
                   std::string_view kind, const ID& org, const ID& region, bool track) {
  auto w = m.LoadRegionConfigWrite(ctx, org, region);
  NTA_TRY(w);
  config::TextList* list = TrackedList(w->config, kind);
  if (!list) {
    ReleaseQuietly(w->lock);
    return Fail(error_utils::NewHTTPError(404, std::string(error_utils::HTTPStatusMessage(404)),
                                          Error("Attribute type not understood, or not filterable")));
  }
  std::set<std::string> items;
  if (list->has_value()) items = std::set<std::string>((*list)->begin(), (*list)->end());
  const size_t before = list->has_value() ? (*list)->size() : 0;
  bool changed = false;
  for (const auto& p : paths) changed |= track ? items.insert(p).second : items.erase(p) > 0;
  // The store keeps the whole record under one key: a call that changes nothing writes
  // nothing, and the quota bounds what one that does rewrites.
  if (!changed && items.size() == before && list->has_value())
    return m.KeepRegionConfig(org, region, w->lock, std::move(w->config));
  config::QuotasConfig quotas;
  {
    auto cfg = m.Read();
    quotas = cfg->Quotas;
  }
  const int64_t limit = quotas.TrackedPathsPerAttribute;
  if (track && limit > 0 && static_cast<int64_t>(items.size()) > limit && items.size() > before) {
    KeepQuietly(m, org, region, w->lock, std::move(w->config));
    return Fail(error_utils::NewHTTPError(
        406, config::QuotaMessage(fmt::format("{} tracked paths of {}", items.size(), kind), config::kQuotaTrackedPaths,
                                  limit)));
  }
  *list = std::vector<std::string>(items.begin(), items.end());
  return m.WriteRegionConfig(ctx, org, region, w->lock, std::move(w->config));
}

}  // namespace

Status ConfigManager::TrackPaths(const Context& ctx, const std::vector<std::string>& paths, std::string_view kind,
                                 const ID& org, const ID& region) const {
  return ChangePaths(*this, ctx, paths, kind, org, region, true);
}

Status ConfigManager::UntrackPaths(const Context& ctx, const std::vector<std::string>& paths, std::string_view kind,
                                   const ID& org, const ID& region) const {
  return ChangePaths(*this, ctx, paths, kind, org, region, false);
}

// --- start-up ---------------------------------------------------------------------------

Result<ConfigManager> LoadConfig(std::string_view path, const ManagerOptions& options) {
  Config cfg = config::BlankConfig();
  if (!path.empty()) {
    std::string cleaned = std::filesystem::path(path).lexically_normal().string();
    std::ifstream in(cleaned, std::ios::binary);
    if (!in) {
      // A first start without a file gets the way to one.
      Error cause(fmt::format("open {}: {} (name the configuration file with --config; config/local.yaml is the bundled one)",
                              cleaned, std::strerror(errno)));
      return Fail(Wrap(cause, "Failed to open config file"));
    }
    auto loaded = LoadYAMLFromReader(&cfg, in, cleaned);
    NTA_TRY(loaded);
    cfg = std::move(*loaded);
  }
  auto env = config::LoadFromEnv(nullptr, config::kEnvPrefix);
  NTA_TRY_WRAP(env, "Failed to load environmental variables for NTA config");
  MergeEnv(cfg, *env);
  CleanBools(cfg);
  auto [manager, st] = ConfigManager::New(std::move(cfg), options);
  NTA_TRY_WRAP(st, "Failed to create config manager");
  NTA_TRY(manager.Load());
  return manager;
}

}  // namespace nta::configmanager
