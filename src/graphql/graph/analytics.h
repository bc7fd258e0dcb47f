// The analytics resolvers over the process's shared clients.
//
// One object answers every Query field; its operations are grouped by area, each area in
// a file of its own (hosts, facts and events, histograms), declared in the blocks below.
// The clients are taken from the composition root on each call, so a store that cannot
// be built fails only the fields that need it, with a clear message.
#pragma once

#include <memory>

#include "graphql/graph/resolver.h"
#include "services/services.h"

namespace nta::graphql::graph {

// The texts of the fields whose store is not configured.
inline constexpr std::string_view kSearchNotConfigured = "search backend is not configured";
inline constexpr std::string_view kObjectStorageNotConfigured = "object storage backend is not configured";

// The root every analytics resolver reaches its clients through.
class Resolver {
 public:
  explicit Resolver(services::Services& services) : services_(&services) {}

  // The search client, or an error naming what is missing.
  Result<std::shared_ptr<clients::elasticsearch::Client>> Search() const;
  // The archive, or an error naming what is missing.
  Result<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>> Archive() const;
  Result<std::shared_ptr<kv::KVStore>> KV() const { return services_->KV(); }
  const config::manager::ConfigManager& Config() const { return services_->Config(); }

 private:
  services::Services* services_;
};

class AnalyticsResolver : public QueryResolver {
 public:
  explicit AnalyticsResolver(Resolver root) : root_(std::move(root)) {}

  // --- hosts (host_resolvers.cpp) ---

  // --- facts, paths, values, archive and events (fact_resolvers.cpp) ---

  // --- histograms, gantt, time series, top changed (histogram_resolvers.cpp) ---
  Result<Ref<model::HistogramResponse>> ChangeHistogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::ChangeType changeType) override;
  Result<RefList<model::HistogramResponse>> ChangeHistogramByGroup(const Context& ctx, std::string groupKey, model::HistogramRequest histogram) override;
  Result<RefList<model::HistogramResponse>> ChangeHistograms(const Context& ctx, HistogramRequestList requests) override;
  Result<NestedList<model::HistogramResponse>> ChangeHistogramsByGroup(const Context& ctx, std::string groupKey, HistogramRequestList histograms) override;
  Result<Ref<model::GanttResponse>> Gantt(const Context& ctx, HostFilterRef filter, std::string target, model::IndexType indexType) override;
  Result<RefList<model::HistogramResponse>> Histogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::IndexType indexType) override;
  Result<RefList<model::GroupHistogramResponse>> HistogramByGroup(const Context& ctx, std::string groupKey, model::HistogramRequest histogram) override;
  Result<NestedList<model::HistogramResponse>> Histograms(const Context& ctx, HistogramRequestList requests) override;
  Result<NestedList<model::GroupHistogramResponse>> HistogramsByGroup(const Context& ctx, std::string groupKey, HistogramRequestList histograms) override;
  Result<Ref<model::FactChangeList>> TopChangedFacts(const Context& ctx, HostFilterRef filter, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top) override;
  Result<RefList<model::FactChangeList>> TopChangedFactsByGroup(const Context& ctx, HostFilterRef filter, std::string groupKey, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top) override;
  Result<RefList<model::HistogramResponse>> UniqueHistogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, std::vector<std::optional<std::string>> additionalTargets, model::IndexType indexType) override;
  Result<NestedList<model::HistogramResponse>> UniqueHistograms(const Context& ctx, HistogramRequestList requests) override;
  Result<RefList<model::ValueHistogramResponse>> ValueHistogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::FunctionType functionType, model::IndexType indexType) override;
  Result<RefList<model::GroupValueHistogramResponse>> ValueHistogramByGroup(const Context& ctx, std::string groupKey, model::HistogramRequest histogram) override;
  Result<NestedList<model::ValueHistogramResponse>> ValueHistograms(const Context& ctx, HistogramRequestList requests) override;
  Result<NestedList<model::GroupValueHistogramResponse>> ValueHistogramsByGroup(const Context& ctx, std::string groupKey, HistogramRequestList histograms) override;
  Result<RefList<model::TimeseriesResponse>> ValueTimeseries(const Context& ctx, HostFilterRef filter, std::string target, model::IndexType type) override;

 protected:
  Resolver root_;
};

}  // namespace nta::graphql::graph
