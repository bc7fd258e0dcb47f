#include "graphql/rootfields/costs.h"

#include <algorithm>
#include <chrono>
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

// A fixed cost: one search, and rows for a list that no argument bounds.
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

// Histograms make one search per bin (each extra target of a unique histogram its own);
// the answer lists one response per request.
FieldCost HistogramCost(const std::vector<const model::HistogramRequest*>& requests) {
  FieldCost c{.rows = static_cast<int64_t>(requests.size())};
  for (const auto* r : requests) {
    if (!r) continue;
    int64_t bins = BinsOf(r->Filter.get(), r->BinSize);
    int64_t targets = 1 + static_cast<int64_t>(r->AdditionalTargets.size());
    c.bins = CostAdd(c.bins, bins);
    c.searches = CostAdd(c.searches, CostMul(bins, targets));
  }
  return c;
}

CostFn OneHistogram() {
  return [](const Value& args) {
    model::HistogramRequest r;
    if (auto f = Read(args, "filter", unmarshalOHostFilter)) r.Filter = *f;
    if (auto b = Read(args, "binSize", unmarshalNDuration)) r.BinSize = *b;
    if (auto t = Read(args, "additionalTargets", unmarshalOStringOptList)) r.AdditionalTargets = *t;
    FieldCost c = HistogramCost({&r});
    c.rows = 1;
    return c;
  };
}

// A list of requests under `name`; by group, the groups' values are one more search
// (what the groups multiply is counted as the searches are made).
CostFn ManyHistograms(std::string name, bool grouped) {
  return [name, grouped](const Value& args) {
    auto list = Read(args, name, unmarshalNHistogramRequestList);
    std::vector<const model::HistogramRequest*> requests;
    if (list)
      for (const auto& r : *list) requests.push_back(r.get());
    FieldCost c = HistogramCost(requests);
    if (grouped) c.searches = CostAdd(c.searches, 1);
    return c;
  };
}

CostFn GroupHistogram() {
  return [](const Value& args) {
    auto r = Read(args, "histogram", unmarshalNHistogramRequest);
    FieldCost c = r ? HistogramCost({&*r}) : FieldCost{};
    c.rows = 1;
    c.searches = CostAdd(c.searches, 1);
    return c;
  };
}

// Archived documents: per distinct certname one search for its fact times, and per
// fact set answered one archive read.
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

void BindRootFieldCosts(Bindings& b) {
  b.BindCost("Query", "factPaths", [](const Value& args) { return FieldCost{.rows = Rows(args, "limit", 20)}; });
  b.BindCost("Query", "paths", [](const Value& args) { return FieldCost{.rows = Rows(args, "limit", 20)}; });
  b.BindCost("Query", "activeFacts", Fixed(kUnboundedRows, 1));
  b.BindCost("Query", "activePaths", Fixed(kUnboundedRows, 1));
  b.BindCost("Query", "hostCount", Fixed(1, 1));
  b.BindCost("Query", "hosts", HostPage(100));
  b.BindCost("Query", "lostHosts", HostPage(100));
  b.BindCost("Query", "lostHostCount", Fixed(1, 1));
  b.BindCost("Query", "hostCountAgainstThreshold", Fixed(1, 1));
  b.BindCost("Query", "hostsAgainstThreshold", HostPage(500));
  b.BindCost("Query", "unpatchedHosts", HostPage(500));
  b.BindCost("Query", "unpatchedHostCount", Fixed(1, 1));
  b.BindCost("Query", "changeHistogram", OneHistogram());
  b.BindCost("Query", "changeHistograms", ManyHistograms("requests", false));
  b.BindCost("Query", "changeHistogramByGroup", GroupHistogram());
  b.BindCost("Query", "changeHistogramsByGroup", ManyHistograms("histograms", true));
  b.BindCost("Query", "gantt", Fixed(1, 1));
  b.BindCost("Query", "histogram", OneHistogram());
  b.BindCost("Query", "histograms", ManyHistograms("requests", false));
  b.BindCost("Query", "histogramByGroup", GroupHistogram());
  b.BindCost("Query", "histogramsByGroup", ManyHistograms("histograms", true));
  b.BindCost("Query", "uniqueHistogram", OneHistogram());
  b.BindCost("Query", "uniqueHistograms", ManyHistograms("requests", false));
  b.BindCost("Query", "valueHistogram", OneHistogram());
  b.BindCost("Query", "valueHistograms", ManyHistograms("requests", false));
  b.BindCost("Query", "valueHistogramByGroup", GroupHistogram());
  b.BindCost("Query", "valueHistogramsByGroup", ManyHistograms("histograms", true));
  b.BindCost("Query", "topChangedFacts", [](const Value& args) {
    auto paths = Read(args, "factPaths", unmarshalOStringList);
    return FieldCost{.rows = 1, .searches = 1 + (paths ? static_cast<int64_t>(paths->size()) : 0)};
  });
  b.BindCost("Query", "topChangedFactsByGroup", [](const Value& args) {
    auto paths = Read(args, "factPaths", unmarshalOStringList);
    return FieldCost{.rows = 1, .searches = 2 + (paths ? static_cast<int64_t>(paths->size()) : 0)};
  });
  b.BindCost("Query", "uniqueAttributeValues", [](const Value& args) {
    auto paths = Read(args, "factPaths", unmarshalOStringList);
    int64_t n = paths ? static_cast<int64_t>(paths->size()) : 0;
    return FieldCost{.rows = n, .searches = n};
  });
  b.BindCost("Query", "valueTimeseries", Fixed(1, 1));
  b.BindCost("Query", "fetchArchivedFacts", Archive());
  b.BindCost("Query", "fetchArchivedReports", Archive());
  b.BindCost("Query", "events", Fixed(100, 1));
  b.BindCost("Query", "hostAutogroups", Fixed(1, 1));
}

}  // namespace nta::graphql::rootfields
