// The output-type bindings of the fact, event, time-series, path, page and
// distinct-value answers: one row per field (type, field, reader of the record's member).
#pragma once

#include <span>
#include <string_view>

#include "platform/graphql/execution.h"

namespace nta::graphql::graph {

// One field of an output type: reads the member of the parent record.
struct OutputBinding {
  std::string_view type;
  std::string_view field;
  Out (*read)(const Out& parent);
};

// The rows for Event, Fact, FactChange, FactChangeList, TimeseriesPoint,
// TimeseriesResponse, FactPathConnection, PathConnection, PageInfo, Path, UniqueFactList.
std::span<const OutputBinding> FactOutputBindings();

// Installs the rows into the engine's bindings.
void BindOutputs(Bindings& bindings, std::span<const OutputBinding> rows);
void BindFactOutputs(Bindings& bindings);

}  // namespace nta::graphql::graph
