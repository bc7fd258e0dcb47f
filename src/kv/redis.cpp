/*
 * Implements the key-value calls and the named locks on one Redis client. Keys and channels are
 * first namespaced by organization and region, and a name that cannot be built fails before the
 * server is asked; lock names are used as given. Both ways of releasing a lock, directly or
 * through a FailLocker, end in Release.
 */
#include "kv/redis.h"

#include "platform/log/log.h"

namespace nta::kv {
namespace {

using namespace std::chrono_literals;

// There are three outcomes: an error when the release itself failed, false when the lock was no
// longer ours, and true. Only false is logged here; an error is left to the caller.
Result<bool> Release(const Context& ctx, redis::Mutex& lock) {
  auto released = lock.UnlockContext(ctx);
  if (!released) return released;
  // The holder believed it held the lock, so whatever it protected may have been changed
  // by someone else meanwhile.
  if (!*released)
    LOG_ERROR("Lock {} was no longer held when it was released: it expired or another holder took it",
              lock.Name());
  return released;
}

// Shares ownership of the mutex, so the lock object lives as long as its locker. Lock and Unlock
// take no context and use the background one, so the end of the context that acquired the lock
// does not stop its release.
class RedisFailLocker final : public FailLocker {
 public:
  explicit RedisFailLocker(std::shared_ptr<redis::Mutex> lock) : lock_(std::move(lock)) {}
  Status Lock() override { return lock_->LockContext(Context::Background()); }
  Result<bool> Unlock() override { return Release(Context::Background(), *lock_); }

 private:
  std::shared_ptr<redis::Mutex> lock_;
};

}  // namespace

// locks_ is built from the member rdb_, since the parameter has been moved from by then. This
// relies on rdb_ being declared before locks_ in the class.
RedisKV::RedisKV(std::shared_ptr<redis::Client> rdb, redis::LockOptions lock_options)
    : rdb_(std::move(rdb)), locks_(rdb_, lock_options) {}

Result<std::string> RedisKV::Get(const Context& ctx, const ID& org, const ID& region, std::string_view key) {
  auto name = types::GetNamespacedKey(org, region, key);
  NTA_TRY(name);
  auto v = rdb_->Get(ctx, *name);
  NTA_TRY(v);
  // A missing key reads as "", so callers cannot tell it from a stored empty string.
  return v->value_or("");
}

Status RedisKV::Set(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                    std::string_view value) {
  auto name = types::GetNamespacedKey(org, region, key);
  NTA_TRY(name);
  auto st = rdb_->Set(ctx, *name, value);
  // The status reply is empty when the command failed.
  if (!st) return Fail(Error(": " + st.error().Text(), st.error()));
  return {};
}

Result<int64_t> RedisKV::Del(const Context& ctx, const ID& org, const ID& region, std::string_view key) {
  auto name = types::GetNamespacedKey(org, region, key);
  NTA_TRY(name);
  auto n = rdb_->Del(ctx, {*name});
  // Only the text is kept, so this error has no cause to inspect, unlike those of Set and Publish.
  if (!n) return Fail(Error(n.error().Text()));
  return *n;
}

Status RedisKV::Publish(const Context& ctx, const ID& org, const ID& region, std::string_view key,
                        std::string_view value) {
  auto name = types::GetNamespacedKey(org, region, key);
  NTA_TRY(name);
  // The count in a successful reply is dropped: a message that nobody receives is still a success.
  auto n = rdb_->Publish(ctx, *name, value);
  if (!n) return Fail(Error("0: " + n.error().Text(), n.error()));
  return {};
}

Result<std::shared_ptr<redis::Mutex>> RedisKV::LockContext(const Context& ctx, std::string_view name) {
  auto lock = locks_.NewMutex(std::string(name));
  // On failure the mutex is dropped here, so a caller that gets one has acquired it.
  NTA_TRY(lock->LockContext(ctx));
  return lock;
}

Result<bool> RedisKV::UnlockContext(const Context& ctx, redis::Mutex& lock) { return Release(ctx, lock); }

Result<std::shared_ptr<FailLocker>> RedisKV::FailLockerContext(const Context& ctx, std::string_view name) {
  auto lock = LockContext(ctx, name);
  NTA_TRY(lock);
  return std::shared_ptr<FailLocker>(std::make_shared<RedisFailLocker>(*lock));
}

Result<std::shared_ptr<RedisKV>> InitRedisKVStore(const std::string& address, const std::string& password) {
  redis::Options options;
  options.address = address;
  options.password = password;
  options.db = 0;
  auto store = std::make_shared<RedisKV>(redis::Client::New(options));
  // Building the client does not prove that the server can be reached; this round trip turns a bad
  // address into an error at opening.
  auto echo = store->Rdb()->Echo(Context::Background().WithTimeout(60s), "ping");
  NTA_TRY(echo);
  return store;
}

std::shared_ptr<RedisKV> InitRedisKVStoreFromClient(std::shared_ptr<redis::Client> client) {
  return std::make_shared<RedisKV>(std::move(client));
}

}  // namespace nta::kv
