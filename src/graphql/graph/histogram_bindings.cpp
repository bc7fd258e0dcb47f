/*
 * Names the fields through which gantt, histogram and value-histogram records are written to a
 * GraphQL answer, with one table row for each field of a record type.
 */
#include "graphql/graph/histogram_bindings.h"

namespace nta::graphql::graph {

std::span<const OutputField> HistogramOutputFields() {
  // The table is static because the returned span only points at it: a plain local array would be
  // gone once the function returns. The same table serves every call.
  static const OutputField rows[] = {
      NTA_OUTPUT_FIELD(GanttResponse, items),
      NTA_OUTPUT_FIELD(GanttItems, name),
      NTA_OUTPUT_FIELD(GanttItems, start),
      NTA_OUTPUT_FIELD(GanttItems, stop),
      NTA_OUTPUT_FIELD(HistogramResponse, name),
      NTA_OUTPUT_FIELD(HistogramResponse, bins),
      NTA_OUTPUT_FIELD(HistogramBin, start),
      NTA_OUTPUT_FIELD(HistogramBin, stop),
      NTA_OUTPUT_FIELD(HistogramBin, count),
      NTA_OUTPUT_FIELD(HistogramBin, certnames),
      NTA_OUTPUT_FIELD(GroupHistogramResponse, name),
      NTA_OUTPUT_FIELD(GroupHistogramResponse, histograms),
      NTA_OUTPUT_FIELD(GroupValueHistogramResponse, name),
      NTA_OUTPUT_FIELD(GroupValueHistogramResponse, histograms),
      NTA_OUTPUT_FIELD(ValueHistogramResponse, function),
      NTA_OUTPUT_FIELD(ValueHistogramResponse, bins),
      NTA_OUTPUT_FIELD(ValueHistogramBin, start),
      NTA_OUTPUT_FIELD(ValueHistogramBin, stop),
      // A bin that holds no value is null here ("must not be null").
      NTA_OUTPUT_FIELD(ValueHistogramBin, value),
      NTA_OUTPUT_FIELD(ValueHistogramBin, certnames),
  };
  return rows;
}

}  // namespace nta::graphql::graph
