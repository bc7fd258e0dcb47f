/*
 * Turns key-value calls into object storage calls under a derived name, and pairs that store with
 * Redis in a combined one. ObjectStorageKV derives the name first, so a key that cannot be named
 * fails before the client is called. ComboKV hands the plain key to both halves, which namespace
 * it themselves. No transaction spans the two, so the order of the writes decides what a failure
 * leaves behind.
 */
#include "kv/objectstorage/objectstorage.h"

namespace nta::kv::objectstorage {

// The prefix joins the key before namespacing, so an organization or region ends up in front of
// it. With neither, "k" becomes "os-kv-storage-k".
Result<std::string> ObjectStorageKV::ObjectName(const ID& org, const ID& region, std::string_view key) {
  return types::GetNamespacedKey(org, region, "os-kv-storage-" + std::string(key));
}

Result<int64_t> ObjectStorageKV::Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) {
  auto name = ObjectName(org, region, key);
  NTA_TRY(name);
  // org and region go along although the name already contains them, because the bucket also
  // depends on the organization.
  auto [count, st] = osClient->DelValueAt(ctx, org, region, *name);
  NTA_TRY(st);
  return count;
}

Result<std::string> ObjectStorageKV::Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) {
  auto name = ObjectName(org, region, key);
  NTA_TRY(name);
  return osClient->GetValueAt(ctx, org, region, *name);
}

Status ObjectStorageKV::Publish(const Context&, const ID&, const ID&, std::string_view, std::string_view) { return {}; }

Status ObjectStorageKV::Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                            std::string_view value) {
  auto name = ObjectName(org, region, key);
  NTA_TRY(name);
  return osClient->SetValueAt(ctx, org, region, *name, std::string(value));
}

Result<std::string> ComboKV::Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) {
  return Redis->Get(ctx, org, region, key);
}

Status ComboKV::Set(const Context& ctx, const ID& org, const ID& region, std::string_view key, std::string_view value) {
  if (auto st = ObjectStorage->Set(ctx, org, region, key, value); !st) return st;
  // A failure here does not roll the object back: the caller sees an error while the object
  // already has the new value.
  return Redis->Set(ctx, org, region, key, value);
}

Result<int64_t> ComboKV::Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) {
  // The object's count is dropped; only its error matters here.
  if (auto n = ObjectStorage->Del(ctx, org, region, key); !n) return n;
  return Redis->Del(ctx, org, region, key);
}

Status ComboKV::Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                        std::string_view value) {
  return Redis->Publish(ctx, org, region, key, value);
}

Result<std::shared_ptr<FailLocker>> ComboKV::LockContext(const Context& ctx, std::string_view name) {
  return Redis->FailLockerContext(ctx, name);
}

Result<std::shared_ptr<ObjectStorageKV>> InitObjectStorageKVStore(const types::UUID& app,
                                                                  const config::ObjectStorageBackendConfig& os) {
  auto client = clients::objectstorage::NewValueStore(app, os);
  NTA_TRY_WRAP(client, "Failed to create object storage client for objectstoragekv");
  return std::make_shared<ObjectStorageKV>(std::move(*client));
}

Result<std::shared_ptr<ComboKV>> InitComboKVStore(const std::string& redis_host, const std::string& redis_password,
                                                  const types::UUID& app,
                                                  const config::ObjectStorageBackendConfig& os) {
  // Opening Redis contacts the server, so an unreachable one is reported before the object storage
  // client is built.
  auto redis = InitRedisKVStore(redis_host, redis_password);
  NTA_TRY(redis);
  auto store = InitObjectStorageKVStore(app, os);
  NTA_TRY(store);
  return std::make_shared<ComboKV>(std::move(*redis), std::move(*store));
}

}  // namespace nta::kv::objectstorage
