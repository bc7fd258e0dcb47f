// The interfaces through which the GraphQL request side calls the analytics resolvers:
// one QueryResolver operation per Query field (in alphabetical order of their names) and
// the one MutationResolver operation. Every operation takes the request context (which
// carries the caller's organization and region) and the field's decoded arguments in
// the order the field declares them. An operation that is not overridden answers the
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

namespace nta::graphql::graph {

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

  virtual Result<RefList<model::Fact>> ActiveFacts(const Context& ctx);
  virtual Result<RefList<model::Path>> ActivePaths(const Context& ctx, std::optional<model::StringFilter> filter, std::optional<model::IndexType> type);
  virtual Result<Ref<model::HistogramResponse>> ChangeHistogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::ChangeType changeType);
  virtual Result<RefList<model::HistogramResponse>> ChangeHistogramByGroup(const Context& ctx, std::string groupKey, model::HistogramRequest histogram);
  virtual Result<RefList<model::HistogramResponse>> ChangeHistograms(const Context& ctx, HistogramRequestList requests);
  virtual Result<NestedList<model::HistogramResponse>> ChangeHistogramsByGroup(const Context& ctx, std::string groupKey, HistogramRequestList histograms);
  virtual Result<RefList<model::Event>> Events(const Context& ctx, EventFilterRef filter);
  virtual Result<Ref<model::FactPathConnection>> FactPaths(const Context& ctx, std::optional<model::StringFilter> filter, std::optional<int64_t> offset, std::optional<int64_t> limit);
  virtual Result<RefList<model::Host>> FetchArchivedFacts(const Context& ctx, std::vector<std::string> certnames, std::optional<int64_t> count, std::optional<model::Time> startingFrom);
  virtual Result<RefList<model::Host>> FetchArchivedReports(const Context& ctx, std::vector<std::string> certnames, std::optional<int64_t> count, std::optional<model::Time> startingFrom);
  virtual Result<Ref<model::GanttResponse>> Gantt(const Context& ctx, HostFilterRef filter, std::string target, model::IndexType indexType);
  virtual Result<RefList<model::HistogramResponse>> Histogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::IndexType indexType);
  virtual Result<RefList<model::GroupHistogramResponse>> HistogramByGroup(const Context& ctx, std::string groupKey, model::HistogramRequest histogram);
  virtual Result<NestedList<model::HistogramResponse>> Histograms(const Context& ctx, HistogramRequestList requests);
  virtual Result<NestedList<model::GroupHistogramResponse>> HistogramsByGroup(const Context& ctx, std::string groupKey, HistogramRequestList histograms);
  virtual Result<RefList<model::HostGroup>> HostAutogroups(const Context& ctx, HostFilterRef filter);
  virtual Result<int64_t> HostCount(const Context& ctx, HostFilterRef filter);
  virtual Result<int64_t> HostCountAgainstThreshold(const Context& ctx, HostFilterRef filter, model::Time since, std::string target, std::optional<model::Any> value, std::optional<model::Comparison> comparison, model::IndexType type);
  virtual Result<Ref<model::HostConnection>> Hosts(const Context& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit);
  virtual Result<Ref<model::ThresholdHostResponse>> HostsAgainstThreshold(const Context& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit, model::Time since, std::string target, std::optional<model::Any> value, std::optional<model::Comparison> comparison, model::IndexType type);
  virtual Result<std::vector<std::string>> LostHostAcknowledgements(const Context& ctx);
  virtual Result<int64_t> LostHostCount(const Context& ctx, HostFilterRef filter, model::Time since);
  virtual Result<Ref<model::HostConnection>> LostHosts(const Context& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit, model::Time since);
  virtual Result<Ref<model::PathConnection>> Paths(const Context& ctx, std::optional<model::StringFilter> filter, std::optional<int64_t> offset, std::optional<int64_t> limit, std::optional<model::IndexType> type);
  virtual Result<Ref<model::FactChangeList>> TopChangedFacts(const Context& ctx, HostFilterRef filter, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top);
  virtual Result<RefList<model::FactChangeList>> TopChangedFactsByGroup(const Context& ctx, HostFilterRef filter, std::string groupKey, std::optional<model::Time> ending, std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top);
  virtual Result<RefList<model::UniqueFactList>> UniqueAttributeValues(const Context& ctx, HostFilterRef filter, std::vector<std::string> factPaths, std::optional<int64_t> limit);
  virtual Result<RefList<model::HistogramResponse>> UniqueHistogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, std::vector<std::optional<std::string>> additionalTargets, model::IndexType indexType);
  virtual Result<NestedList<model::HistogramResponse>> UniqueHistograms(const Context& ctx, HistogramRequestList requests);
  virtual Result<int64_t> UnpatchedHostCount(const Context& ctx, HostFilterRef filter, model::Time since);
  virtual Result<Ref<model::UnpatchedHostResponse>> UnpatchedHosts(const Context& ctx, HostFilterRef filter, std::optional<model::JSONData> after, std::optional<int64_t> limit, model::Time since);
  virtual Result<RefList<model::ValueHistogramResponse>> ValueHistogram(const Context& ctx, HostFilterRef filter, model::Duration binSize, std::string target, model::FunctionType functionType, model::IndexType indexType);
  virtual Result<RefList<model::GroupValueHistogramResponse>> ValueHistogramByGroup(const Context& ctx, std::string groupKey, model::HistogramRequest histogram);
  virtual Result<NestedList<model::ValueHistogramResponse>> ValueHistograms(const Context& ctx, HistogramRequestList requests);
  virtual Result<NestedList<model::GroupValueHistogramResponse>> ValueHistogramsByGroup(const Context& ctx, std::string groupKey, HistogramRequestList histograms);
  virtual Result<RefList<model::TimeseriesResponse>> ValueTimeseries(const Context& ctx, HostFilterRef filter, std::string target, model::IndexType type);
};

class MutationResolver {
 public:
  virtual ~MutationResolver() = default;

  // Replaces the caller's acknowledgement list and answers the given list.
  virtual Result<std::vector<std::string>> LostHostAcknowledgements(const Context& ctx,
                                                                    std::vector<std::string> certnames);
};

}  // namespace nta::graphql::graph
