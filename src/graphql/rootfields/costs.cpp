#include "graphql/rootfields/costs.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/model/histogram.h"
#include "graphql/rootfields/decode.h"
#include "platform/graphql/arguments.h"
#include "utils/duration.h"

namespace nta::graphql::rootfields {

namespace {

// An argument read with its decoder; absent or refused: none.
template <typename T>
std::optional<T> Read(const Value& args, std::string_view name, Decoded<T> (*decode)(const ValueReader&)) {
  static const Path kNoPath;
  ArgumentReader reader(args, kNoPath);
  ValueReader r = reader.Arg(name);
  if (r.Absent()) return std::nullopt;
  auto d = decode(r);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// The rows a limit allows: its default when absent, every row when negative (-1 pages to
// the end).
int64_t Rows(const Value& args, std::string_view name, int64_t fallback) {
  auto limit = Read(args, name, unmarshalOInt);
  int64_t n = limit && *limit ? **limit : fallback;
  return n < 0 ? kUnboundedRows : n;
}

// A cost that no argument changes: the rows its answer may hold and the searches it sends.
CostFn Fixed(int64_t rows, int64_t searches) {
  return [rows, searches](const Value&) { return FieldCost{.rows = rows, .searches = searches}; };
}

// A host list: a page of `limit` rows, one search (the pages past the first come back
// with the rows they bring), and the attribute search of each host it may list, unless
// its filter's path filter stores "None" or "Archive" (no attributes are loaded). A limit
// of -1 lists a fleet of a size no argument tells: its attribute searches are counted by
// the meter as they are made.
CostFn HostPage(int64_t fallback) {
  return [fallback](const Value& args) {
    FieldCost c{.rows = Rows(args, "limit", fallback), .searches = 1};
    auto limit = Read(args, "limit", unmarshalOInt);
    if (limit && *limit && **limit < 0) return c;
    std::string storage = "Index";
    if (auto f = Read(args, "filter", unmarshalOHostFilter); f && *f && (*f)->PathFilter && (*f)->PathFilter->Type)
      storage = (*f)->PathFilter->Type->String();
    if (storage == "Index") c.searches = CostAdd(c.searches, c.rows);
    return c;
  };
}

// The bins of one histogram over its filter's window; 0 when the request is refused
// anyway (no window, a bad bin size, too many bins).
int64_t BinsOf(const model::HostFilter* filter, const std::string& bin_size) {
  auto size = utils::ParseDuration(bin_size);
  if (!size) return 0;
  auto layout = model::MakeBins(filter, *size);
  return layout ? layout->n : 0;
}

// Whether a histogram request sends one search per bin. A count, change or unique
// histogram runs one scripted-metric search per bin (the change histogram's a time-series
// search, the unique histogram's with all its targets in one script); a value histogram
// of Avg, Max, Min, Sum or Values runs one search for all its bins, while Count and
// Change are the count and change histograms under another name.
using PerBinFn = bool (*)(const model::HistogramRequest&);
bool PerBin(const model::HistogramRequest&) { return true; }
bool PerBinByFunction(const model::HistogramRequest& r) {
  // A request of a value histogram list without a function type runs Count.
  return !r.FunctionType || r.FunctionType->String() == "Count" || r.FunctionType->String() == "Change";
}

// The answer lists one response per request; each request builds its bins and sends
// its searches (none when the request is refused before its search: no window, a bad
// bin size, too many bins).
FieldCost HistogramCost(const std::vector<const model::HistogramRequest*>& requests, PerBinFn per_bin) {
  FieldCost c{.rows = static_cast<int64_t>(requests.size())};
  for (const auto* r : requests) {
    if (!r) continue;
    int64_t bins = BinsOf(r->Filter.get(), r->BinSize);
    c.bins = CostAdd(c.bins, bins);
    c.searches = CostAdd(c.searches, per_bin(*r) ? bins : std::min<int64_t>(bins, 1));
  }
  return c;
}

// By group: one search for the group key's values (at most 100), then the count or
// change histogram's per-bin searches for every group. Counted for one group, the least
// a request that has any group sends; what more groups multiply is counted as the
// searches are made.
FieldCost Grouped(const std::vector<const model::HistogramRequest*>& requests) {
  FieldCost c = HistogramCost(requests, PerBin);
  for (const auto* r : requests)
    if (r) c.searches = CostAdd(c.searches, 1);
  return c;
}

// A single histogram field: its own arguments make the one request.
CostFn OneHistogram(PerBinFn per_bin = PerBin) {
  return [per_bin](const Value& args) {
    model::HistogramRequest r;
    if (auto f = Read(args, "filter", unmarshalOHostFilter)) r.Filter = *f;
    if (auto b = Read(args, "binSize", unmarshalNDuration)) r.BinSize = *b;
    // Required by the schema where it counts; absent only where the field is refused anyway.
    if (auto fn = Read(args, "functionType", unmarshalNFunctionType)) r.FunctionType = *fn;
    FieldCost c = HistogramCost({&r}, per_bin);
    c.rows = 1;
    return c;
  };
}

CostFn GroupHistogram() {
  return [](const Value& args) {
    auto r = Read(args, "histogram", unmarshalNHistogramRequest);
    FieldCost c = r ? Grouped({&*r}) : FieldCost{};
    c.rows = 1;
    return c;
  };
}

// A list of requests under `name`, each costing what `cost` says of the list.
using ListCostFn = std::function<FieldCost(const std::vector<const model::HistogramRequest*>&)>;
CostFn HistogramList(std::string name, ListCostFn cost) {
  return [name, cost](const Value& args) {
    auto list = Read(args, name, unmarshalNHistogramRequestList);
    std::vector<const model::HistogramRequest*> requests;
    if (list)
      for (const auto& r : *list) requests.push_back(r.get());
    return cost(requests);
  };
}
CostFn ManyHistograms(PerBinFn per_bin) {
  return HistogramList("requests", [per_bin](const auto& requests) { return HistogramCost(requests, per_bin); });
}
CostFn GroupHistograms() { return HistogramList("histograms", Grouped); }

// The paths a top-changed field counts changes of: the ones given, else the region's
// tracked fact paths, which only the region's configuration knows (counted as one here;
// the searches are counted as they are made).
int64_t ChangedPaths(const Value& args) {
  auto paths = Read(args, "factPaths", unmarshalOStringList);
  return paths && !paths->empty() ? static_cast<int64_t>(paths->size()) : 1;
}

// Archived documents: one search per distinct certname for its fact times (one
// multi-search), and one archive read per fact set answered: `count` sets per name at
// most, an upper bound where a host has fewer. A set whose archived copy cannot be read
// costs one more search for its indexed copy, counted as it is made.
CostFn Archive() {
  return [](const Value& args) {
    auto names = Read(args, "certnames", unmarshalNStringList);
    int64_t distinct = names ? static_cast<int64_t>(std::set<std::string>(names->begin(), names->end()).size()) : 0;
    auto count = Read(args, "count", unmarshalOInt);
    // The search answers at most its window of fact sets per name, whatever the count.
    int64_t per = count && *count ? std::clamp<int64_t>(**count, 0, kSearchWindow) : 1;
    int64_t rows = CostMul(distinct, per);
    return FieldCost{.rows = rows, .searches = distinct, .reads = rows};
  };
}

}  // namespace

// Each rule says what its field sends. Fields without a rule (lostHostAcknowledgements,
// read from the tenancy store) cost one node and send no search.
void BindRootFieldCosts(Bindings& b) {
  // A page of the seen paths, read from Redis: `limit` rows (20 by default), no search.
  b.BindCost("Query", "factPaths", [](const Value& args) { return FieldCost{.rows = Rows(args, "limit", 20)}; });
  b.BindCost("Query", "paths", [](const Value& args) { return FieldCost{.rows = Rows(args, "limit", 20)}; });
  // The region's tracked paths with their types from the index's mapping: one mapping
  // request (not a search); a row per tracked path, which no argument bounds.
  b.BindCost("Query", "activeFacts", Fixed(kUnboundedRows, 0));
  b.BindCost("Query", "activePaths", Fixed(kUnboundedRows, 0));
  // Counts page through the hosts 10,000 at a time: one search per page (at least one,
  // more for a larger fleet, counted as they are made); against a threshold two per page
  // (the hosts, and those that met the threshold).
  b.BindCost("Query", "hostCount", Fixed(1, 1));
  b.BindCost("Query", "hosts", HostPage(100));
  b.BindCost("Query", "lostHosts", HostPage(100));
  b.BindCost("Query", "lostHostCount", Fixed(1, 1));
  b.BindCost("Query", "hostCountAgainstThreshold", Fixed(1, 2));
  b.BindCost("Query", "hostsAgainstThreshold", HostPage(500));
  b.BindCost("Query", "unpatchedHosts", HostPage(500));
  b.BindCost("Query", "unpatchedHostCount", Fixed(1, 2));
  // Count, change and unique histograms: one search per bin, bins of their window.
  b.BindCost("Query", "changeHistogram", OneHistogram());
  b.BindCost("Query", "changeHistograms", ManyHistograms(PerBin));
  b.BindCost("Query", "changeHistogramByGroup", GroupHistogram());
  b.BindCost("Query", "changeHistogramsByGroup", GroupHistograms());
  // The first and last time of each value: one search, whatever the window.
  b.BindCost("Query", "gantt", Fixed(1, 1));
  b.BindCost("Query", "histogram", OneHistogram());
  b.BindCost("Query", "histograms", ManyHistograms(PerBin));
  b.BindCost("Query", "histogramByGroup", GroupHistogram());
  b.BindCost("Query", "histogramsByGroup", GroupHistograms());
  b.BindCost("Query", "uniqueHistogram", OneHistogram());
  b.BindCost("Query", "uniqueHistograms", ManyHistograms(PerBin));
  // Value histograms: one search for all their bins (Count and Change: one per bin).
  b.BindCost("Query", "valueHistogram", OneHistogram(PerBinByFunction));
  b.BindCost("Query", "valueHistograms", ManyHistograms(PerBinByFunction));
  // Not implemented: answered with an error before any search.
  b.BindCost("Query", "valueHistogramByGroup", Fixed(1, 0));
  b.BindCost("Query", "valueHistogramsByGroup", Fixed(1, 0));
  // One single-bin change histogram per path: one search each.
  b.BindCost("Query", "topChangedFacts", [](const Value& args) {
    int64_t paths = ChangedPaths(args);
    return FieldCost{.rows = 1, .searches = paths, .bins = paths};
  });
  // The group key's values (one search), then every path's search for each group:
  // counted for one group.
  b.BindCost("Query", "topChangedFactsByGroup", [](const Value& args) {
    int64_t paths = ChangedPaths(args);
    return FieldCost{.rows = 1, .searches = CostAdd(paths, 1), .bins = paths};
  });
  // One terms search per path, one list per path.
  b.BindCost("Query", "uniqueAttributeValues", [](const Value& args) {
    auto paths = Read(args, "factPaths", unmarshalOStringList);
    int64_t n = paths ? static_cast<int64_t>(paths->size()) : 0;
    return FieldCost{.rows = n, .searches = n};
  });
  // One search; a series per host, which the answer's cap bounds.
  b.BindCost("Query", "valueTimeseries", Fixed(1, 1));
  b.BindCost("Query", "fetchArchivedFacts", Archive());
  b.BindCost("Query", "fetchArchivedReports", Archive());
  // One search of at most 100 events.
  b.BindCost("Query", "events", Fixed(100, 1));
  // The autogrouping job's last result, read from the key-value store: no search.
  b.BindCost("Query", "hostAutogroups", Fixed(1, 0));
}

}  // namespace nta::graphql::rootfields
