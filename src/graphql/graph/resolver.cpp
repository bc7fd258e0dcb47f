#include "graphql/graph/resolver.h"

namespace nta::graphql::graph {

namespace {
std::unexpected<Error> NotImplemented() { return std::unexpected(ErrNotImplemented); }
}  // namespace

Result<RefList<model::Fact>> QueryResolver::ActiveFacts(const Context&) { return NotImplemented(); }
Result<RefList<model::Path>> QueryResolver::ActivePaths(const Context&, std::optional<model::StringFilter>, std::optional<model::IndexType>) { return NotImplemented(); }
Result<Ref<model::HistogramResponse>> QueryResolver::ChangeHistogram(const Context&, HostFilterRef, model::Duration, std::string, model::ChangeType) { return NotImplemented(); }
Result<RefList<model::HistogramResponse>> QueryResolver::ChangeHistogramByGroup(const Context&, std::string, model::HistogramRequest) { return NotImplemented(); }
Result<RefList<model::HistogramResponse>> QueryResolver::ChangeHistograms(const Context&, HistogramRequestList) { return NotImplemented(); }
Result<NestedList<model::HistogramResponse>> QueryResolver::ChangeHistogramsByGroup(const Context&, std::string, HistogramRequestList) { return NotImplemented(); }
Result<RefList<model::Event>> QueryResolver::Events(const Context&, EventFilterRef) { return NotImplemented(); }
Result<Ref<model::FactPathConnection>> QueryResolver::FactPaths(const Context&, std::optional<model::StringFilter>, std::optional<int64_t>, std::optional<int64_t>) { return NotImplemented(); }
Result<RefList<model::Host>> QueryResolver::FetchArchivedFacts(const Context&, std::vector<std::string>, std::optional<int64_t>, std::optional<model::Time>) { return NotImplemented(); }
Result<RefList<model::Host>> QueryResolver::FetchArchivedReports(const Context&, std::vector<std::string>, std::optional<int64_t>, std::optional<model::Time>) { return NotImplemented(); }
Result<Ref<model::GanttResponse>> QueryResolver::Gantt(const Context&, HostFilterRef, std::string, model::IndexType) { return NotImplemented(); }
Result<RefList<model::HistogramResponse>> QueryResolver::Histogram(const Context&, HostFilterRef, model::Duration, std::string, model::IndexType) { return NotImplemented(); }
Result<RefList<model::GroupHistogramResponse>> QueryResolver::HistogramByGroup(const Context&, std::string, model::HistogramRequest) { return NotImplemented(); }
Result<NestedList<model::HistogramResponse>> QueryResolver::Histograms(const Context&, HistogramRequestList) { return NotImplemented(); }
Result<NestedList<model::GroupHistogramResponse>> QueryResolver::HistogramsByGroup(const Context&, std::string, HistogramRequestList) { return NotImplemented(); }
Result<RefList<model::HostGroup>> QueryResolver::HostAutogroups(const Context&, HostFilterRef) { return NotImplemented(); }
Result<int64_t> QueryResolver::HostCount(const Context&, HostFilterRef) { return NotImplemented(); }
Result<int64_t> QueryResolver::HostCountAgainstThreshold(const Context&, HostFilterRef, model::Time, std::string, std::optional<model::Any>, std::optional<model::Comparison>, model::IndexType) { return NotImplemented(); }
Result<Ref<model::HostConnection>> QueryResolver::Hosts(const Context&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>) { return NotImplemented(); }
Result<Ref<model::ThresholdHostResponse>> QueryResolver::HostsAgainstThreshold(const Context&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>, model::Time, std::string, std::optional<model::Any>, std::optional<model::Comparison>, model::IndexType) { return NotImplemented(); }
Result<std::vector<std::string>> QueryResolver::LostHostAcknowledgements(const Context&) { return NotImplemented(); }
Result<int64_t> QueryResolver::LostHostCount(const Context&, HostFilterRef, model::Time) { return NotImplemented(); }
Result<Ref<model::HostConnection>> QueryResolver::LostHosts(const Context&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>, model::Time) { return NotImplemented(); }
Result<Ref<model::PathConnection>> QueryResolver::Paths(const Context&, std::optional<model::StringFilter>, std::optional<int64_t>, std::optional<int64_t>, std::optional<model::IndexType>) { return NotImplemented(); }
Result<Ref<model::FactChangeList>> QueryResolver::TopChangedFacts(const Context&, HostFilterRef, std::optional<model::Time>, std::optional<model::Duration>, std::vector<std::string>, std::optional<int64_t>) { return NotImplemented(); }
Result<RefList<model::FactChangeList>> QueryResolver::TopChangedFactsByGroup(const Context&, HostFilterRef, std::string, std::optional<model::Time>, std::optional<model::Duration>, std::vector<std::string>, std::optional<int64_t>) { return NotImplemented(); }
Result<RefList<model::UniqueFactList>> QueryResolver::UniqueAttributeValues(const Context&, HostFilterRef, std::vector<std::string>, std::optional<int64_t>) { return NotImplemented(); }
Result<RefList<model::HistogramResponse>> QueryResolver::UniqueHistogram(const Context&, HostFilterRef, model::Duration, std::string, std::vector<std::optional<std::string>>, model::IndexType) { return NotImplemented(); }
Result<NestedList<model::HistogramResponse>> QueryResolver::UniqueHistograms(const Context&, HistogramRequestList) { return NotImplemented(); }
Result<int64_t> QueryResolver::UnpatchedHostCount(const Context&, HostFilterRef, model::Time) { return NotImplemented(); }
Result<Ref<model::UnpatchedHostResponse>> QueryResolver::UnpatchedHosts(const Context&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>, model::Time) { return NotImplemented(); }
Result<RefList<model::ValueHistogramResponse>> QueryResolver::ValueHistogram(const Context&, HostFilterRef, model::Duration, std::string, model::FunctionType, model::IndexType) { return NotImplemented(); }
Result<RefList<model::GroupValueHistogramResponse>> QueryResolver::ValueHistogramByGroup(const Context&, std::string, model::HistogramRequest) { return NotImplemented(); }
Result<NestedList<model::ValueHistogramResponse>> QueryResolver::ValueHistograms(const Context&, HistogramRequestList) { return NotImplemented(); }
Result<NestedList<model::GroupValueHistogramResponse>> QueryResolver::ValueHistogramsByGroup(const Context&, std::string, HistogramRequestList) { return NotImplemented(); }
Result<RefList<model::TimeseriesResponse>> QueryResolver::ValueTimeseries(const Context&, HostFilterRef, std::string, model::IndexType) { return NotImplemented(); }

Result<std::vector<std::string>> MutationResolver::LostHostAcknowledgements(const Context&, std::vector<std::string>) {
  return NotImplemented();
}

}  // namespace nta::graphql::graph
