// The configuration manager: the one mutable object every component shares.
//
// It holds the live configuration behind a read/write lock, a change condition that
// wakes waiters on every release of the write lock, the region-update channel, the
// key-value store shared by all instances, the region-configuration cache and the
// stored-overlay watcher. A ConfigManager is a handle: copies share everything.
//
// Lock discipline: never take the read lock twice on one thread; copy what you need,
// release, then do slow work (network, disk) unlocked. Lock order: region lock first,
// then the write lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/region.h"
#include "kv/kv.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::redis {
class Client;
}

namespace nta::configmanager {

using types::ID;
// The record types of the configuration this component keeps.
using config::Config;
using config::RegionConfig;

inline constexpr std::string_view kStoredConfigKey = "nta-stored-config";
inline constexpr std::string_view kRegionConfigKey = "nta-region-config";
// The region lock's name: the region ID in place of %s, unchanged.
std::string RegionLockName(const ID& region);

// The notice of a written region configuration.
struct ConfigUpdate {
  ID Org;
  ID Region;
  bool operator==(const ConfigUpdate&) const = default;
};

// A persistent receiver of region-update notices: unlike WaitRegion, it keeps every
// notice from its creation on, so a region written while its owner is busy is still
// seen. Each region is kept once until drained, so a burst of writes costs one entry
// per region and memory stays bounded by the number of regions.
class RegionSubscription {
 public:
  RegionSubscription() = default;
  RegionSubscription(const RegionSubscription&) = delete;
  RegionSubscription& operator=(const RegionSubscription&) = delete;

  // Every region noticed since the last drain, in order of its first notice.
  std::vector<ConfigUpdate> Drain();
  // Waits until a notice is pending, `deadline` passes or a stop is requested; true
  // when a notice is pending.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  bool Pending() const;

  // Called by the manager on every region write.
  void Notify(const ConfigUpdate& update);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<ConfigUpdate> pending_;
};

// The store the manager keeps its overlay in, and the Redis client through which the
// watcher subscribes to announced overlays. Without a client (or with a store other than
// the combined one) no watcher runs.
struct ManagerStore {
  std::shared_ptr<kv::LockingKVStore> store;
  std::shared_ptr<redis::Client> watch;
};

// What the manager needs from the composition root, which builds the stores.
struct ManagerOptions {
  // Opens the manager's store from the configuration being loaded. Without one, the
  // `kv_store` settings choose the no-op or the local file store, and settings that ask
  // for Redis fail: the combined store is the root's to build.
  std::function<Result<ManagerStore>(const Config&)> open_store;
  // Back-off between resubscriptions of the watcher.
  std::chrono::milliseconds resubscribe_min{100};
  std::chrono::milliseconds resubscribe_max{30000};
};

// Refuses (HTTP 406, naming the setting) a region configuration that holds more than the
// quotas allow: user alerts (of the region, and of the organization with the
// `alerts_elsewhere` its other regions hold), tracked paths of one attribute, paths of
// filters.change_alerts or of one required filter, host_filter nodes or bytes; unless
// `stored` held as many already: a region past a quota lowered later keeps working, and
// cannot grow.
Status CheckRegionQuotas(const config::QuotasConfig& quotas, const RegionConfig& stored, const RegionConfig& next,
                         int64_t alerts_elsewhere = 0);
// The nodes of a host filter: itself, every and/or/not member (each counted the same way)
// and every path of its path filters.
int64_t HostFilterEntries(const config::HostFilter& filter);

class ConfigManager {
 public:
  struct State;

  ConfigManager() = default;
  explicit ConfigManager(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Chooses the store from the `kv_store` settings, starts the watcher and merges the
  // stored overlay; the manager is returned beside a failure of that first merge.
  static std::pair<ConfigManager, Status> New(Config cfg, const ManagerOptions& options = {});
  // The same around a store the caller already has.
  static std::pair<ConfigManager, Status> WithStore(Config cfg, ManagerStore store,
                                                    const ManagerOptions& options = {});
  // The same around a store without a watcher.
  static std::pair<ConfigManager, Status> WithStore(Config cfg, std::shared_ptr<kv::LockingKVStore> store,
                                                    const ManagerOptions& options = {});

  bool Valid() const { return state_ != nullptr; }

  // Takes the read lock; readers copy what they need and call RUnlock.
  const Config& RLock() const;
  void RUnlock() const;
  // Takes the write lock; writers change the record in place and call WUnlock, which
  // also wakes every task in Wait.
  Config& WLock() const;
  void WUnlock() const;

  // Scoped forms of the two locks.
  class ReadLock {
   public:
    explicit ReadLock(const ConfigManager& m) : m_(&m), cfg_(&m.RLock()) {}
    ~ReadLock() { m_->RUnlock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;
    const Config& operator*() const { return *cfg_; }
    const Config* operator->() const { return cfg_; }

   private:
    const ConfigManager* m_;
    const Config* cfg_;
  };
  class WriteLock {
   public:
    explicit WriteLock(const ConfigManager& m) : m_(&m), cfg_(&m.WLock()) {}
    ~WriteLock() { m_->WUnlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    Config& operator*() const { return *cfg_; }
    Config* operator->() const { return cfg_; }

   private:
    const ConfigManager* m_;
    Config* cfg_;
  };
  ReadLock Read() const { return ReadLock(*this); }
  WriteLock Write() const { return WriteLock(*this); }
  // A copy of the live configuration, taken under the read lock.
  Config Snapshot() const;

  // Waits for the next release of the write lock. A release before the call is missed:
  // waiters wait in a loop.
  void Wait() const;
  // The same with a bound; false when it passed without a release.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // The count of write-lock releases so far. A watcher takes it before it reads the
  // configuration and waits with WaitPast, so no release in between is missed.
  uint64_t Generation() const;
  // Waits until the count differs from `seen` (at once when it already does) or the
  // bound passes; gives the count it saw last.
  uint64_t WaitPast(uint64_t seen, std::chrono::milliseconds timeout) const;

  // Stores `cfg` as the overlay (without mask texts) and announces it.
  Status SaveConfig(const Config& cfg) const;
  // SaveConfig of the live configuration.
  Status Save() const;
  // Stores `cfg` as the overlay without announcing it.
  Status DeletePresent(const Config& cfg) const;
  // The stored overlay; ErrNoConfigPresent when there is none.
  Result<Config> LoadConfigKV() const;
  // Merges the stored overlay into the live configuration.
  Status Load() const;
  // Starts the overlay watcher unless one runs. The watcher belongs to the handles made
  // by New and WithStore and their copies: it is stopped and joined by Close(), or when
  // the last of them goes.
  void StartWatcher() const;
  // Stops the overlay watcher and waits for it to end.
  void Close() const;
  bool WatcherRunning() const;

  const std::shared_ptr<kv::LockingKVStore>& Store() const;

  // --- region configurations ---

  // The region's configuration for reading: the cached record, else the stored one (not
  // cached), else the blank one, a single record shared by every region without one.
  Result<std::shared_ptr<const RegionConfig>> LoadRegionConfig(const Context& ctx, const ID& org,
                                                               const ID& region) const;
  struct WritableRegion {
    RegionConfig config;                      // a private copy, read from the store
    std::shared_ptr<kv::FailLocker> lock;     // the held region lock
  };
  // Takes the region lock and returns a private copy of the stored configuration.
  Result<WritableRegion> LoadRegionConfigWrite(const Context& ctx, const ID& org, const ID& region) const;
  // Stores the record, replaces the cache entry, announces the change, releases the lock.
  Status WriteRegionConfig(const Context& ctx, const ID& org, const ID& region,
                           const std::shared_ptr<kv::FailLocker>& lock, RegionConfig cfg) const;
  // WriteRegionConfig of `next` after CheckRegionQuotas against the process's quotas and
  // the `stored` record it replaces; a refusal releases the lock and stores nothing.
  Status WriteRegionConfigWithinQuotas(const Context& ctx, const ID& org, const ID& region,
                                       const std::shared_ptr<kv::FailLocker>& lock, const RegionConfig& stored,
                                       RegionConfig next, int64_t alerts_elsewhere = 0) const;
  // Puts the record into the cache; the caller holds the write lock.
  void CacheRegionConfig(const ID& region, RegionConfig cfg) const;
  // For a write that stores nothing: puts `stored`, the record read under the held region
  // lock, into the cache, announces it as WriteRegionConfig does where the cache held
  // another record (another instance wrote the region since), and releases the lock.
  Status KeepRegionConfig(const ID& org, const ID& region, const std::shared_ptr<kv::FailLocker>& lock,
                          RegionConfig stored) const;
  // Waits for the next region-update notice.
  ConfigUpdate WaitRegion() const;
  std::optional<ConfigUpdate> WaitRegionFor(std::chrono::milliseconds timeout) const;
  // A subscription that receives every later region-update notice for as long as the
  // caller holds it.
  std::shared_ptr<RegionSubscription> SubscribeRegions() const;
  Status TrackPaths(const Context& ctx, const std::vector<std::string>& paths, std::string_view kind, const ID& org,
                    const ID& region) const;
  Status UntrackPaths(const Context& ctx, const std::vector<std::string>& paths, std::string_view kind,
                      const ID& org, const ID& region) const;

 private:
  struct Owner;
  std::shared_ptr<State> state_;
  std::shared_ptr<Owner> owner_;
};

// The start-up sequence: defaults, the YAML file at `path` (none when empty), the
// environment, then the manager with the stored overlay.
Result<ConfigManager> LoadConfig(std::string_view path, const ManagerOptions& options = {});

// The `kv_store` settings of a configuration, for choosing a store.
kv::KVSettings KVSettingsOf(const Config& cfg);

}  // namespace nta::configmanager
