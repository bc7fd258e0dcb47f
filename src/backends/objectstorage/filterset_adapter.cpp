// Reads the fact-archive filter out of a region's filter set.
//
// The region filter sets are not built yet; until they are, uploads carry no archive
// filter here and callers that have one pass it to UploadDocument directly.
#include "backends/objectstorage/objectstorage.h"

namespace nta::backends::objectstorage {

const filter::FieldFilter* FactArchiveFilterOf(const config::FilterSet& /*filters*/) { return nullptr; }

}  // namespace nta::backends::objectstorage
