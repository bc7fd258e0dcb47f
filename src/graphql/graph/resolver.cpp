/*
 * Gives every operation of the two resolver classes a default body that drops its arguments and
 * fails through one shared helper. The operations are virtual but not pure, so either class can be
 * instantiated as it stands, and a derived resolver overrides just the fields it can answer. A
 * call through a base reference reaches the override if there is one and otherwise ends here, with
 * an error in the Result and no value. The bodies touch no member state, so they need no order of
 * calls.
 */
#include "graphql/graph/resolver.h"

namespace nta::graphql::graph {

namespace {
// Returns the bare std::unexpected rather than a Result of one type, since it converts implicitly
// to whichever Result<T> the calling operation declares; one helper thus serves lists, references
// and counts alike. Each call copies the shared sentinel and leaves the original as it was.
std::unexpected<Error> NotImplemented() { return std::unexpected(ErrNotImplemented); }
}  // namespace

// The parameters stay unnamed because the body reads none of them. Their types must match the
// class declaration exactly, or the definition does not compile. A signature change also has to
// reach the derived resolvers: one left with the old parameters and no override keyword would hide
// this function, and calls through the base would land here.
Result<RefList<model::Fact>> QueryResolver::ActiveFacts(const TenantContext&) { return NotImplemented(); }
Result<RefList<model::Path>> QueryResolver::ActivePaths(const TenantContext&, std::optional<model::StringFilter>, std::optional<model::IndexType>) { return NotImplemented(); }
Result<Ref<model::HistogramResponse>> QueryResolver::ChangeHistogram(const TenantContext&, HostFilterRef, model::Duration, std::string, model::ChangeType) { return NotImplemented(); }
// The single request comes by value and so always exists, whereas the list variants carry shared
// pointers, any of which an override may find null.
Result<RefList<model::HistogramResponse>> QueryResolver::ChangeHistogramByGroup(const TenantContext&, std::string, model::HistogramRequest) { return NotImplemented(); }
Result<RefList<model::HistogramResponse>> QueryResolver::ChangeHistograms(const TenantContext&, HistogramRequestList) { return NotImplemented(); }
// A nested result can be absent at three levels: the whole Result fails, an inner list is nullopt,
// or an element is a null pointer. This default uses the first, so no outer list exists to walk.
Result<NestedList<model::HistogramResponse>> QueryResolver::ChangeHistogramsByGroup(const TenantContext&, std::string, HistogramRequestList) { return NotImplemented(); }
Result<RefList<model::Event>> QueryResolver::Events(const TenantContext&, EventFilterRef) { return NotImplemented(); }
Result<Ref<model::FactPathConnection>> QueryResolver::FactPaths(const TenantContext&, std::optional<model::StringFilter>, std::optional<int64_t>, std::optional<int64_t>) { return NotImplemented(); }
Result<RefList<model::Host>> QueryResolver::FetchArchivedFacts(const TenantContext&, std::vector<std::string>, std::optional<int64_t>, std::optional<model::Time>) { return NotImplemented(); }
Result<RefList<model::Host>> QueryResolver::FetchArchivedReports(const TenantContext&, std::vector<std::string>, std::optional<int64_t>, std::optional<model::Time>) { return NotImplemented(); }
Result<Ref<model::GanttResponse>> QueryResolver::Gantt(const TenantContext&, HostFilterRef, std::string, model::IndexType) { return NotImplemented(); }
Result<RefList<model::HistogramResponse>> QueryResolver::Histogram(const TenantContext&, HostFilterRef, model::Duration, std::string, model::IndexType) { return NotImplemented(); }
Result<RefList<model::GroupHistogramResponse>> QueryResolver::HistogramByGroup(const TenantContext&, std::string, model::HistogramRequest) { return NotImplemented(); }
Result<NestedList<model::HistogramResponse>> QueryResolver::Histograms(const TenantContext&, HistogramRequestList) { return NotImplemented(); }
Result<NestedList<model::GroupHistogramResponse>> QueryResolver::HistogramsByGroup(const TenantContext&, std::string, HistogramRequestList) { return NotImplemented(); }
Result<RefList<model::HostGroup>> QueryResolver::HostAutogroups(const TenantContext&, HostFilterRef) { return NotImplemented(); }
// Fails instead of answering 0, which would read as a real count of no hosts. Callers must test
// the Result before taking the number. The filter is a shared pointer and may be null, as when the
// host tests call an override with nullptr.
Result<int64_t> QueryResolver::HostCount(const TenantContext&, HostFilterRef) { return NotImplemented(); }
Result<int64_t> QueryResolver::HostCountAgainstThreshold(const TenantContext&, HostFilterRef, model::Time, std::string, std::optional<model::Any>, std::optional<model::Comparison>, model::IndexType) { return NotImplemented(); }
// A Ref can itself be null inside a successful Result, so success and a non-null connection are
// separate checks for the caller.
Result<Ref<model::HostConnection>> QueryResolver::Hosts(const TenantContext&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>) { return NotImplemented(); }
Result<Ref<model::ThresholdHostResponse>> QueryResolver::HostsAgainstThreshold(const TenantContext&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>, model::Time, std::string, std::optional<model::Any>, std::optional<model::Comparison>, model::IndexType) { return NotImplemented(); }
Result<std::vector<std::string>> QueryResolver::LostHostAcknowledgements(const TenantContext&) { return NotImplemented(); }
Result<int64_t> QueryResolver::LostHostCount(const TenantContext&, HostFilterRef, model::Time) { return NotImplemented(); }
Result<Ref<model::HostConnection>> QueryResolver::LostHosts(const TenantContext&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>, model::Time) { return NotImplemented(); }
Result<Ref<model::PathConnection>> QueryResolver::Paths(const TenantContext&, std::optional<model::StringFilter>, std::optional<int64_t>, std::optional<int64_t>, std::optional<model::IndexType>) { return NotImplemented(); }
Result<Ref<model::FactChangeList>> QueryResolver::TopChangedFacts(const TenantContext&, HostFilterRef, std::optional<model::Time>, std::optional<model::Duration>, std::vector<std::string>, std::optional<int64_t>) { return NotImplemented(); }
Result<RefList<model::FactChangeList>> QueryResolver::TopChangedFactsByGroup(const TenantContext&, HostFilterRef, std::string, std::optional<model::Time>, std::optional<model::Duration>, std::vector<std::string>, std::optional<int64_t>) { return NotImplemented(); }
Result<RefList<model::UniqueFactList>> QueryResolver::UniqueAttributeValues(const TenantContext&, HostFilterRef, std::vector<std::string>, std::optional<int64_t>) { return NotImplemented(); }
// The additional targets are optional strings, unlike the plain fact paths of
// UniqueAttributeValues, so an override has to check each element before reading it.
Result<RefList<model::HistogramResponse>> QueryResolver::UniqueHistogram(const TenantContext&, HostFilterRef, model::Duration, std::string, std::vector<std::optional<std::string>>, model::IndexType) { return NotImplemented(); }
Result<NestedList<model::HistogramResponse>> QueryResolver::UniqueHistograms(const TenantContext&, HistogramRequestList) { return NotImplemented(); }
Result<int64_t> QueryResolver::UnpatchedHostCount(const TenantContext&, HostFilterRef, model::Time) { return NotImplemented(); }
Result<Ref<model::UnpatchedHostResponse>> QueryResolver::UnpatchedHosts(const TenantContext&, HostFilterRef, std::optional<model::JSONData>, std::optional<int64_t>, model::Time) { return NotImplemented(); }
Result<RefList<model::ValueHistogramResponse>> QueryResolver::ValueHistogram(const TenantContext&, HostFilterRef, model::Duration, std::string, model::FunctionType, model::IndexType) { return NotImplemented(); }
Result<RefList<model::GroupValueHistogramResponse>> QueryResolver::ValueHistogramByGroup(const TenantContext&, std::string, model::HistogramRequest) { return NotImplemented(); }
Result<NestedList<model::ValueHistogramResponse>> QueryResolver::ValueHistograms(const TenantContext&, HistogramRequestList) { return NotImplemented(); }
Result<NestedList<model::GroupValueHistogramResponse>> QueryResolver::ValueHistogramsByGroup(const TenantContext&, std::string, HistogramRequestList) { return NotImplemented(); }
Result<RefList<model::TimeseriesResponse>> QueryResolver::ValueTimeseries(const TenantContext&, HostFilterRef, std::string, model::IndexType) { return NotImplemented(); }

// Fails rather than echoing the list it was given, since an echo would tell the caller that
// acknowledgements had been replaced when nothing was stored. It shares its name with the query
// operation, but the classes are unrelated: overriding one leaves the other at its default.
Result<std::vector<std::string>> MutationResolver::LostHostAcknowledgements(const TenantContext&, std::vector<std::string>) {
  return NotImplemented();
}

}  // namespace nta::graphql::graph
