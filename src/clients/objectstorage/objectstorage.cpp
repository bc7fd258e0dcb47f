/*
 * Maps named values onto objects and picks the store behind them. Each NamedValues method derives
 * the organization's metadata bucket from the application id and the org, stops if that name
 * cannot be built, and passes the rest to the shared store. NewValueStore builds on
 * NewObjectStore, so a bad type or a failed backend surfaces before any NamedValues exists.
 */
#include "clients/objectstorage/objectstorage.h"

#include "clients/objectstorage/gcs/gcs.h"
#include "clients/objectstorage/s3/s3.h"

namespace nta::clients::objectstorage {

Result<std::string> NamedValues::GetValueAt(const Context& ctx, const types::ID& org, const types::ID& /*region*/,
                                            const std::string& name) {
  auto bucket = config::BuildOrgMetadataBucketName(app_, org);
  NTA_TRY(bucket);
  return store_->GetArchive(ctx, *bucket, name);
}

Status NamedValues::SetValueAt(const Context& ctx, const types::ID& org, const types::ID& /*region*/,
                               const std::string& name, const std::string& value) {
  auto bucket = config::BuildOrgMetadataBucketName(app_, org);
  NTA_TRY(bucket);
  return WriteCompressed(*store_, ctx, *bucket, name, value, false);
}

std::pair<int64_t, Status> NamedValues::DelValueAt(const Context& ctx, const types::ID& org,
                                                   const types::ID& /*region*/, const std::string& name) {
  auto bucket = config::BuildOrgMetadataBucketName(app_, org);
  // The pair return type cannot carry the early return used by the other two methods, so the
  // bucket error is wrapped by hand.
  if (!bucket) return {0, Fail(bucket.error())};
  return {0, store_->DeleteObject(ctx, *bucket, name)};
}

Result<std::unique_ptr<ObjectStore>> NewObjectStore(const config::ObjectStorageBackendConfig& cfg) {
  if (cfg.Type == "s3") {
    auto s = s3::S3BackendContext::New(cfg);
    NTA_TRY(s);
    return std::unique_ptr<ObjectStore>(std::move(*s));
  }
  if (cfg.Type == "gcs") {
    auto s = gcs::GCSObjectStorage::NewClient(cfg);
    NTA_TRY(s);
    return std::unique_ptr<ObjectStore>(std::move(*s));
  }
  return Fail("Unexpected object storage type " + cfg.Type);
}

Result<std::shared_ptr<ValueStore>> NewValueStore(const types::UUID& app,
                                                  const config::ObjectStorageBackendConfig& cfg) {
  auto store = NewObjectStore(cfg);
  NTA_TRY(store);
  // Ownership passes from the unique pointer to a shared one, which the NamedValues then holds.
  return std::make_shared<NamedValues>(app, std::shared_ptr<ObjectStore>(std::move(*store)));
}

}  // namespace nta::clients::objectstorage
