// The histogram, gantt, time-series and top-changed operations of the analytics
// resolver. Operations that need many histograms (groups, paths) plan all their searches
// into one batch, so they cost a handful of multi-search round trips instead of one
// search per bin, and then read the answers in the order a one-by-one run would have.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "error_utils/error_utils.h"
#include "graphql/graph/analytics.h"
#include "graphql/model/fact_search.h"
#include "graphql/model/filter.h"
#include "graphql/model/histogram.h"
#include "utils/duration.h"

namespace nta::graphql::graph {

namespace {

using model::HostFilter;
using model::Pending;
using model::SearchBatch;

// Bounds the fan-out of the by-group operations: EachGroup plans at least one piece of work per
// group value, so this limit also limits the size of the batch.
constexpr int64_t kMaxGroups = 100;

// The client is held by shared pointer, so it stays alive for as long as the operation that uses
// this scope.
struct Scope {
  std::shared_ptr<clients::elasticsearch::Client> es;
  types::ID org, region;
};

// What every search operation starts with: the search client and the tenant.
Result<Scope> Begin(const Resolver& root, const TenantContext& ctx) {
  auto es = root.Search();
  NTA_TRY(es);
  const auto& [org, region] = ctx.tenant();
  return Scope{*es, org, region};
}

// A search operation over the scope it begins with, timed under `method` from its start
// with the length of the window it covers.
template <typename Op>
std::invoke_result_t<Op&, const Scope&> SearchOperation(const Resolver& root, std::string_view method,
                                                        std::chrono::nanoseconds window, const TenantContext& ctx,
                                                        Op op) {
  // The lambda spells out its return type because its two ways out differ: a failed Begin leaves
  // with just an error, while `op` returns its own Result. Begin runs inside the timed part, so
  // getting the client counts towards the measured time.
  return root.Timed(method, window, [&]() -> std::invoke_result_t<Op&, const Scope&> {
    auto s = Begin(root, ctx);
    NTA_TRY(s);
    return op(*s);
  });
}

// A filter whose duration cannot be worked out gives 0 instead of an error. The value is only used
// as the window reported with the timing, so it must not decide whether the operation succeeds.
std::chrono::nanoseconds WindowOf(const HostFilter* f) {
  auto d = model::GetDuration(f);
  return d ? *d : std::chrono::nanoseconds{0};
}

// The single histograms need a filter with a start.
Status StartCheck(const HostFilter* f) {
  if (!f) return Fail(error_utils::MissingRequiredField("filter"));
  if (!f->Timestamp) return Fail(error_utils::MissingRequiredField("timestamp filter"));
  // Either kind of lower bound will do, but a filter with only an upper bound is refused. Only the
  // filter's own Timestamp is looked at: a start nested inside an And entry does not count.
  if (!f->Timestamp->GreaterThan && !f->Timestamp->GreaterThanOrEqualTo)
    return Fail(error_utils::MissingRequiredField("filter -> greaterThan"));
  return {};
}

// Turns the request's text, such as "1h", into a length of time; text that does not parse is
// answered as the parser's error.
Result<std::chrono::nanoseconds> BinSize(const std::string& text) {
  auto d = utils::ParseDuration(text);
  NTA_TRY(d);
  return *d;
}

// Call this after adding searches, since it counts what the batch already holds. The count covers
// the whole batch, so in a by-group operation the groups share one budget. Exactly kMaxSearches
// still passes.
Status CheckBudget(const SearchBatch& batch) {
  if (static_cast<int64_t>(batch.size()) > model::kMaxSearches)
    return Fail(fmt::format("too many searches: {} (at most {})", batch.size(), model::kMaxSearches));
  return {};
}

// The caller's filter (or an empty one) with more AND entries; the caller's is unchanged.
HostFilter Extended(const HostFilter* f, std::shared_ptr<HostFilter> extra) {
  HostFilter out = f ? *f : HostFilter{};
  // Entries already in And are kept and the new one goes last: And = [A] becomes [A, extra], and a
  // missing And becomes [extra]. The filter's other fields, its Timestamp included, stay at the
  // top level, where StartCheck looks for them.
  model::HostFilterList list = out.And.value_or(model::HostFilterList{});
  list.push_back(std::move(extra));
  out.And = std::move(list);
  return out;
}

// A condition that the fact named `key` equals `value`. EachGroup adds it to the caller's filter
// to narrow a search to one group.
std::shared_ptr<HostFilter> GroupCondition(const std::string& key, const std::string& value) {
  auto f = std::make_shared<HostFilter>();
  model::JSONFilter j;
  j.Name = key;
  model::Any v;
  // The kind must be set along with the text: group values arrive as strings and are compared as
  // strings.
  v.kind = Value::Kind::String;
  v.text = value;
  j.EqualTo = v;
  f->Facts = j;
  return f;
}

// An explicit index type wins over the change type, and "Facts" is used when neither is set. The
// result is plain text that may come from either type, so callers wrap or check it themselves.
std::string IndexTypeOf(const model::HistogramRequest& r) {
  if (r.IndexType) return r.IndexType->String();
  if (r.ChangeType) return r.ChangeType->String();
  return "Facts";
}

// Planned work: a batch and the readers of its searches, in planning order. Planning
// stops at the first error; that error is answered only after the work planned before
// it has been read without error, as if everything had run one by one.
template <typename T>
struct Plan {
  // One reader per piece of work planned, in the order of planning. Execute keeps that order in
  // its output, which lets callers match results to group values by position.
  std::vector<Pending<T>> pending;
  // Set when planning stopped early. `pending` then holds only the work planned before the error.
  std::optional<Error> failure;
};

template <typename T>
Result<std::vector<T>> Execute(const TenantContext& ctx, const clients::elasticsearch::Client& client, SearchBatch& batch,
                               const Plan<T>& plan) {
  std::vector<Result<model::AggregationAnswer>> answers;
  // An empty batch is not sent. This happens when there were no groups, or when planning added no
  // search before it failed.
  if (batch.size() > 0) {
    auto run = batch.Run(ctx, client);
    NTA_TRY(run);
    answers = std::move(*run);
  }
  std::vector<T> out;
  out.reserve(plan.pending.size());
  // Each reader is given the answers of the whole batch and finds its own part. The first reader
  // that fails ends the loop, so an earlier group's error hides a later one's.
  for (const auto& p : plan.pending) {
    auto r = p.Finish(answers);
    NTA_TRY(r);
    out.push_back(std::move(*r));
  }
  // Comes last on purpose. If groups 1 and 2 were planned and group 3 failed, a read error in
  // group 2 is answered first, and group 3's error only when both were read well. On success,
  // then, there is one result for each pending entry.
  if (plan.failure) return std::unexpected(*plan.failure);
  return out;
}

// Runs `one` over the requests in order; the first error ends the list. A null request
// keeps its place as null where the list's elements can be null and `nulls` says so;
// otherwise it is skipped.
enum class NullRequests { kSkipped, kKept };

template <typename List, typename One>
Result<List> EachRequest(const HistogramRequestList& requests, NullRequests nulls, One one) {
  List out;
  for (const auto& r : requests) {
    if (!r) {
      // The test is made at compile time because a list of plain pointers cannot take
      // std::nullopt, and the line would not compile for it. For requests [A, null, B], kKept
      // gives three entries and kSkipped gives two, so positions then no longer match the
      // requests.
      if constexpr (requires { out.push_back(std::nullopt); }) {
        if (nulls == NullRequests::kKept) out.push_back(std::nullopt);
      }
      continue;
    }
    // Requests run one after another, each finished before the next begins. When one fails, the
    // results gathered before it are dropped and only the error is answered.
    auto v = one(*r);
    NTA_TRY(v);
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// ---- single histograms ----

Result<Ref<model::HistogramResponse>> AnalyticsResolver::ChangeHistogram(const TenantContext& ctx, HostFilterRef filter,
                                                                         model::Duration binSize, std::string target,
                                                                         model::ChangeType changeType) {
  // Checked before SearchOperation, so a request without a start is turned down without asking for
  // a client and without being timed.
  NTA_TRY(StartCheck(filter.get()));
  return SearchOperation(root_, "change_histogram", WindowOf(filter.get()), ctx,
                         [&](const Scope& s) -> Result<Ref<model::HistogramResponse>> {
                           // The bin size is parsed inside the timed operation here, while
                           // Histogram and UniqueHistogram parse it before. With a bad bin size
                           // and no client to be had, this method answers the client's error and
                           // those two answer the bin size's.
                           auto size = BinSize(binSize);
                           NTA_TRY(size);
                           return model::LoadChangeHistogram(ctx, *s.es, s.org, s.region, filter.get(), *size, target,
                                                             changeType.String());
                         });
}

Result<Ref<model::GanttResponse>> AnalyticsResolver::Gantt(const TenantContext& ctx, HostFilterRef filter,
                                                           std::string target, model::IndexType indexType) {
  NTA_TRY(StartCheck(filter.get()));
  // The lambda borrows the arguments by reference. That holds because SearchOperation returns its
  // result directly, while this method's parameters are still alive.
  return SearchOperation(root_, "gantt", WindowOf(filter.get()), ctx, [&](const Scope& s) {
    return model::LoadGanttChart(ctx, *s.es, s.org, s.region, filter.get(), target, indexType.String());
  });
}

Result<RefList<model::HistogramResponse>> AnalyticsResolver::Histogram(const TenantContext& ctx, HostFilterRef filter,
                                                                       model::Duration binSize, std::string target,
                                                                       model::IndexType indexType) {
  NTA_TRY(StartCheck(filter.get()));
  // Parsed before the operation starts, so a bad bin size fails without a search and is not timed.
  auto size = BinSize(binSize);
  NTA_TRY(size);
  return SearchOperation(root_, "histogram", WindowOf(filter.get()), ctx,
                         [&](const Scope& s) -> Result<RefList<model::HistogramResponse>> {
                           auto list = model::LoadCountHistogram(ctx, *s.es, s.org, s.region, filter.get(), *size,
                                                                 target, indexType.String());
                           NTA_TRY(list);
                           model::SortHistograms(*list);
                           // The move is written out because `*list` is not a local variable by
                           // itself, so the compiler would copy the whole list on return.
                           return std::move(*list);
                         });
}

Result<RefList<model::HistogramResponse>> AnalyticsResolver::UniqueHistogram(
    const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target,
    std::vector<std::optional<std::string>> additionalTargets, model::IndexType indexType) {
  NTA_TRY(StartCheck(filter.get()));
  auto size = BinSize(binSize);
  NTA_TRY(size);
  return SearchOperation(root_, "unique-histogram", WindowOf(filter.get()), ctx,
                         [&](const Scope& s) -> Result<RefList<model::HistogramResponse>> {
                           // The main target always comes first, followed by the additional ones
                           // in their given order. Null entries are dropped: target "a" with
                           // [null, "b"] gives ["a", "b"].
                           std::vector<std::string> facts{target};
                           for (auto& t : additionalTargets)
                             if (t) facts.push_back(*t);
                           auto list = model::LoadUniqueHistogram(ctx, *s.es, s.org, s.region, filter.get(), *size,
                                                                  facts, indexType.String());
                           NTA_TRY(list);
                           model::SortHistograms(*list);
                           return std::move(*list);
                         });
}

namespace {

// A count or change histogram as a value histogram: no function, the count as a number.
std::shared_ptr<model::ValueHistogramResponse> AsValueHistogram(const model::HistogramResponse& h) {
  auto out = std::make_shared<model::ValueHistogramResponse>();
  for (const auto& b : h.bins) {
    // A null bin stays null in its place, so both histograms have the same number of bins in the
    // same positions.
    if (!b) {
      out->bins.push_back(nullptr);
      continue;
    }
    auto v = std::make_shared<model::ValueHistogramBin>();
    v->start = b->start;
    v->stop = b->stop;
    v->certnames = b->certnames;
    // A double holds whole numbers exactly up to 2^53, so counts up to that size pass through
    // unchanged.
    v->value = static_cast<double>(b->count);
    out->bins.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// The Count and Change functions are the count and change histograms, observed under
// their labels; the others under "<function>_histogram".
Result<RefList<model::ValueHistogramResponse>> AnalyticsResolver::ValueHistogram(
    const TenantContext& ctx, HostFilterRef filter, model::Duration binSize, std::string target,
    model::FunctionType functionType, model::IndexType indexType) {
  // Parsed first for all functions, so a bad bin size is reported before a missing filter or
  // start. The Count and Change branches hand on the original text, and the methods they call
  // parse it again.
  auto size = BinSize(binSize);
  NTA_TRY(size);
  const std::string& fn = functionType.String();
  if (fn == "Count") {
    // The filter check is left to Histogram, as it is to ChangeHistogram in the next branch; only
    // the path below those two makes the check itself.
    auto list = Histogram(ctx, filter, binSize, target, indexType);
    NTA_TRY(list);
    model::SortHistograms(*list);
    RefList<model::ValueHistogramResponse> out;
    for (const auto& h : *list) out.push_back(h ? AsValueHistogram(*h) : nullptr);
    return out;
  }
  if (fn == "Change") {
    // The index type's text is reused as the change type, since this operation has no separate
    // argument for it.
    auto h = ChangeHistogram(ctx, filter, binSize, target, model::ChangeType(indexType.String()));
    NTA_TRY(h);
    // A change histogram is a single result, so it is answered as a list with one entry.
    return RefList<model::ValueHistogramResponse>{*h ? AsValueHistogram(**h) : nullptr};
  }
  NTA_TRY(StartCheck(filter.get()));
  // The label is a temporary string seen through a string_view. It lives until the end of this
  // return statement, which covers the whole call, so it must not be kept for later.
  return SearchOperation(root_, fn + "_histogram", WindowOf(filter.get()), ctx, [&](const Scope& s) {
    return model::LoadHistogram(ctx, *s.es, s.org, s.region, filter.get(), *size, target, fn, indexType.String());
  });
}

// ---- list forms ----

Result<RefList<model::HistogramResponse>> AnalyticsResolver::ChangeHistograms(const TenantContext& ctx,
                                                                              HistogramRequestList requests) {
  // Only the request's ChangeType is read here; its IndexType has no effect, and "Facts" stands in
  // when no change type is given.
  return EachRequest<RefList<model::HistogramResponse>>(requests, NullRequests::kSkipped, [&](const auto& r) {
    return ChangeHistogram(ctx, r.Filter, r.BinSize, r.Target, r.ChangeType.value_or(model::ChangeType("Facts")));
  });
}

Result<NestedList<model::HistogramResponse>> AnalyticsResolver::Histograms(const TenantContext& ctx,
                                                                           HistogramRequestList requests) {
  // Each request goes through the single form, so it gets that form's checks and is timed as its
  // own operation.
  return EachRequest<NestedList<model::HistogramResponse>>(requests, NullRequests::kSkipped, [&](const auto& r) {
    return Histogram(ctx, r.Filter, r.BinSize, r.Target, model::IndexType(IndexTypeOf(r)));
  });
}

Result<NestedList<model::HistogramResponse>> AnalyticsResolver::UniqueHistograms(const TenantContext& ctx,
                                                                                 HistogramRequestList requests) {
  return EachRequest<NestedList<model::HistogramResponse>>(requests, NullRequests::kSkipped, [&](const auto& r) {
    return UniqueHistogram(ctx, r.Filter, r.BinSize, r.Target, r.AdditionalTargets, model::IndexType(IndexTypeOf(r)));
  });
}

Result<NestedList<model::ValueHistogramResponse>> AnalyticsResolver::ValueHistograms(const TenantContext& ctx,
                                                                                     HistogramRequestList requests) {
  // Null requests keep their place here, unlike in the three list forms above. The index type also
  // falls back straight to "Facts", without looking at ChangeType as IndexTypeOf does.
  return EachRequest<NestedList<model::ValueHistogramResponse>>(requests, NullRequests::kKept, [&](const auto& r) {
    return ValueHistogram(ctx, r.Filter, r.BinSize, r.Target, r.FunctionType.value_or(model::FunctionType("Count")),
                          r.IndexType.value_or(model::IndexType("Facts")));
  });
}

// ---- group-by forms ----

namespace {

// Plans one group's count histogram into the batch (with the single form's checks).
Result<Pending<RefList<model::HistogramResponse>>> PlanGroupHistogram(SearchBatch& batch, const HostFilter& f,
                                                                      const model::HistogramRequest& req) {
  NTA_TRY(StartCheck(&f));
  auto size = BinSize(req.BinSize);
  NTA_TRY(size);
  // The index type is checked before planning, so a bad one adds no searches for this group to the
  // shared batch.
  NTA_TRY(model::CheckHistogramIndexType(IndexTypeOf(req)));
  auto p = model::PlanCountHistogram(batch, &f, *size, req.Target);
  NTA_TRY(p);
  // Earlier groups' searches count as well. A group can therefore fail here because of what was
  // planned before it, even if its own histogram is small.
  NTA_TRY(CheckBudget(batch));
  return *p;
}

// The change counterpart of PlanGroupHistogram, with the checks in the same order: start, bin
// size, type, then planning and the budget. The order decides which error is answered when several
// things are wrong.
Result<Pending<Ref<model::HistogramResponse>>> PlanGroupChange(SearchBatch& batch, const HostFilter& f,
                                                               const std::string& binSize, const std::string& target,
                                                               const std::string& changeType) {
  NTA_TRY(StartCheck(&f));
  auto size = BinSize(binSize);
  NTA_TRY(size);
  NTA_TRY(model::CheckChangeType(changeType));
  auto p = model::PlanChangeHistogram(batch, &f, *size, target);
  NTA_TRY(p);
  NTA_TRY(CheckBudget(batch));
  return *p;
}

// The group key's values under the filter (at most kMaxGroups).
Result<std::vector<std::string>> GroupValues(const TenantContext& ctx, const Scope& s, const HostFilter* filter,
                                             const std::string& groupKey) {
  // This is a search of its own, run before the batch exists, because the groups must be known
  // before their searches can be planned.
  return model::LoadValues(ctx, *s.es, s.org, s.region, filter, kMaxGroups, groupKey);
}

// The by-group shape: one plan per group value, over the filter narrowed to that value,
// all in one batch and read in the groups' order (see Plan). With no groups, the
// filter's window is still checked.
template <typename T, typename PlanOne>
Result<std::vector<T>> EachGroup(const TenantContext& ctx, const Scope& s, const HostFilter* filter,
                                 const std::string& groupKey, const std::vector<std::string>& values,
                                 PlanOne plan_one) {
  auto index = model::getIndex(s.org, s.region, "Facts");
  NTA_TRY(index);
  // One batch is shared by all groups; each `plan_one` call adds to it and returns a reader for
  // what it added.
  SearchBatch batch(*index);
  Plan<T> plan;
  for (const auto& v : values) {
    // This filter lives for one turn of the loop only. What `plan_one` returns is used after the
    // loop, so it must not hold a pointer or reference to it.
    HostFilter f = Extended(filter, GroupCondition(groupKey, v));
    auto p = plan_one(batch, f);
    if (!p) {
      // The error is stored instead of returned, so that the groups already planned are still
      // searched and read. Later groups are not planned at all.
      plan.failure = p.error();
      break;
    }
    plan.pending.push_back(std::move(*p));
  }
  auto out = Execute(ctx, *s.es, batch, plan);
  NTA_TRY(out);
  // Without groups `plan_one` never ran, so none of its checks did either: a bad bin size, for
  // example, goes unnoticed and only the window is checked.
  if (values.empty()) {
    NTA_TRY(model::GetDuration(filter));
  }
  return out;
}

}  // namespace

Result<RefList<model::GroupHistogramResponse>> AnalyticsResolver::HistogramByGroup(const TenantContext& ctx,
                                                                                   std::string groupKey,
                                                                                   model::HistogramRequest histogram) {
  // A borrowed pointer into the `histogram` parameter, which is held by value and outlives the
  // operation below.
  const HostFilter* filter = histogram.Filter.get();
  return SearchOperation(
      root_, "histogram-by-group", WindowOf(filter), ctx,
      [&](const Scope& s) -> Result<RefList<model::GroupHistogramResponse>> {
        auto values = GroupValues(ctx, s, filter, groupKey);
        NTA_TRY(values);
        auto lists = EachGroup<RefList<model::HistogramResponse>>(
            ctx, s, filter, groupKey, *values,
            [&](SearchBatch& batch, const HostFilter& f) { return PlanGroupHistogram(batch, f, histogram); });
        NTA_TRY(lists);
        RefList<model::GroupHistogramResponse> out;
        // Result i belongs to group value i: EachGroup either answers one result per value, in
        // order, or fails as a whole.
        for (size_t i = 0; i < lists->size(); ++i) {
          auto g = std::make_shared<model::GroupHistogramResponse>();
          g->name = (*values)[i];
          g->histograms = std::move((*lists)[i]);
          // Only the histograms inside a group are sorted; the groups themselves stay in the order
          // in which their values were loaded.
          model::SortHistograms(g->histograms);
          out.push_back(std::move(g));
        }
        return out;
      });
}

Result<RefList<model::HistogramResponse>> AnalyticsResolver::ChangeHistogramByGroup(
    const TenantContext& ctx, std::string groupKey, model::HistogramRequest histogram) {
  const HostFilter* filter = histogram.Filter.get();
  return SearchOperation(
      root_, "change-histogram-by-group", WindowOf(filter), ctx,
      [&](const Scope& s) -> Result<RefList<model::HistogramResponse>> {
        auto values = GroupValues(ctx, s, filter, groupKey);
        NTA_TRY(values);
        // Worked out once for all groups. The request's IndexType is not consulted, unlike in
        // HistogramByGroup.
        std::string changeType = histogram.ChangeType ? histogram.ChangeType->String() : "Facts";
        auto list = EachGroup<Ref<model::HistogramResponse>>(
            ctx, s, filter, groupKey, *values, [&](SearchBatch& batch, const HostFilter& f) {
              return PlanGroupChange(batch, f, histogram.BinSize, histogram.Target, changeType);
            });
        NTA_TRY(list);
        // The answer is a flat list without a group record around each histogram, so the group
        // value is written as the histogram's name to tell them apart.
        for (size_t i = 0; i < list->size(); ++i) (*list)[i]->name = (*values)[i];
        return std::move(*list);
      });
}

Result<NestedList<model::GroupHistogramResponse>> AnalyticsResolver::HistogramsByGroup(
    const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms) {
  // Each request loads the group values again and runs its own batch, so the search budget applies
  // per request and not to the whole list.
  return EachRequest<NestedList<model::GroupHistogramResponse>>(
      histograms, NullRequests::kKept, [&](const auto& r) { return HistogramByGroup(ctx, groupKey, r); });
}

Result<NestedList<model::HistogramResponse>> AnalyticsResolver::ChangeHistogramsByGroup(
    const TenantContext& ctx, std::string groupKey, HistogramRequestList histograms) {
  return EachRequest<NestedList<model::HistogramResponse>>(
      histograms, NullRequests::kKept, [&](const auto& r) { return ChangeHistogramByGroup(ctx, groupKey, r); });
}

Result<RefList<model::GroupValueHistogramResponse>> AnalyticsResolver::ValueHistogramByGroup(
    const TenantContext&, std::string, model::HistogramRequest) {
  return std::unexpected(ErrNotImplemented);
}

Result<NestedList<model::GroupValueHistogramResponse>> AnalyticsResolver::ValueHistogramsByGroup(
    const TenantContext&, std::string, HistogramRequestList) {
  return std::unexpected(ErrNotImplemented);
}

// ---- top changed ----

namespace {

// The checked arguments of a top-changed operation. The by-group form sets them up once and uses
// them for every group, so all groups share the same paths and window.
struct TopChangedArgs {
  std::vector<std::string> paths;
  model::Time ending;
  std::chrono::nanoseconds over{0};
  // No value and -1 both mean no limit, while 0 gives an empty list.
  std::optional<int64_t> top;
};

// The length of the window the changes are counted over ("1h" when not given).
Result<std::chrono::nanoseconds> OverOf(const std::optional<model::Duration>& over) {
  auto d = utils::ParseDuration(over.value_or("1h"));
  NTA_TRY(d);
  return *d;
}

Result<TopChangedArgs> TopChangedSetup(const TenantContext& ctx, const Resolver& root,
                                       const std::optional<model::Time>& ending,
                                       const std::optional<model::Duration>& over, std::vector<std::string> factPaths,
                                       std::optional<int64_t> top) {
  if (top && *top < -1) return Fail("top must be -1 or more");
  TopChangedArgs a;
  a.top = top;
  // An empty list of paths counts as not given, so the region's configured fact filters are used.
  // A caller cannot ask for no paths by passing an empty list.
  if (!factPaths.empty()) {
    a.paths = std::move(factPaths);
  } else {
    const auto& [org, region] = ctx.tenant();
    auto rc = root.Config().LoadRegionConfig(ctx, org, region);
    NTA_TRY_WRAP(rc, "failed to load region config for fact filter loading");
    // If the configuration sets no filters either, the paths stay empty; no search is then planned
    // and the answer is an empty list.
    a.paths = (*rc)->FactFilters().Raw().value_or(std::vector<std::string>{});
  }
  // The current time is read once here, so every path and group is counted up to the same moment.
  a.ending = ending.value_or(model::Time::Now());
  auto d = OverOf(over);
  NTA_TRY(d);
  a.over = *d;
  return a;
}

// The window (ending - over, ending), exclusive, within the caller's filter.
HostFilter TopChangedFilter(const HostFilter* caller, const TopChangedArgs& a) {
  HostFilter f;
  model::TimeFilter w;
  // With an ending of 12:00 and a length of 1h, changes after 11:00 and before 12:00 count; those
  // at exactly 11:00 or 12:00 do not.
  w.GreaterThan = a.ending.Add(-a.over);
  w.LessThan = a.ending;
  f.Timestamp = w;
  // The caller's filter goes in whole as an And entry, so a time range of its own still applies
  // and can only narrow the window. A null caller becomes an empty filter.
  f.And = model::HostFilterList{std::make_shared<HostFilter>(caller ? *caller : HostFilter{})};
  return f;
}

Result<Pending<Ref<model::FactChangeList>>> PlanTopChanged(SearchBatch& batch, const HostFilter* caller,
                                                           const TopChangedArgs& a) {
  HostFilter f = TopChangedFilter(caller, a);
  std::vector<Pending<Ref<model::HistogramResponse>>> parts;
  for (const auto& path : a.paths) {
    // The bin size equals the window's length, so the count for the window can be read from the
    // first bin.
    auto p = model::PlanChangeHistogram(batch, &f, a.over, path);
    NTA_TRY(p);
    NTA_TRY(CheckBudget(batch));
    // Kept in step with `a.paths`: the reader takes the name of part i from path i.
    parts.push_back(std::move(*p));
  }
  Pending<Ref<model::FactChangeList>> out;
  // Its reader takes positions in the whole batch.
  out.first = 0;
  // The count covers everything planned so far, earlier groups included, because each part's
  // `first` counts from the start of the batch. If two groups of three paths took one search per
  // path, the second group's parts would start at 3, 4 and 5 and its count would be 6.
  out.count = batch.size();
  // The reader runs after this function has returned, so it owns its parts and copies the paths
  // and the limit instead of referring to `a`.
  out.finish = [parts = std::move(parts), paths = a.paths,
                top = a.top](model::Answers all) -> Result<Ref<model::FactChangeList>> {
    auto list = std::make_shared<model::FactChangeList>();
    for (size_t i = 0; i < parts.size(); ++i) {
      auto h = parts[i].finish(all.subspan(parts[i].first, parts[i].count));
      NTA_TRY(h);
      auto c = std::make_shared<model::FactChange>();
      c->name = paths[i];
      // No bins means no changes were found, so the path is still listed, with a count of 0.
      c->changed = (*h)->bins.empty() ? 0 : (*h)->bins[0]->count;
      list->facts.push_back(std::move(c));
    }
    // Most changed first: the top N are the N most changed.
    std::stable_sort(list->facts.begin(), list->facts.end(),
                     [](const auto& x, const auto& y) { return x->changed > y->changed; });
    // The cut must follow the sort, or it would keep the first paths instead of the most changed.
    // Paths with equal counts keep their given order, so counts 2, 5, 2 with a top of 2 leave the
    // second path and then the first. A limit beyond the list's length changes nothing.
    if (top && *top != -1 && static_cast<size_t>(*top) < list->facts.size()) list->facts.resize(*top);
    return list;
  };
  return out;
}

}  // namespace

Result<Ref<model::FactChangeList>> AnalyticsResolver::TopChangedFacts(const TenantContext& ctx, HostFilterRef filter,
                                                                      std::optional<model::Time> ending,
                                                                      std::optional<model::Duration> over,
                                                                      std::vector<std::string> factPaths,
                                                                      std::optional<int64_t> top) {
  // The window observed is the one the changes are counted over; an `over` that does not
  // parse fails the operation, so it is never observed.
  auto window = OverOf(over);
  return SearchOperation(
      root_, "top-changed-facts", window ? *window : std::chrono::nanoseconds{0}, ctx,
      [&](const Scope& s) -> Result<Ref<model::FactChangeList>> {
        // `factPaths` is moved out of the enclosing method, so this lambda may run only once.
        auto args = TopChangedSetup(ctx, root_, ending, over, std::move(factPaths), top);
        NTA_TRY(args);
        auto index = model::getIndex(s.org, s.region, "Facts");
        NTA_TRY(index);
        SearchBatch batch(*index);
        auto p = PlanTopChanged(batch, filter.get(), *args);
        NTA_TRY(p);
        Plan<Ref<model::FactChangeList>> plan;
        // The whole operation is a single pending entry whose reader covers all paths, so a
        // successful Execute gives exactly one result and `front()` below is valid.
        plan.pending.push_back(std::move(*p));
        auto r = Execute(ctx, *s.es, batch, plan);
        NTA_TRY(r);
        return std::move(r->front());
      });
}

// Observed only when there are groups: without any, it answers an empty list before its
// arguments are even checked, and that answer is not timed.
Result<RefList<model::FactChangeList>> AnalyticsResolver::TopChangedFactsByGroup(
    const TenantContext& ctx, HostFilterRef filter, std::string groupKey, std::optional<model::Time> ending,
    std::optional<model::Duration> over, std::vector<std::string> factPaths, std::optional<int64_t> top) {
  // Taken before the client and the group values are fetched, so that their time is included
  // although the observation is only made at the end.
  const auto start = Resolver::Clock::now();
  auto s = Begin(root_, ctx);
  NTA_TRY(s);
  auto values = GroupValues(ctx, *s, filter.get(), groupKey);
  NTA_TRY(values);
  if (values->empty()) return RefList<model::FactChangeList>{};
  auto args = TopChangedSetup(ctx, root_, ending, over, std::move(factPaths), top);
  NTA_TRY(args);
  // EachGroup is an argument, so it has finished before Observe is called, and `start` supplies
  // the time it took. Errors from the steps above return earlier and are not observed.
  return root_.Observe("top-changed-facts-by-group", start, args->over,
                       EachGroup<Ref<model::FactChangeList>>(
                           ctx, *s, filter.get(), groupKey, *values,
                           [&](SearchBatch& batch, const HostFilter& f) { return PlanTopChanged(batch, &f, *args); }));
}

// ---- time series ----

Result<RefList<model::TimeseriesResponse>> AnalyticsResolver::ValueTimeseries(const TenantContext& ctx,
                                                                              HostFilterRef filter,
                                                                              std::string target,
                                                                              model::IndexType type) {
  // Declared outside the lambda because `f` may point to it and must stay valid while the
  // operation runs.
  HostFilter empty;
  const HostFilter* f = filter ? filter.get() : &empty;
  // This takes the place of StartCheck: a missing filter is treated as an empty one, and GetWindow
  // decides whether its window will do. A failure here comes before any search and is not timed.
  NTA_TRY(model::GetWindow(f));
  return SearchOperation(root_, "value_timeseries", WindowOf(f), ctx, [&](const Scope& s) {
    return model::LoadTimeseriesData(ctx, *s.es, s.org, s.region, f, target, type.String());
  });
}

}  // namespace nta::graphql::graph
