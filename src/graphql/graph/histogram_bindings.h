// Output bindings of the histogram, gantt, value-histogram and time-series types: one
// row per (type, field) with the reader of the record's member.
#pragma once

#include "platform/graphql/execution.h"

namespace nta::graphql::graph {

// GanttResponse, GanttItems, HistogramResponse, HistogramBin, GroupHistogramResponse,
// GroupValueHistogramResponse, ValueHistogramResponse, ValueHistogramBin.
void BindHistogramTypes(Bindings& bindings);
// FactChangeList, FactChange, TimeseriesResponse, TimeseriesPoint (what topChangedFacts
// and valueTimeseries answer).
void BindSeriesTypes(Bindings& bindings);

}  // namespace nta::graphql::graph
