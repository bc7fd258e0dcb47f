// The output rows of the fact, event, change, time-series, path, page and
// distinct-value answers, in the form of bindings.h.
#pragma once

#include <span>

#include "graphql/graph/bindings.h"

namespace nta::graphql::graph {

// Event, Fact, FactChange, FactChangeList, TimeseriesPoint, TimeseriesResponse,
// FactPathConnection, PathConnection, PageInfo, Path, UniqueFactList.
std::span<const OutputField> FactOutputFields();

}  // namespace nta::graphql::graph
