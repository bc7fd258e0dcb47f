/*
 * Picks the fact archive filter out of a filter set and exposes the archive context as a plain
 * data backend.
 */
#include "backends/objectstorage/objectstorage.h"
#include "config/region.h"

namespace nta::backends::objectstorage {

// The pointer is borrowed from the filter set and must not outlive it; null means facts are
// archived unfiltered.
const filter::FieldFilter* FactArchiveFilterOf(const config::FilterSet& filters) {
  auto it = filters.find(types::FilterConfigType::FactArchive);
  return it == filters.end() ? nullptr : it->second.get();
}

Result<std::shared_ptr<DataBackend>> MakeObjectStorageBackend(const types::UUID& app,
                                                              const config::ObjectStorageBackendConfig& cfg) {
  auto c = NewContext(app, cfg);
  NTA_TRY(c);
  return std::shared_ptr<DataBackend>(std::move(*c));
}

}  // namespace nta::backends::objectstorage
