/*
 * Builds the object store client from the configuration and wraps it in an Archive, so a failed
 * client is reported before an Archive exists.
 */
#include "backends/objectstorage/objectstorage.h"

namespace nta::backends::objectstorage {

Result<std::shared_ptr<ObjectStorageBackendContext>> NewContext(const types::UUID& app,
                                                                const config::ObjectStorageBackendConfig& cfg) {
  auto store = clients::objectstorage::NewObjectStore(cfg);
  NTA_TRY(store);
  return std::make_shared<Archive>(app, cfg, std::move(*store));
}

}  // namespace nta::backends::objectstorage
