#include "kv/kv.h"

#include "config/config.h"
#include "kv/local.h"
#include "kv/noop.h"
#include "kv/redis.h"

namespace nta::kv {

KVSettings SettingsFrom(const config::KVConfig& kv) {
  KVSettings s;
  s.enabled = kv.Enabled.value_or(true);
  s.use_local_kv = kv.UseLocalKV.value_or(false);
  s.local_kv_dir = kv.LocalKVDir;
  s.host = kv.Host;
  s.password = kv.Password;
  return s;
}

Result<std::shared_ptr<KVStore>> InitKVStore(const config::Config& config) {
  return InitKVStore(SettingsFrom(config.KV));
}

Result<std::shared_ptr<LockingKVStore>> InitManagerKVStore(const config::Config& config, const ComboFactory& combo) {
  return InitManagerKVStore(SettingsFrom(config.KV), combo);
}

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
    auto local = InitLocalKVStore(settings.local_kv_dir);
    NTA_TRY(local);
    return std::shared_ptr<LockingKVStore>(*local);
  }
  if (!combo) return Fail("The combined object-storage and Redis store is not available");
  return combo();
}

}  // namespace nta::kv
