// The analytics resolvers over the process's shared clients.
//
// One object answers every Query field; its operations are grouped by area, each area in
// a file of its own (hosts, facts and events, histograms), declared in the blocks below.
// The clients are opened on each call, so a store that cannot be built fails only the
// fields that need it, with a clear message.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "platform/task/elastic_pool.h"
#include "clients/elasticsearch/client.h"
#include "configmanager/manager.h"
#include "graphql/graph/resolver.h"
#include "graphql/metrics/metrics.h"
#include "kv/kv.h"

namespace nta::backends::objectstorage {
class ObjectStorageBackendContext;
}
namespace nta::backends::redis {
class RedisBackendContext;
}

namespace nta::graphql::graph {

// The texts of the fields whose store is not configured.
inline constexpr std::string_view kSearchNotConfigured = "search backend is not configured";
inline constexpr std::string_view kObjectStorageNotConfigured = "object storage backend is not configured";
inline constexpr std::string_view kSeenPathsNotConfigured = "redis backend is not configured";

// Opens a shared client: an error when it cannot be built, null when it is not
// configured. An empty opener is a client that is not configured.
template <typename T>
using Opener = std::function<Result<std::shared_ptr<T>>()>;

// The clients the analytics resolvers read through.
struct AnalyticsClients {
  Opener<clients::elasticsearch::Client> search;
  // The acknowledgements and archived fact sets and reports.
  Opener<backends::objectstorage::ObjectStorageBackendContext> archive;
  // The seen fact and report paths.
  Opener<backends::redis::RedisBackendContext> seen_paths;
  // Where the autogrouping job writes the host groups.
  Opener<kv::KVStore> kv;
  configmanager::ConfigManager config;
  // Where a resolver's own fan-outs (archive reads) run beside it; null: one after another.
  std::shared_ptr<task::ElasticPool> tasks;
};

// The root every analytics resolver reaches its clients through.
class Resolver {
 public:
  explicit Resolver(AnalyticsClients clients, std::shared_ptr<metrics::RequestTime> request_time = nullptr)
      : clients_(std::move(clients)), request_time_(std::move(request_time)) {}

  // Each client, or an error naming what is missing.
  Result<std::shared_ptr<clients::elasticsearch::Client>> Search() const;
  Result<std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext>> Archive() const;
  Result<std::shared_ptr<backends::redis::RedisBackendContext>> SeenPaths() const;
  // The store, or the error of opening it (it is always configured).
  Result<std::shared_ptr<kv::KVStore>> KV() const;
  task::ElasticPool* Tasks() const { return clients_.tasks.get(); }
  const configmanager::ConfigManager& Config() const { return clients_.config; }
  // Observes an operation's time in the request-time histogram (none in tests).
  void RecordTime(std::string_view method, std::chrono::nanoseconds elapsed,
                  std::chrono::nanoseconds window = {}) const {
    if (request_time_) request_time_->RecordTime(method, elapsed, window);
  }

  using Clock = std::chrono::steady_clock;
  // The outcome of an operation begun at `start`; a success is observed under `method`
  // with the length of the time window it covered (none: "small"), a failure is not.
  template <typename T>
  Result<T> Observe(std::string_view method, Clock::time_point start, std::chrono::nanoseconds window,
                    Result<T> outcome) const {
    if (outcome) RecordTime(method, Clock::now() - start, window);
    return outcome;
  }
  // Runs an operation from start to answer and observes it as Observe does. Every timed
  // operation goes through here, so each names its label once, where it begins.
  template <typename Op>
  std::invoke_result_t<Op&> Timed(std::string_view method, std::chrono::nanoseconds window, Op op) const {
    const Clock::time_point start = Clock::now();
    auto outcome = op();
    return Observe(method, start, window, std::move(outcome));
  }

  // Moves acknowledgements from the legacy search index into the archive's store once:
  // only when the store has none (object or bucket not found); another read error is
  // returned with nothing written. Stores that are not configured are skipped.
  Status Init() const;

 private:
  // The opener's client; null when it is not configured.
  template <typename T>
  static Result<std::shared_ptr<T>> Open(const Opener<T>& open) {
    if (!open) return std::shared_ptr<T>();
    return open();
  }
  // The same, a client that is not configured failing with `missing`.
  template <typename T>
  static Result<std::shared_ptr<T>> Require(const Opener<T>& open, std::string_view missing) {
    auto client = Open(open);
    NTA_TRY(client);
    if (!*client) return Fail(std::string(missing));
    return *client;
  }

  AnalyticsClients clients_;
  std::shared_ptr<metrics::RequestTime> request_time_;
};

class AnalyticsResolver : public QueryResolver {
 public:
  explicit AnalyticsResolver(Resolver root) : root_(std::move(root)) {}

  // --- hosts (host_resolvers.cpp) ---
  Result<RefList<model::HostGroup>> HostAutogroups(const TenantContext& ctx, HostFilterRef filter) override;
  Result<int64_t> HostCount(const TenantContext& ctx, HostFilterRef filter) override;
  Result<int64_t> HostCountAgainstThreshold(const TenantContext& ctx, HostFilterRef filter, model::Time since,
                                            std::string target, std::optional<model::Any> value,
                                            std::optional<model::Comparison> comparison,
                                            model::IndexType type) override;
  Result<Ref<model::HostConnection>> Hosts(const TenantContext& ctx, HostFilterRef filter,
                                           std::optional<model::JSONData> after,
                                           std::optional<int64_t> limit) override;
  Result<Ref<model::ThresholdHostResponse>> HostsAgainstThreshold(
      const TenantContext& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit,
      model::Time since, std::string target, std::optional<model::Any> value,
      std::optional<model::Comparison> comparison, model::IndexType type) override;
  Result<std::vector<std::string>> LostHostAcknowledgements(const TenantContext& ctx) override;
  Result<int64_t> LostHostCount(const TenantContext& ctx, HostFilterRef filter, model::Time since) override;
  Result<Ref<model::HostConnection>> LostHosts(const TenantContext& ctx, HostFilterRef filter,
                                               std::optional<model::JSONData> after, std::optional<int64_t> limit,
                                               model::Time since) override;
  Result<int64_t> UnpatchedHostCount(const TenantContext& ctx, HostFilterRef filter, model::Time since) override;
  Result<Ref<model::UnpatchedHostResponse>> UnpatchedHosts(const TenantContext& ctx, HostFilterRef filter,
                                                           std::optional<model::JSONData> after,
                                                           std::optional<int64_t> limit, model::Time since) override;
  // The legacy acknowledgement document (the migration's source).
  Result<std::vector<std::string>> ElasticLostHostAcknowledgements(const TenantContext& ctx) const;

  // --- facts, paths, values, archive and events (fact_resolvers.cpp) ---
  Result<RefList<model::Fact>> ActiveFacts(const TenantContext& ctx) override;
  Result<RefList<model::Path>> ActivePaths(const TenantContext& ctx, std::optional<model::StringFilter> filter,
                                           std::optional<model::IndexType> type) override;
  Result<RefList<model::Event>> Events(const TenantContext& ctx, EventFilterRef filter) override;
  Result<Ref<model::FactPathConnection>> FactPaths(const TenantContext& ctx, std::optional<model::StringFilter> filter,
                                                   std::optional<int64_t> offset,
                                                   std::optional<int64_t> limit) override;
  Result<RefList<model::Host>> FetchArchivedFacts(const TenantContext& ctx, std::vector<std::string> certnames,
                                                  std::optional<int64_t> count,
                                                  std::optional<model::Time> startingFrom) override;
  Result<RefList<model::Host>> FetchArchivedReports(const TenantContext& ctx, std::vector<std::string> certnames,
                                                    std::optional<int64_t> count,
                                                    std::optional<model::Time> startingFrom) override;
  Result<Ref<model::PathConnection>> Paths(const TenantContext& ctx, std::optional<model::StringFilter> filter,
                                           std::optional<int64_t> offset, std::optional<int64_t> limit,
                                           std::optional<model::IndexType> type) override;
  Result<RefList<model::UniqueFactList>> UniqueAttributeValues(const TenantContext& ctx, HostFilterRef filter,
                                                               std::vector<std::string> factPaths,
                                                               std::optional<int64_t> limit) override;
  // Archived fact sets ("fact") or reports ("report") of the certnames, each certname's
  // newest first; the archive reads run at most kArchiveReadsInFlight at a time.
  Result<RefList<model::Host>> fetchArchivedData(const TenantContext& ctx, const std::vector<std::string>& certnames,
                                                 std::optional<int64_t> count,
                                                 std::optional<model::Time> startingFrom, std::string_view doc_type);
  static constexpr size_t kArchiveReadsInFlight = 8;

  // --- histograms, gantt, time series, top changed (histogram_resolvers.cpp) ---
  Result<Ref<model::HistogramResponse>> ChangeHistogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::ChangeType changeType) override;
  Result<RefList<model::HistogramResponse>> ChangeHistogramByGroup(const TenantContext& ctx, std::string groupKey, model::HistogramRequest histogram) override;
  Result<RefList<model::HistogramResponse>> ChangeHistograms(const TenantContext& ctx, HistogramRequestList requests) override;
  Result<NestedList<model::HistogramResponse>> ChangeHistogramsByGroup(const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms) override;
  Result<Ref<model::GanttResponse>> Gantt(const TenantContext& ctx, HostFilterRef filter, std::string target, model::IndexType indexType) override;
  Result<RefList<model::HistogramResponse>> Histogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::IndexType indexType) override;
  Result<RefList<model::GroupHistogramResponse>> HistogramByGroup(const TenantContext& ctx, std::string groupKey, model::HistogramRequest histogram) override;
  Result<NestedList<model::HistogramResponse>> Histograms(const TenantContext& ctx, HistogramRequestList requests) override;
  Result<NestedList<model::GroupHistogramResponse>> HistogramsByGroup(const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms) override;
  Result<Ref<model::FactChangeList>> TopChangedFacts(const TenantContext& ctx, HostFilterRef filter, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top) override;
  Result<RefList<model::FactChangeList>> TopChangedFactsByGroup(const TenantContext& ctx, HostFilterRef filter, std::string groupKey, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top) override;
  Result<RefList<model::HistogramResponse>> UniqueHistogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, std::vector<std::optional<std::string>> additionalTargets, model::IndexType indexType) override;
  Result<NestedList<model::HistogramResponse>> UniqueHistograms(const TenantContext& ctx, HistogramRequestList requests) override;
  Result<RefList<model::ValueHistogramResponse>> ValueHistogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::FunctionType functionType, model::IndexType indexType) override;
  Result<RefList<model::GroupValueHistogramResponse>> ValueHistogramByGroup(const TenantContext& ctx, std::string groupKey, model::HistogramRequest histogram) override;
  Result<NestedList<model::ValueHistogramResponse>> ValueHistograms(const TenantContext& ctx, HistogramRequestList requests) override;
  Result<NestedList<model::GroupValueHistogramResponse>> ValueHistogramsByGroup(const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms) override;
  Result<RefList<model::TimeseriesResponse>> ValueTimeseries(const TenantContext& ctx, HostFilterRef filter, std::string target, model::IndexType type) override;

 protected:
  Resolver root_;
};

// The one mutation: replaces the caller's acknowledgement list.
class AnalyticsMutationResolver : public MutationResolver {
 public:
  explicit AnalyticsMutationResolver(Resolver root) : root_(std::move(root)) {}
  Result<std::vector<std::string>> LostHostAcknowledgements(const TenantContext& ctx,
                                                            std::vector<std::string> certnames) override;

 private:
  Resolver root_;
};

}  // namespace nta::graphql::graph
