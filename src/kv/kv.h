// The key-value store contracts and the choice of store.
//
// Every value is addressed by an organization, a region and a key; stores keep it under
// types::GetNamespacedKey(org, region, key) (the object-storage store names its objects
// itself). Lock names are used as given, without namespacing.
//
// Stores are shared by reference (std::shared_ptr) and safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::kv {

using types::ID;

// What a store is; reported by Kind().
enum class KVKind : int {
  Noop = 0,           // keeps nothing
  Redis = 1,          // Redis
  Local = 2,          // one JSON file on local disk
  ObjectStorage = 3,  // objects in the object storage
  Combo = 4,          // object storage and Redis together
};

// A named lock. A FailLocker handed out by LockContext is already held.
class FailLocker {
 public:
  virtual ~FailLocker() = default;
  // Takes the lock again after an Unlock. A holder never calls it while holding the lock.
  virtual Status Lock() = 0;
  // Releases the lock: true when it was released, false when it was no longer ours.
  virtual Result<bool> Unlock() = 0;
};

class KVStore {
 public:
  virtual ~KVStore() = default;
  // Removes the key; the number of entries removed.
  virtual Result<int64_t> Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) = 0;
  // The value under the key; "" when absent.
  virtual Result<std::string> Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) = 0;
  virtual KVKind Kind() const = 0;
  // Sends the value on the channel named like the key (stores without channels keep it).
  virtual Status Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                         std::string_view value) = 0;
  virtual Status Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                     std::string_view value) = 0;
};

class LockingKVStore : public KVStore {
 public:
  // Acquires the lock `name` within ctx; on success the caller holds it.
  virtual Result<std::shared_ptr<FailLocker>> LockContext(const Context& ctx, std::string_view name) = 0;
};

// The process-wide in-process lock of `name`, held: one lock per name for the life of the
// process. Waits while another holder has it; fails only when ctx ends first.
Result<std::shared_ptr<FailLocker>> LocalLockContext(const Context& ctx, std::string_view name);

// The `kv_store` settings that choose and open a store.
struct KVSettings {
  bool enabled = true;
  bool use_local_kv = false;
  std::string local_kv_dir = "/etc/vantor/nta/kv";
  std::string host = "127.0.0.1:6379";
  std::string password;
};

// enabled false -> the no-op store; use_local_kv -> the local file store of local_kv_dir;
// else a new Redis store (checked with ECHO). Makes a new store on every call.
Result<std::shared_ptr<KVStore>> InitKVStore(const KVSettings& settings);

// Builds the combined object-storage and Redis store for the configuration manager.
using ComboFactory = std::function<Result<std::shared_ptr<LockingKVStore>>()>;

// The same choice for the configuration manager, except that with Redis it returns what
// `combo` builds. Without a combo factory the Redis case fails.
Result<std::shared_ptr<LockingKVStore>> InitManagerKVStore(const KVSettings& settings, const ComboFactory& combo);

}  // namespace nta::kv
