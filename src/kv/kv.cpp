/*
 * Opens the store that KVSettings asks for; `enabled` is tested before `use_local_kv`, so a
 * disabled configuration opens neither the local file nor Redis, whatever else it sets.
 */
#include "kv/kv.h"

#include "kv/local.h"
#include "kv/noop.h"
#include "kv/redis.h"

namespace nta::kv {

Result<std::shared_ptr<KVStore>> InitKVStore(const KVSettings& settings) {
  if (!settings.enabled) return std::shared_ptr<KVStore>(std::make_shared<NoopKVStore>());
  if (settings.use_local_kv) {
    auto local = InitLocalKVStore(settings.local_kv_dir);
    NTA_TRY(local);
    return std::shared_ptr<KVStore>(*local);
  }
  auto redis = InitRedisKVStore(settings.host, settings.password);
  NTA_TRY(redis);
  return std::shared_ptr<KVStore>(*redis);
}

Result<std::shared_ptr<LockingKVStore>> InitManagerKVStore(const KVSettings& settings, const ComboFactory& combo) {
  if (!settings.enabled) return std::shared_ptr<LockingKVStore>(std::make_shared<NoopKVStore>());
  if (settings.use_local_kv) {
    // While a store from InitKVStore for this directory is still held, this returns that same
    // object, so both callers share one map and one writer.
    auto local = InitLocalKVStore(settings.local_kv_dir);
    NTA_TRY(local);
    return std::shared_ptr<LockingKVStore>(*local);
  }
  // Tested only here, so disabled and local setups may pass a null factory; calling an empty
  // std::function would throw.
  if (!combo) return Fail("The combined object-storage and Redis store is not available");
  return combo();
}

}  // namespace nta::kv
