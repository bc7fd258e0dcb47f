// Histograms, gantt charts and time series over the tenant's fact index, computed by
// painless scripted-metric aggregations (scripts.h).
//
// Every loader is split in two: Plan* adds its searches to a SearchBatch (search_batch.h)
// and returns a Pending whose Finish reads the answers of exactly those searches in order
// with the kind's reader (histogram_answers.h). A caller
// that needs several histograms (groups, paths, requests) plans them all into one
// batch, which goes out as one multi-search of the search client, and then
// finishes them in order: answers are processed as if the searches had run one after
// another (the first failing search's error wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/elasticsearch/client.h"
#include "graphql/model/histogram_answers.h"
#include "graphql/model/model.h"
#include "graphql/model/search_batch.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::graphql::model {

// The most bins one histogram may have.
inline constexpr int64_t kMaxBins = 10000;
// The most searches one operation may make.
inline constexpr int64_t kMaxSearches = 20000;

// ---- bins ----

// The window of the filter cut into bins of `size`. Fails with the window's error, for
// a size of zero or less, an end not after the start, and more than kMaxBins bins.
Result<BinLayout> MakeBins(const HostFilter* filter, std::chrono::nanoseconds size);

// The caller's filter (copied; never changed) with one more AND entry: producer time in
// [start, stop). Both bounds are needed so each fact set is counted in exactly one bin.
HostFilter BinFilter(const HostFilter* filter, const Time& start, const Time& stop);

// ---- search bodies ----

// {"query": the filter's bool query, "_source": false, "size": 0, "aggs": {"result":
// {"scripted_metric": {...}}}}. A script is a text or {"source", "params"}.
json::Value ScriptedMetricBody(const HostFilter* filter, const json::Value& init, const json::Value& map,
                               const json::Value& reduce, const json::Value& combine);
// The same around a query already built.
json::Value ScriptedMetricQueryBody(json::Value query, const json::Value& init, const json::Value& map,
                               const json::Value& reduce, const json::Value& combine);

// One scripted-metric search, answered directly (the body is encoded into `buffer`).
Result<json::Value> runScriptedMetric(const clients::elasticsearch::Client& client, const Context& ctx,
                                      std::string& buffer, std::string_view index, const HostFilter* filter,
                                      const json::Value& init, const json::Value& map, const json::Value& reduce,
                                      const json::Value& combine);

// ---- planners (window and bin errors come before any search is added) ----

Result<Pending<std::vector<std::shared_ptr<HistogramResponse>>>> PlanCountHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact);
Result<Pending<std::shared_ptr<HistogramResponse>>> PlanChangeHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact);
Result<Pending<std::vector<std::shared_ptr<HistogramResponse>>>> PlanUniqueHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize,
    const std::vector<std::string>& facts);
Result<Pending<std::vector<std::shared_ptr<ValueHistogramResponse>>>> PlanValueHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact,
    const std::string& functionType);
Pending<std::shared_ptr<GanttResponse>> PlanGantt(SearchBatch& batch, const HostFilter* filter, const std::string& fact);
Pending<std::vector<std::shared_ptr<TimeseriesResponse>>> PlanTimeseries(SearchBatch& batch, const HostFilter* filter,
                                                                         const std::string& fact);

// The time-series body of a filter (also one bin of the change histogram).
json::Value TimeseriesBody(const HostFilter* filter, const std::string& fact);

// ---- one-call loaders ----

using ESClient = clients::elasticsearch::Client;

Result<std::vector<std::shared_ptr<ValueHistogramResponse>>> LoadHistogram(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact,
    const std::string& functionType, const std::string& indexType);
Result<std::vector<std::shared_ptr<HistogramResponse>>> LoadCountHistogram(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact,
    const std::string& indexType);
Result<std::shared_ptr<HistogramResponse>> LoadChangeHistogram(const Context& ctx, const ESClient& client,
                                                               const types::ID& org, const types::ID& region,
                                                               const HostFilter* filter,
                                                               std::chrono::nanoseconds binSize,
                                                               const std::string& fact,
                                                               const std::string& changeType);
Result<std::vector<std::shared_ptr<HistogramResponse>>> LoadUniqueHistogram(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, std::chrono::nanoseconds binSize, const std::vector<std::string>& facts,
    const std::string& indexType);
Result<std::shared_ptr<GanttResponse>> LoadGanttChart(const Context& ctx, const ESClient& client,
                                                      const types::ID& org, const types::ID& region,
                                                      const HostFilter* filter, const std::string& fact,
                                                      const std::string& indexType);
Result<std::vector<std::shared_ptr<TimeseriesResponse>>> LoadTimeseriesData(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, const std::string& fact, const std::string& indexType);

// The error of change types other than Facts.
inline constexpr std::string_view kInvalidChangeType = "Invalid change type - might be an impl error";
// Checks a change type (Facts only).
Status CheckChangeType(std::string_view changeType);
// Checks an index type of the histograms (Facts only): ErrIndexType otherwise.
Status CheckHistogramIndexType(std::string_view indexType);


}  // namespace nta::graphql::model
