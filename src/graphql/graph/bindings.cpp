/*
 * Supplies the host rows and copies row tables into the engine's binding table. BindOutputs takes
 * the areas in the order given and passes each to BindOutputFields, which binds one callback per
 * row. When the engine later resolves a field, that callback runs the row's reader on the parent
 * record.
 */
#include "graphql/graph/bindings.h"

namespace nta::graphql::graph {

std::span<const OutputField> HostOutputFields() {
  // Static storage, because the returned span merely points at the rows.
  static const OutputField rows[] = {
      NTA_OUTPUT_FIELD(Host, certname),
      NTA_OUTPUT_FIELD(Host, latestFactTime),
      NTA_OUTPUT_FIELD(Host, firstFactTime),
      NTA_OUTPUT_FIELD(Host, latestPatchTime),
      NTA_OUTPUT_FIELD(Host, facts),
      NTA_OUTPUT_FIELD(Host, document),
      NTA_OUTPUT_FIELD(HostConnection, hosts),
      NTA_OUTPUT_FIELD(HostConnection, after),
      NTA_OUTPUT_FIELD(HostGroup, hosts),
      NTA_OUTPUT_FIELD(HostGroup, keywords),
      NTA_OUTPUT_FIELD(ThresholdHostResponse, unmatchedHosts),
      NTA_OUTPUT_FIELD(ThresholdHostResponse, matchedHosts),
      NTA_OUTPUT_FIELD(UnpatchedHostResponse, patchedHosts),
      NTA_OUTPUT_FIELD(UnpatchedHostResponse, unpatchedHosts),
  };
  return rows;
}

void BindOutputFields(Bindings& bindings, std::span<const OutputField> rows) {
  for (const auto& row : rows) {
    // Copied out so that the callback holds the function pointer itself and does not depend on the
    // row.
    auto read = row.read;
    bindings.Bind(row.type, row.field, [read](const FieldCall& call) -> FieldResult { return read(call.parent); });
  }
}

void BindOutputs(Bindings& bindings, std::initializer_list<std::span<const OutputField>> areas) {
  for (auto rows : areas) BindOutputFields(bindings, rows);
}

}  // namespace nta::graphql::graph
