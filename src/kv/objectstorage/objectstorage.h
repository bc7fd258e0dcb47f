// Key-value stores on the object storage: ObjectStorageKV keeps each value as a named
// object in the organization's metadata bucket; ComboKV writes through it and then to
// Redis, and reads, publishes and locks through Redis alone. The objects are a durable
// second copy of what the configuration manager writes.
#pragma once

#include <memory>
#include <string>

#include "clients/objectstorage/objectstorage.h"
#include "kv/kv.h"
#include "kv/redis.h"

namespace nta::config {
struct Config;
}

namespace nta::kv::objectstorage {

class ObjectStorageKV final : public KVStore {
 public:
  explicit ObjectStorageKV(std::shared_ptr<clients::objectstorage::ValueStore> os)
      : osClient(std::move(os)) {}

  // The object of a key: GetNamespacedKey(org, region, "os-kv-storage-" + key).
  static Result<std::string> ObjectName(const ID& org, const ID& region, std::string_view key);

  Result<int64_t> Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  // Errors come back as the archive gives them: a value never written fails wrapping
  // ErrObjectNotFound (or ErrBucketNotFound before the organization has a bucket).
  Result<std::string> Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  KVKind Kind() const override { return KVKind::ObjectStorage; }
  // Objects have no channels: nothing is sent.
  Status Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                 std::string_view value) override;
  Status Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
             std::string_view value) override;

  std::shared_ptr<clients::objectstorage::ValueStore> osClient;
};

class ComboKV final : public LockingKVStore {
 public:
  ComboKV(std::shared_ptr<RedisKV> redis, std::shared_ptr<ObjectStorageKV> os)
      : Redis(std::move(redis)), ObjectStorage(std::move(os)) {}

  // From Redis alone.
  Result<std::string> Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  // The object first; a failure there leaves Redis untouched.
  Status Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
             std::string_view value) override;
  // The object first, then Redis, whose count is returned.
  Result<int64_t> Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  Status Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                 std::string_view value) override;
  Result<std::shared_ptr<FailLocker>> LockContext(const Context& ctx, std::string_view name) override;
  KVKind Kind() const override { return KVKind::Combo; }

  std::shared_ptr<RedisKV> Redis;
  std::shared_ptr<ObjectStorageKV> ObjectStorage;
};

Result<std::shared_ptr<ObjectStorageKV>> InitObjectStorageKVStore(const types::UUID& app,
                                                                  const config::ObjectStorageBackendConfig& os);
// Redis at `redis_host`, then the object storage of `os` (used whether or not the archive
// backend is enabled).
Result<std::shared_ptr<ComboKV>> InitComboKVStore(const std::string& redis_host, const std::string& redis_password,
                                                  const types::UUID& app,
                                                  const config::ObjectStorageBackendConfig& os);

}  // namespace nta::kv::objectstorage
