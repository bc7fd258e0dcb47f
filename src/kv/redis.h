// The Redis key-value store and its distributed lock.
#pragma once

#include <memory>
#include <string>

#include "kv/kv.h"
#include "platform/redis/lock.h"
#include "platform/redis/redis.h"

namespace nta::kv {

class RedisKV final : public KVStore {
 public:
  // A store around a client the caller already has; no check is made.
  explicit RedisKV(std::shared_ptr<redis::Client> rdb, redis::LockOptions lock_options = {});

  Result<int64_t> Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) override;
  KVKind Kind() const override { return KVKind::Redis; }
  Status Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                 std::string_view value) override;
  Status Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
             std::string_view value) override;

  // A new distributed lock on the plain name, acquired within ctx.
  Result<std::shared_ptr<redis::Mutex>> LockContext(const Context& ctx, std::string_view name);
  // Releases it: false (logged at error level) when it was no longer ours.
  Result<bool> UnlockContext(const Context& ctx, redis::Mutex& lock);
  // The distributed lock as a FailLocker (the combined store's region locks).
  Result<std::shared_ptr<FailLocker>> FailLockerContext(const Context& ctx, std::string_view name);

  const std::shared_ptr<redis::Client>& Rdb() const { return rdb_; }

 private:
  std::shared_ptr<redis::Client> rdb_;
  redis::Locker locks_;
};

// A store on database 0 of the server at `address`, checked with ECHO "ping" within 60 s.
Result<std::shared_ptr<RedisKV>> InitRedisKVStore(const std::string& address, const std::string& password);
std::shared_ptr<RedisKV> InitRedisKVStoreFromClient(std::shared_ptr<redis::Client> client);

}  // namespace nta::kv
