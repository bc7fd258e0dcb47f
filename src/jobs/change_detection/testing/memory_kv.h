// An in-memory key-value store that counts its operations, for tests and benchmarks.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "kv/kv.h"
#include "types/ids.h"

namespace nta::jobs::testing {

// Keeps values in one ordered map under the key that GetNamespacedKey builds from organization,
// region and key. Get and Set raise their counters before that key is built, so calls that then
// fail are counted as well. One mutex guards the map, while the counters are atomic and can be
// read without it. Raw and Size inspect the map without touching the counters.
class MemoryKV final : public kv::LockingKVStore {
 public:
  Result<int64_t> Del(const Context&, const kv::ID& org, const kv::ID& region, std::string_view key) override {
    auto k = types::GetNamespacedKey(org, region, key);
    NTA_TRY(k);
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(data_.erase(*k));
  }
  Result<std::string> Get(const Context&, const kv::ID& org, const kv::ID& region, std::string_view key) override {
    gets.fetch_add(1);
    auto k = types::GetNamespacedKey(org, region, key);
    NTA_TRY(k);
    std::lock_guard lock(mu_);
    auto it = data_.find(*k);
    // A missing key reads as an empty string, not an error, so a caller can't tell it from a
    // stored empty value.
    return it == data_.end() ? std::string() : it->second;
  }
  kv::KVKind Kind() const override { return kv::KVKind::Local; }
  Status Publish(const Context&, const kv::ID&, const kv::ID&, std::string_view, std::string_view) override {
    return {};
  }
  Status Set(const Context&, const kv::ID& org, const kv::ID& region, std::string_view key,
             std::string_view value) override {
    sets.fetch_add(1);
    auto k = types::GetNamespacedKey(org, region, key);
    NTA_TRY(k);
    std::lock_guard lock(mu_);
    // Compared with the full namespaced key and before the write, so an injected failure leaves
    // the old value in place.
    if (fail_set_key == *k) return Fail("injected write failure");
    data_[*k] = std::string(value);
    return {};
  }
  Result<std::shared_ptr<kv::FailLocker>> LockContext(const Context& ctx, std::string_view name) override {
    return kv::LocalLockContext(ctx, name);
  }

  // The raw value under a full (namespaced) key.
  std::string Raw(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    return it == data_.end() ? std::string() : it->second;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return data_.size();
  }

  std::atomic<uint64_t> gets{0};
  std::atomic<uint64_t> sets{0};
  std::string fail_set_key;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> data_;
};

}  // namespace nta::jobs::testing
