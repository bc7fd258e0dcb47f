// The interfaces through which the GraphQL request side calls the analytics resolvers:
// one QueryResolver operation per Query field (in alphabetical order of their names) and
// the one MutationResolver operation. Every operation takes the request context with the
// caller's organization and region as a typed tenant, and the field's decoded arguments
// in the order the field declares them. An operation that is not overridden answers the
// field error "not implemented".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphql/model/model.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::graphql::graph {

// The organization and region an operation answers for (both may be empty: `POST /`
// names no region, the migration of legacy acknowledgements no organization).
struct Tenant {
  types::ID org;
  types::ID region;
};

// The context an operation runs under, with its tenant: the request context of a root
// field with the tenant the endpoint checked, or a job's context with the tenant it works
// for. Derived contexts (deadlines) are plain contexts; the tenant stays here.
class TenantContext : public Context {
 public:
  TenantContext(const Context& ctx, Tenant tenant) : Context(ctx), tenant_(std::move(tenant)) {}
  const Tenant& tenant() const { return tenant_; }
  // Whether the caller reads the documents of the hosts answered (their facts); a root
  // field whose selection never does says so, and an archive fetch then reads none and a
  // host list asks for no fact sets.
  bool documents_wanted() const { return documents_wanted_; }
  void set_documents_wanted(bool wanted) { documents_wanted_ = wanted; }

 private:
  Tenant tenant_;
  bool documents_wanted_ = true;
};

// The error of an operation that no resolver implements (yet).
inline const Error ErrNotImplemented = Error::Sentinel("not implemented");

template <typename T>
using Ref = std::shared_ptr<T>;
// A list whose elements may be null.
template <typename T>
using RefList = std::vector<std::shared_ptr<T>>;
// A list of lists where an inner list may be null.
template <typename T>
using NestedList = std::vector<std::optional<RefList<T>>>;

using HostFilterRef = std::shared_ptr<model::HostFilter>;
using EventFilterRef = std::shared_ptr<model::EventFilter>;
using HistogramRequestList = std::vector<std::shared_ptr<model::HistogramRequest>>;

class QueryResolver {
 public:
  virtual ~QueryResolver() = default;

  virtual Result<RefList<model::Fact>> ActiveFacts(const TenantContext& ctx);
  virtual Result<RefList<model::Path>> ActivePaths(const TenantContext& ctx, std::optional<model::StringFilter> filter, std::optional<model::IndexType> type);
  virtual Result<Ref<model::HistogramResponse>> ChangeHistogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::ChangeType changeType);
  virtual Result<RefList<model::HistogramResponse>> ChangeHistogramByGroup(const TenantContext& ctx, std::string groupKey, model::HistogramRequest histogram);
  virtual Result<RefList<model::HistogramResponse>> ChangeHistograms(const TenantContext& ctx, HistogramRequestList requests);
  virtual Result<NestedList<model::HistogramResponse>> ChangeHistogramsByGroup(const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms);
  virtual Result<RefList<model::Event>> Events(const TenantContext& ctx, EventFilterRef filter);
  virtual Result<Ref<model::FactPathConnection>> FactPaths(const TenantContext& ctx, std::optional<model::StringFilter> filter, std::optional<int64_t> offset, std::optional<int64_t> limit);
  virtual Result<RefList<model::Host>> FetchArchivedFacts(const TenantContext& ctx, std::vector<std::string> certnames, std::optional<int64_t> count, std::optional<model::Time> startingFrom);
  virtual Result<RefList<model::Host>> FetchArchivedReports(const TenantContext& ctx, std::vector<std::string> certnames, std::optional<int64_t> count, std::optional<model::Time> startingFrom);
  virtual Result<Ref<model::GanttResponse>> Gantt(const TenantContext& ctx, HostFilterRef filter, std::string target, model::IndexType indexType);
  virtual Result<RefList<model::HistogramResponse>> Histogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::IndexType indexType);
  virtual Result<RefList<model::GroupHistogramResponse>> HistogramByGroup(const TenantContext& ctx, std::string groupKey, model::HistogramRequest histogram);
  virtual Result<NestedList<model::HistogramResponse>> Histograms(const TenantContext& ctx, HistogramRequestList requests);
  virtual Result<NestedList<model::GroupHistogramResponse>> HistogramsByGroup(const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms);
  virtual Result<RefList<model::HostGroup>> HostAutogroups(const TenantContext& ctx, HostFilterRef filter);
  virtual Result<int64_t> HostCount(const TenantContext& ctx, HostFilterRef filter);
  virtual Result<int64_t> HostCountAgainstThreshold(const TenantContext& ctx, HostFilterRef filter, model::Time since, std::string target, std::optional<model::Any> value, std::optional<model::Comparison> comparison, model::IndexType type);
  virtual Result<Ref<model::HostConnection>> Hosts(const TenantContext& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit);
  virtual Result<Ref<model::ThresholdHostResponse>> HostsAgainstThreshold(const TenantContext& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit, model::Time since, std::string target, std::optional<model::Any> value, std::optional<model::Comparison> comparison, model::IndexType type);
  virtual Result<std::vector<std::string>> LostHostAcknowledgements(const TenantContext& ctx);
  virtual Result<int64_t> LostHostCount(const TenantContext& ctx, HostFilterRef filter, model::Time since);
  virtual Result<Ref<model::HostConnection>> LostHosts(const TenantContext& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit, model::Time since);
  virtual Result<Ref<model::PathConnection>> Paths(const TenantContext& ctx, std::optional<model::StringFilter> filter, std::optional<int64_t> offset, std::optional<int64_t> limit, std::optional<model::IndexType> type);
  virtual Result<Ref<model::FactChangeList>> TopChangedFacts(const TenantContext& ctx, HostFilterRef filter, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top);
  virtual Result<RefList<model::FactChangeList>> TopChangedFactsByGroup(const TenantContext& ctx, HostFilterRef filter, std::string groupKey, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top);
  virtual Result<RefList<model::UniqueFactList>> UniqueAttributeValues(const TenantContext& ctx, HostFilterRef filter, std::vector<std::string> factPaths, std::optional<int64_t> limit);
  virtual Result<RefList<model::HistogramResponse>> UniqueHistogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, std::vector<std::optional<std::string>> additionalTargets, model::IndexType indexType);
  virtual Result<NestedList<model::HistogramResponse>> UniqueHistograms(const TenantContext& ctx, HistogramRequestList requests);
  virtual Result<int64_t> UnpatchedHostCount(const TenantContext& ctx, HostFilterRef filter, model::Time since);
  virtual Result<Ref<model::UnpatchedHostResponse>> UnpatchedHosts(const TenantContext& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit, model::Time since);
  virtual Result<RefList<model::ValueHistogramResponse>> ValueHistogram(const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::FunctionType functionType, model::IndexType indexType);
  virtual Result<RefList<model::GroupValueHistogramResponse>> ValueHistogramByGroup(const TenantContext& ctx, std::string groupKey, model::HistogramRequest histogram);
  virtual Result<NestedList<model::ValueHistogramResponse>> ValueHistograms(const TenantContext& ctx, HistogramRequestList requests);
  virtual Result<NestedList<model::GroupValueHistogramResponse>> ValueHistogramsByGroup(const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms);
  virtual Result<RefList<model::TimeseriesResponse>> ValueTimeseries(const TenantContext& ctx, HostFilterRef filter, std::string target, model::IndexType type);
};

class MutationResolver {
 public:
  virtual ~MutationResolver() = default;

  // Replaces the caller's acknowledgement list and answers the given list.
  virtual Result<std::vector<std::string>> LostHostAcknowledgements(const TenantContext& ctx,
                                                                    std::vector<std::string> certnames);
};

}  // namespace nta::graphql::graph
