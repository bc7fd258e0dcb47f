/*
 * Lists the rows that read event, fact, change, time-series, path and page records, in an array
 * with static storage because the returned span merely points at it. Each row takes its type and
 * field names from the model member it reads, so the schema and the model must spell them alike.
 */
#include "graphql/graph/fact_bindings.h"

namespace nta::graphql::graph {

std::span<const OutputField> FactOutputFields() {
  // The reader is chosen at compile time from the member's C++ type: making a member optional
  // changes how it is written without an edit here.
  static const OutputField rows[] = {
      NTA_OUTPUT_FIELD(Event, name),
      NTA_OUTPUT_FIELD(Event, timestamp),
      NTA_OUTPUT_FIELD(Event, values),
      NTA_OUTPUT_FIELD(Fact, name),
      NTA_OUTPUT_FIELD(Fact, type),
      NTA_OUTPUT_FIELD(FactChange, name),
      NTA_OUTPUT_FIELD(FactChange, appeared),
      NTA_OUTPUT_FIELD(FactChange, changed),
      NTA_OUTPUT_FIELD(FactChangeList, facts),
      NTA_OUTPUT_FIELD(TimeseriesPoint, time),
      NTA_OUTPUT_FIELD(TimeseriesPoint, value),
      NTA_OUTPUT_FIELD(TimeseriesResponse, name),
      NTA_OUTPUT_FIELD(TimeseriesResponse, values),
      NTA_OUTPUT_FIELD(FactPathConnection, factPaths),
      NTA_OUTPUT_FIELD(FactPathConnection, pageInfo),
      NTA_OUTPUT_FIELD(PathConnection, paths),
      NTA_OUTPUT_FIELD(PathConnection, pageInfo),
      NTA_OUTPUT_FIELD(PageInfo, totalPages),
      NTA_OUTPUT_FIELD(PageInfo, currentPage),
      NTA_OUTPUT_FIELD(PageInfo, prevOffset),
      NTA_OUTPUT_FIELD(PageInfo, nextOffset),
      NTA_OUTPUT_FIELD(PageInfo, totalElements),
      NTA_OUTPUT_FIELD(Path, name),
      NTA_OUTPUT_FIELD(Path, type),
      NTA_OUTPUT_FIELD(UniqueFactList, path),
      NTA_OUTPUT_FIELD(UniqueFactList, values),
  };
  return rows;
}

}  // namespace nta::graphql::graph
