// The store that keeps nothing: used when the key-value store is disabled.
#pragma once

#include "kv/kv.h"

namespace nta::kv {

class NoopKVStore final : public LockingKVStore {
 public:
  Result<int64_t> Del(const Context&, const ID&, const ID&, std::string_view) override { return 0; }
  Result<std::string> Get(const Context&, const ID&, const ID&, std::string_view) override { return std::string(); }
  KVKind Kind() const override { return KVKind::Noop; }
  Status Publish(const Context&, const ID&, const ID&, std::string_view, std::string_view) override { return {}; }
  Status Set(const Context&, const ID&, const ID&, std::string_view, std::string_view) override { return {}; }
  // In-process locks still serialise writers within this process.
  Result<std::shared_ptr<FailLocker>> LockContext(const Context& ctx, std::string_view name) override {
    return LocalLockContext(ctx, name);
  }
};

}  // namespace nta::kv
