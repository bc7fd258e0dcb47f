#include "clients/objectstorage/store.h"

#include "error_utils/error_utils.h"
#include "platform/log/log.h"
#include "utils/gzip.h"

namespace nta::clients::objectstorage {

bool IsAbsent(const Error& err) {
  return Is(err, error_utils::ErrBucketNotFound) || Is(err, error_utils::ErrObjectNotFound);
}

Status WriteCompressed(ObjectStore& store, const Context& ctx, const std::string& bucket, const std::string& name,
                       const std::string& bytes, bool only_if_absent) {
  auto gz = utils::Gzip(bytes);
  NTA_TRY(gz);
  auto st = store.WriteBytesToObject(ctx, bucket, name, *gz, only_if_absent);
  if (st) return st;
  if (Is(st.error(), ErrWriteBucketMissing)) {
    LOG_INFO("upload attempt of {} failed due to missing bucket {} - creating!", name, bucket);
    auto created = store.WaitForCreateNamedBucket(ctx, bucket);
    if (created) return store.WriteBytesToObject(ctx, bucket, name, std::move(*gz), only_if_absent);
    store.LogUploadFailure(name, bucket, created.error());
    return created;
  }
  if (!Is(st.error(), ErrObjectExists)) store.LogUploadFailure(name, bucket, st.error());
  return st;
}

}  // namespace nta::clients::objectstorage
