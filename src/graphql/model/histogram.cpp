/*
 * Turns chart requests over host facts into Elasticsearch scripted-metric searches and hands the
 * answers to the matching reader. A loader checks the type argument, finds the index, lets a
 * planner add searches to a `SearchBatch`, runs the batch and finishes the plan. A planner's
 * `Pending` records which answers belong to it and how to read them, so it is only good for the
 * batch it was planned on. The count, unique and change histograms send one search per time bin;
 * the value histogram, time series and gantt chart send a single one.
 */
#include "graphql/model/histogram.h"

#include <cmath>

#include <fmt/format.h>

#include "error_utils/error_utils.h"
#include "graphql/model/filter.h"
#include "graphql/model/scripts.h"
#include "platform/graphql/cost.h"

namespace nta::graphql::model {

using error_utils::ErrIndexType;

namespace {

// A script with parameters is an object of `source` and `params`; the overload below gives one
// without parameters as a bare string.
json::Value Script(std::string_view source, json::Value params) {
  return json::Value{{"source", std::string(source)}, {"params", std::move(params)}};
}
json::Value Script(std::string_view source) { return json::Value(std::string(source)); }

// Facts are stored under `values`, so "os.family" is addressed as "values.os.family".
std::string Prefixed(const std::string& fact) { return "values." + fact; }

}  // namespace

// ---- bins ----

Result<BinLayout> MakeBins(const HostFilter* filter, std::chrono::nanoseconds size) {
  // A filter without a usable start fails here, before the size is looked at.
  auto window = GetWindow(filter);
  NTA_TRY(window);
  auto [start, end] = *window;
  if (size.count() <= 0) return Fail(fmt::format("bin size must be positive: {}", size.count()));
  // This also refuses the backwards window that a NOT list can give. Past this line the span is
  // positive, so there is at least one bin.
  if (end <= start) return Fail("the window's end must be after its start");
  // In double from seconds and nanoseconds: a window wider than a Duration holds (from
  // year 1) still counts its bins.
  double span = static_cast<double>(end.Unix() - start.Unix()) * 1e9 +
                static_cast<double>(end.Nanosecond() - start.Nanosecond());
  // A remainder gets a bin of its own: 90 minutes in bins of 60 gives 1.5, rounded up to 2.
  double n = std::ceil(span / static_cast<double>(size.count()));
  if (n > static_cast<double>(kMaxBins))
    return Fail(fmt::format("too many bins: {} (at most {})", static_cast<int64_t>(n), kMaxBins));
  return BinLayout{start, end, size, static_cast<int64_t>(n)};
}

// Narrows a copy of the caller's filter to one bin; a null filter counts as one without
// conditions. The range goes in as an extra AND element and not into `Timestamp`, so the caller's
// own time bounds stay in force. The start is included and the stop is not, so a document on the
// border of two bins is counted once.
HostFilter BinFilter(const HostFilter* filter, const Time& start, const Time& stop) {
  HostFilter out = filter ? *filter : HostFilter{};
  auto bin = std::make_shared<HostFilter>();
  TimeFilter range;
  range.GreaterThanOrEqualTo = start;
  range.LessThan = stop;
  bin->Timestamp = range;
  // The list is copied before it grows, so the caller's list keeps its length; the elements
  // themselves are shared pointers.
  HostFilterList list = out.And.value_or(HostFilterList{});
  list.push_back(std::move(bin));
  out.And = std::move(list);
  return out;
}

// ---- search bodies ----

json::Value ScriptedMetricBody(const HostFilter* filter, const json::Value& init, const json::Value& map,
                               const json::Value& reduce, const json::Value& combine) {
  return ScriptedMetricQueryBody(ToElasticSearchQuery(filter), init, map, reduce, combine);
}

// `reduce` comes before `combine` in the parameters, although the search engine runs combine
// first. All four scripts have the same type, so swapping two of them would still compile.
json::Value ScriptedMetricQueryBody(json::Value query, const json::Value& init, const json::Value& map,
                               const json::Value& reduce, const json::Value& combine) {
  return json::Value{
      {"query", std::move(query)},
      {"_source", false},
      // The hits are never read: only the aggregation.
      {"size", 0},
      {"aggs",
       {{"result",
         {{"scripted_metric",
           {{"init_script", init}, {"map_script", map}, {"combine_script", combine}, {"reduce_script", reduce}}}}}}}};
}

// Runs one scripted metric at once, without a batch. `buffer` is emptied and then holds the text
// of the request, also when a later step fails.
Result<json::Value> runScriptedMetric(const clients::elasticsearch::Client& client, const Context& ctx,
                                      std::string& buffer, std::string_view index, const HostFilter* filter,
                                      const json::Value& init, const json::Value& map, const json::Value& reduce,
                                      const json::Value& combine) {
  buffer.clear();
  json::Value body = ScriptedMetricBody(filter, init, map, reduce, combine);
  json::EncodeTo(buffer, body);
  // The charge comes before the search, so a refused charge means that nothing is sent.
  NTA_TRY(ChargeSearches(ctx, 1));
  auto resp = client.Search(ctx, index, body);
  NTA_TRY(resp);
  // The status is checked before parsing, so the body of a failed search goes into the error and
  // is not taken for a result.
  if (resp->status != 200) return std::unexpected(SearchFailure(resp->status, resp->body));
  auto parsed = json::Parse(resp->body);
  NTA_TRY(parsed);
  return AggregationValue(*parsed);
}

// ---- planners ----

namespace {

// A text no query of a caller's filter holds, put where a bin's own range goes.
constexpr std::string_view kBinMarker = "\x01the bin's range\x01";

// Adds one search per bin, each over the caller's filter narrowed to its bin (BinFilter),
// and points the pending work at them. `body` makes a whole body around a query. All but
// the bin's range is the same for every bin, so the body is built and encoded once around
// a marker and each bin writes only its range in between: the same text, byte for byte.
template <typename T, typename Body>
void AddPerBin(SearchBatch& batch, Pending<T>& p, const HostFilter* filter, const BinLayout& layout, Body body) {
  // The size has to be read before anything is added: it is the position of this plan's first
  // search. With 3 searches already in the batch and 4 bins, the plan owns positions 3 to 6.
  p.first = batch.size();
  p.count = layout.n;
  const std::string text = json::Encode(body(ToElasticSearchQuery(filter, json::Value(std::string(kBinMarker)))));
  // The marker is looked for in its encoded form, quotes included, so cutting it out leaves room
  // for a JSON object where a string stood.
  const std::string marker = json::Quote(kBinMarker);
  const size_t at = text.find(marker);
  // The marker must occur exactly once, or it is unclear where the range belongs. The second
  // search starts one character on, so it cannot find the first hit again.
  if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos) {
    // A text of the filter holds the marker: each body is built whole.
    for (int64_t i = 0; i < layout.n; ++i) {
      HostFilter bin = BinFilter(filter, layout.BinStart(i), layout.BinStop(i));
      batch.Add(body(ToElasticSearchQuery(&bin)));
    }
    return;
  }
  // Both views point into `text`, which must stay unchanged until the loop ends.
  const std::string_view head(text.data(), at);
  const std::string_view tail = std::string_view(text).substr(at + marker.size());
  // One filter serves all bins, because each pass overwrites both bounds. It has the same form as
  // the element that `BinFilter` appends, which keeps the two ways of building a body equal.
  HostFilter range;
  range.Timestamp.emplace();
  for (int64_t i = 0; i < layout.n; ++i) {
    range.Timestamp->GreaterThanOrEqualTo = layout.BinStart(i);
    range.Timestamp->LessThan = layout.BinStop(i);
    std::string one;
    // The 160 extra bytes are only a guess at the range's length to save reallocations; a longer
    // text still fits, as the string grows.
    one.reserve(text.size() + 160);
    one.append(head);
    json::EncodeTo(one, ToElasticSearchQuery(&range));
    one.append(tail);
    // The text is complete, so it goes in as it is and is not built into a JSON value again.
    batch.AddEncoded(std::move(one));
  }
}

}  // namespace

// ---- count histogram ----

Result<Pending<std::vector<std::shared_ptr<HistogramResponse>>>> PlanCountHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact) {
  auto layout = MakeBins(filter, binSize);
  // A refused window or bin size returns here, before anything has been added to the batch.
  NTA_TRY(layout);
  json::Value map = Script(scripts::kCountMap, {{"fact", Prefixed(fact)}});
  const json::Value init = Script(scripts::kCountInit), reduce = Script(scripts::kCountReduce),
                    combine = Script(scripts::kCountCombine);
  Pending<std::vector<std::shared_ptr<HistogramResponse>>> p;
  // Capturing by reference is enough, because `AddPerBin` makes its last call to the lambda before
  // it returns.
  AddPerBin(batch, p, filter, *layout,
            [&](json::Value query) { return ScriptedMetricQueryBody(std::move(query), init, map, reduce, combine); });
  // This runs only after the batch has been answered, when the planner's locals are gone, so the
  // layout is captured by value.
  p.finish = [layout = *layout](Answers answers) { return ReadCountHistogram(layout, answers); };
  return p;
}

// ---- unique histogram ----

Result<Pending<std::vector<std::shared_ptr<HistogramResponse>>>> PlanUniqueHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize,
    const std::vector<std::string>& facts) {
  auto layout = MakeBins(filter, binSize);
  NTA_TRY(layout);
  json::Value list = json::Value::array();
  // Each fact gets its prefix, in the caller's order; no facts give an empty list and not a
  // missing parameter.
  for (const auto& f : facts) list.push_back(Prefixed(f));
  json::Value map = Script(scripts::kUniqueMap, {{"facts", list}});
  const json::Value init = Script(scripts::kUniqueInit), reduce = Script(scripts::kUniqueReduce),
                    combine = Script(scripts::kUniqueCombine);
  Pending<std::vector<std::shared_ptr<HistogramResponse>>> p;
  AddPerBin(batch, p, filter, *layout,
            [&](json::Value query) { return ScriptedMetricQueryBody(std::move(query), init, map, reduce, combine); });
  p.finish = [layout = *layout](Answers answers) { return ReadUniqueHistogram(layout, answers); };
  return p;
}

// ---- time series ----

namespace {
// Shared by the time series, which sends it once for the whole filter, and the change histogram,
// which sends it once per bin.
json::Value SeriesBody(json::Value query, const std::string& fact) {
  return ScriptedMetricQueryBody(std::move(query), Script(scripts::kSeriesInit),
                            Script(scripts::kSeriesMap, {{"fact", Prefixed(fact)}}), Script(scripts::kSeriesReduce),
                            Script(scripts::kSeriesCombine));
}
}  // namespace

json::Value TimeseriesBody(const HostFilter* filter, const std::string& fact) {
  return SeriesBody(ToElasticSearchQuery(filter), fact);
}

// No bins are laid out, so the filter needs no start time and planning cannot fail; hence a plain
// `Pending` and not a `Result`.
Pending<std::vector<std::shared_ptr<TimeseriesResponse>>> PlanTimeseries(SearchBatch& batch, const HostFilter* filter,
                                                                         const std::string& fact) {
  Pending<std::vector<std::shared_ptr<TimeseriesResponse>>> p;
  // `Add` returns the position of the new search, which is what `first` has to hold.
  p.first = batch.Add(TimeseriesBody(filter, fact));
  p.count = 1;
  p.finish = [](Answers answers) { return ReadTimeseriesAnswer(answers); };
  return p;
}

// ---- change histogram ----

Result<Pending<std::shared_ptr<HistogramResponse>>> PlanChangeHistogram(SearchBatch& batch, const HostFilter* filter,
                                                                        std::chrono::nanoseconds binSize,
                                                                        const std::string& fact) {
  auto layout = MakeBins(filter, binSize);
  NTA_TRY(layout);
  Pending<std::shared_ptr<HistogramResponse>> p;
  AddPerBin(batch, p, filter, *layout, [&](json::Value query) { return SeriesBody(std::move(query), fact); });
  // `fact` is copied into the lambda because the caller's string may be gone by the time the
  // answers are read.
  p.finish = [layout = *layout, fact](Answers answers) { return ReadChangeHistogram(layout, fact, answers); };
  return p;
}

// ---- value histogram ----

Result<Pending<std::vector<std::shared_ptr<ValueHistogramResponse>>>> PlanValueHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact,
    const std::string& functionType) {
  auto layout = MakeBins(filter, binSize);
  NTA_TRY(layout);
  // The size in milliseconds stays a double so that fractions survive: 1,500,000 ns becomes 1.5.
  double bin_ms = static_cast<double>(binSize.count()) / 1e6;
  json::Value init = Script(scripts::kValueInit, {{"bins", layout->n}});
  // The map script is given the layout, with start and bin size both in milliseconds, because this
  // search is not split into bins by its query.
  json::Value map = Script(scripts::kValueMap, {{"fact", Prefixed(fact)},
                                                 {"bins", layout->n},
                                                 {"start", layout->start.UnixMilli()},
                                                 {"binSize", bin_ms}});
  json::Value reduce = Script(scripts::kValueReduce, {{"bins", layout->n}});
  Pending<std::vector<std::shared_ptr<ValueHistogramResponse>>> p;
  // The caller's filter goes in unnarrowed, so one search covers the whole window however many
  // bins there are.
  p.first = batch.Add(ScriptedMetricBody(filter, init, map, reduce, Script(scripts::kValueCombine)));
  p.count = 1;
  p.finish = [layout = *layout, functionType](Answers answers) {
    return ReadValueHistogram(layout, functionType, answers);
  };
  return p;
}

// ---- gantt ----

Pending<std::shared_ptr<GanttResponse>> PlanGantt(SearchBatch& batch, const HostFilter* filter,
                                                  const std::string& fact) {
  Pending<std::shared_ptr<GanttResponse>> p;
  // As with the time series, the filter is used as it stands and needs no time bounds.
  p.first = batch.Add(ScriptedMetricBody(filter, Script(scripts::kGanttInit),
                                         Script(scripts::kGanttMap, {{"fact", Prefixed(fact)}}),
                                         Script(scripts::kGanttReduce), Script(scripts::kGanttCombine)));
  p.count = 1;
  p.finish = [](Answers answers) { return ReadGantt(answers); };
  return p;
}

// ---- one-call loaders ----

Status CheckChangeType(std::string_view changeType) {
  // Only the exact text "Facts" passes. The index type check below has the same rule but fails
  // with a different error, so the two are not interchangeable.
  if (changeType != "Facts") return Fail(std::string(kInvalidChangeType));
  return {};
}

Status CheckHistogramIndexType(std::string_view indexType) {
  if (indexType != "Facts") return Fail(ErrIndexType);
  return {};
}

namespace {

// `p` must have been planned on this very `batch`, since it picks its answers by their position
// there. If the run fails, that error is returned and the reader is never called.
template <typename T>
Result<T> RunOne(const Context& ctx, const ESClient& client, SearchBatch& batch, const Pending<T>& p) {
  auto answers = batch.Run(ctx, client);
  NTA_TRY(answers);
  return p.Finish(*answers);
}

// The type is fixed because the loaders below have already turned away anything but "Facts".
Result<std::string> FactIndex(const types::ID& org, const types::ID& region) {
  return getIndex(org, region, "Facts");
}

}  // namespace

// The checks run from cheap to costly: type, index name, then plan. Each failure returns before
// the batch runs, so a bad argument sends no search.
Result<std::vector<std::shared_ptr<ValueHistogramResponse>>> LoadHistogram(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact,
    const std::string& functionType, const std::string& indexType) {
  NTA_TRY(CheckHistogramIndexType(indexType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  auto p = PlanValueHistogram(batch, filter, binSize, fact, functionType);
  NTA_TRY(p);
  return RunOne(ctx, client, batch, *p);
}

Result<std::vector<std::shared_ptr<HistogramResponse>>> LoadCountHistogram(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact,
    const std::string& indexType) {
  NTA_TRY(CheckHistogramIndexType(indexType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  auto p = PlanCountHistogram(batch, filter, binSize, fact);
  NTA_TRY(p);
  return RunOne(ctx, client, batch, *p);
}

Result<std::shared_ptr<HistogramResponse>> LoadChangeHistogram(const Context& ctx, const ESClient& client,
                                                               const types::ID& org, const types::ID& region,
                                                               const HostFilter* filter,
                                                               std::chrono::nanoseconds binSize,
                                                               const std::string& fact,
                                                               const std::string& changeType) {
  // This loader takes a change type where the others take an index type; the facts index is used
  // either way.
  NTA_TRY(CheckChangeType(changeType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  auto p = PlanChangeHistogram(batch, filter, binSize, fact);
  NTA_TRY(p);
  return RunOne(ctx, client, batch, *p);
}

// Takes several facts at once, and they all go into the same search of a bin, so more facts do not
// mean more searches.
Result<std::vector<std::shared_ptr<HistogramResponse>>> LoadUniqueHistogram(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, std::chrono::nanoseconds binSize, const std::vector<std::string>& facts,
    const std::string& indexType) {
  NTA_TRY(CheckHistogramIndexType(indexType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  auto p = PlanUniqueHistogram(batch, filter, binSize, facts);
  NTA_TRY(p);
  return RunOne(ctx, client, batch, *p);
}

Result<std::shared_ptr<GanttResponse>> LoadGanttChart(const Context& ctx, const ESClient& client,
                                                      const types::ID& org, const types::ID& region,
                                                      const HostFilter* filter, const std::string& fact,
                                                      const std::string& indexType) {
  NTA_TRY(CheckHistogramIndexType(indexType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  // The planner fills `batch` while the arguments are evaluated. `batch` is passed by reference,
  // so the search is in place before `RunOne` starts. The temporary plan lives until the whole
  // statement ends.
  return RunOne(ctx, client, batch, PlanGantt(batch, filter, fact));
}

Result<std::vector<std::shared_ptr<TimeseriesResponse>>> LoadTimeseriesData(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, const std::string& fact, const std::string& indexType) {
  NTA_TRY(CheckHistogramIndexType(indexType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  // Planning cannot fail here, so the plan is passed on directly with no check in between.
  return RunOne(ctx, client, batch, PlanTimeseries(batch, filter, fact));
}

}  // namespace nta::graphql::model
