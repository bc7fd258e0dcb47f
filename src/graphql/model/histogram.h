// Histograms, gantt charts and time series over the tenant's fact index, computed by
// painless scripted-metric aggregations (scripts.h).
//
// Every loader is split in two: Plan* adds its searches to a SearchBatch and returns a
// Pending whose Finish reads the answers of exactly those searches in order. A caller
// that needs several histograms (groups, paths, requests) plans them all into one
// batch, which goes out as one multi-search of the search client, and then
// finishes them in order: answers are processed as if the searches had run one after
// another (the first failing search's error wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/elasticsearch/client.h"
#include "graphql/model/model.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::graphql::model {

// The most bins one histogram may have.
inline constexpr int64_t kMaxBins = 10000;
// The most searches one operation may make.
inline constexpr int64_t kMaxSearches = 20000;

// ---- bins ----

// The bins of a window: bin i runs from start + i*size to start + (i+1)*size.
struct BinLayout {
  Time start;
  Time end;
  std::chrono::nanoseconds size{0};
  int64_t n = 0;
  Time BinStart(int64_t i) const;
  Time BinStop(int64_t i) const;
};
// The window of the filter cut into bins of `size`. Fails with the window's error, for
// a size of zero or less, an end not after the start, and more than kMaxBins bins.
Result<BinLayout> MakeBins(const HostFilter* filter, std::chrono::nanoseconds size);
void initBinVals(std::vector<std::shared_ptr<HistogramBin>>& bins, const BinLayout& layout);
void initValueBinVals(std::vector<std::shared_ptr<ValueHistogramBin>>& bins, const BinLayout& layout);

// The caller's filter (copied; never changed) with one more AND entry: producer time in
// [start, stop). Both bounds are needed so each fact set is counted in exactly one bin.
HostFilter BinFilter(const HostFilter* filter, const Time& start, const Time& stop);

// ---- names and order ----

// A text is its own name; a one-element list is named as its element; anything else by
// its JSON encoding.
Result<std::string> getKeyAsString(const json::Value& v);
Result<std::string> encode(const json::Value& v);
std::vector<std::string> keys(const json::Value& map);

// Order of histogram responses: names that are decimal integers (optional sign, digits)
// in numeric order first, then the other names byte-wise, absent names last. A strict
// weak order, unlike comparing pairs by whichever rule fits both.
struct HistogramResponseList {
  std::vector<std::shared_ptr<HistogramResponse>>* items;
  size_t Len() const { return items->size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap((*items)[i], (*items)[j]); }
};
bool HistogramNameLess(const std::optional<std::string>& a, const std::optional<std::string>& b);
void SortHistograms(std::vector<std::shared_ptr<HistogramResponse>>& list);

// A producer-time key of a script answer: ISO-8601 with seconds and fraction optional
// (Java's toString of a date drops zero seconds: "2024-01-03T01:00Z").
Result<Time> ParseTimeKey(std::string_view text);

// ---- the search exchange ----

// {"query": the filter's bool query, "_source": false, "size": 0, "aggs": {"result":
// {"scripted_metric": {...}}}}. A script is a text or {"source", "params"}.
json::Value ScriptedMetricBody(const HostFilter* filter, const json::Value& init, const json::Value& map,
                               const json::Value& reduce, const json::Value& combine);
// The same around a query already built.
json::Value ScriptedMetricQueryBody(json::Value query, const json::Value& init, const json::Value& map,
                               const json::Value& reduce, const json::Value& combine);

// The value at aggregations.result.value of one search answer (null when absent).
json::Value AggregationValue(const json::Value& answer);

// The error of a search answered with `status`: logged as "Got error message from ES: %s"
// and returned as the HTTPError of the status with that cause.
using clients::elasticsearch::SearchFailure;

// One search's aggregation value (aggregations.result.value, null when the answer has
// none). An answer of the plain shape keeps the value's text, which the fixed-shape readers
// take without building a tree; the tree is built from it only when a reader asks for
// it, and is all there is for an answer read the general way.
class AggregationAnswer {
 public:
  explicit AggregationAnswer(json::Value tree) : tree_(std::move(tree)) {}
  // `text` lies in `body` (empty for no value).
  AggregationAnswer(std::shared_ptr<const std::string> body, std::string_view text)
      : body_(std::move(body)), text_(text) {}
  // The value's text, when the answer was read plainly.
  std::optional<std::string_view> Text() const {
    return body_ ? std::optional<std::string_view>(text_) : std::nullopt;
  }
  // The value as a tree; the parser's error for a text it refuses.
  Result<std::reference_wrapper<const json::Value>> Tree() const;

 private:
  std::shared_ptr<const std::string> body_;
  std::string_view text_;
  mutable std::optional<Result<json::Value>> tree_;
};

// Searches of one index, sent together.
class SearchBatch {
 public:
  explicit SearchBatch(std::string index) : index_(std::move(index)) {}
  // Adds a search; its answer is at the returned position.
  size_t Add(const json::Value& body);
  // Adds a search whose body is already written by the shared encoder.
  size_t AddEncoded(std::string body);
  size_t size() const { return bodies_.size(); }
  // The body of search i as it is sent.
  std::string_view Body(size_t i) const { return bodies_[i]; }
  // Runs every search added: one multi-search (a lone search goes as a plain search).
  // Per search, the aggregation value or its error; a transport failure or a refused
  // multi-search request fails the whole call.
  Result<std::vector<Result<AggregationAnswer>>> Run(const Context& ctx, const clients::elasticsearch::Client& client);

 private:
  std::string index_;
  // Encoded when added: the bodies of an operation differ in a few bytes each, so they
  // are written from a shared text (see the planners) rather than kept as trees.
  std::vector<std::string> bodies_;
};

// One scripted-metric search, answered directly (the body is encoded into `buffer`).
Result<json::Value> runScriptedMetric(const clients::elasticsearch::Client& client, const Context& ctx,
                                      std::string& buffer, std::string_view index, const HostFilter* filter,
                                      const json::Value& init, const json::Value& map, const json::Value& reduce,
                                      const json::Value& combine);

using Answers = std::span<const Result<AggregationAnswer>>;

// Searches planned into a batch, and how to read their answers.
template <typename T>
struct Pending {
  size_t first = 0;
  size_t count = 0;
  std::function<Result<T>(Answers)> finish;
  Result<T> Finish(const std::vector<Result<AggregationAnswer>>& all) const {
    return finish(Answers(all).subspan(first, count));
  }
};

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
// Reads a time-series answer: certname -> (time key -> value).
Result<std::vector<std::shared_ptr<TimeseriesResponse>>> ReadTimeseries(const json::Value& value);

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
