#include "backends/objectstorage/objectstorage.h"
#include "backends/objectstorage/gcs/gcs.h"
#include "backends/objectstorage/s3/s3.h"

namespace nta::backends::objectstorage {

Result<std::shared_ptr<ObjectStorageBackendContext>> NewContext(const types::UUID& app,
                                                                const config::ObjectStorageBackendConfig& cfg) {
  std::unique_ptr<ObjectStore> store;
  if (cfg.Type == "s3") {
    auto s = s3::S3BackendContext::New(cfg);
    if (!s) return std::unexpected(s.error());
    store = std::move(*s);
  } else if (cfg.Type == "gcs") {
    auto s = gcs::GCSObjectStorage::NewClient(cfg);
    if (!s) return std::unexpected(s.error());
    store = std::move(*s);
  } else {
    return Fail("Unexpected object storage type " + cfg.Type);
  }
  return std::make_shared<Archive>(app, cfg, std::move(store));
}

}  // namespace nta::backends::objectstorage
