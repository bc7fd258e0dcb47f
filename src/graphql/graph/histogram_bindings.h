// The output rows of the histogram, gantt and value-histogram answers, in the form of
// bindings.h. The time-series and change types (what topChangedFacts and
// valueTimeseries answer) are the fact area's rows.
#pragma once

#include <span>

#include "graphql/graph/bindings.h"

namespace nta::graphql::graph {

// GanttResponse, GanttItems, HistogramResponse, HistogramBin, GroupHistogramResponse,
// GroupValueHistogramResponse, ValueHistogramResponse, ValueHistogramBin.
std::span<const OutputField> HistogramOutputFields();

}  // namespace nta::graphql::graph
