// Named values on the object storage, and the choice of store from the settings.
//
// A named value is one object in the organization's metadata bucket. The key-value store
// on object storage keeps its values through a ValueStore; the archive offers the same
// contract over the store it archives into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "clients/objectstorage/store.h"
#include "config/config.h"
#include "types/ids.h"

namespace nta::clients::objectstorage {

class ValueStore {
 public:
  virtual ~ValueStore() = default;
  virtual Result<std::string> GetValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                         const std::string& name) = 0;
  virtual Status SetValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                            const std::string& name, const std::string& value) = 0;
  // Deletes a named value; the count is always 0.
  virtual std::pair<int64_t, Status> DelValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                                const std::string& name) = 0;
};

// Named values in the metadata buckets of one application id. The region does not take
// part in the object's name: callers namespace their names themselves.
class NamedValues final : public ValueStore {
 public:
  NamedValues(types::UUID app, std::shared_ptr<ObjectStore> store) : app_(std::move(app)), store_(std::move(store)) {}

  Result<std::string> GetValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                 const std::string& name) override;
  Status SetValueAt(const Context& ctx, const types::ID& org, const types::ID& region, const std::string& name,
                    const std::string& value) override;
  std::pair<int64_t, Status> DelValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                        const std::string& name) override;

 private:
  types::UUID app_;
  std::shared_ptr<ObjectStore> store_;
};

// The store that `backends.os.type` names: "s3" or "gcs"; any other type fails with
// "Unexpected object storage type <type>".
Result<std::unique_ptr<ObjectStore>> NewObjectStore(const config::ObjectStorageBackendConfig& cfg);

// Named values on the store of the settings.
Result<std::shared_ptr<ValueStore>> NewValueStore(const types::UUID& app, const config::ObjectStorageBackendConfig& cfg);

}  // namespace nta::clients::objectstorage
