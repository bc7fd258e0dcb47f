#include "graphql/model/histogram.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "error_utils/error_utils.h"
#include "graphql/model/answer_text.h"
#include "graphql/model/filter.h"
#include "graphql/model/scripts.h"
#include "platform/log/log.h"

namespace nta::graphql::model {

using error_utils::ErrIndexType;
using error_utils::ErrInvalidDataFormat;

namespace {

json::Value Script(std::string_view source, json::Value params) {
  return json::Value{{"source", std::string(source)}, {"params", std::move(params)}};
}
json::Value Script(std::string_view source) { return json::Value(std::string(source)); }

std::string Prefixed(const std::string& fact) { return "values." + fact; }

Error Invalid() { return ErrInvalidDataFormat; }

constexpr int64_t kMaxEpochMillis = 9'000'000'000'000;

// Bin i's entry of the bins' certname lists.
std::vector<std::optional<std::string>> ToCertnames(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

std::optional<int64_t> AsCount(const json::Value& v) { return IntegralNumber(v); }

}  // namespace

// ---- bins ----

namespace {
// start + k * size in 128 bits: a window may span millennia, more than a Duration holds.
Time BinEdge(const Time& start, std::chrono::nanoseconds size, int64_t k) {
  const __int128 total = static_cast<__int128>(size.count()) * k;
  const auto secs = static_cast<int64_t>(total / 1'000'000'000);
  const auto nanos = static_cast<int64_t>(total % 1'000'000'000);
  return Time::FromUnix(start.Unix() + secs, start.Nanosecond() + nanos).WithOffset(start.OffsetSeconds());
}
}  // namespace

Time BinLayout::BinStart(int64_t i) const { return BinEdge(start, size, i); }
Time BinLayout::BinStop(int64_t i) const { return BinEdge(start, size, i + 1); }

Result<BinLayout> MakeBins(const HostFilter* filter, std::chrono::nanoseconds size) {
  auto window = GetWindow(filter);
  NTA_TRY(window);
  auto [start, end] = *window;
  if (size.count() <= 0) return Fail(fmt::format("bin size must be positive: {}", size.count()));
  if (end <= start) return Fail("the window's end must be after its start");
  // In double from seconds and nanoseconds: a window wider than a Duration holds (from
  // year 1) still counts its bins.
  double span = static_cast<double>(end.Unix() - start.Unix()) * 1e9 +
                static_cast<double>(end.Nanosecond() - start.Nanosecond());
  double n = std::ceil(span / static_cast<double>(size.count()));
  if (n > static_cast<double>(kMaxBins))
    return Fail(fmt::format("too many bins: {} (at most {})", static_cast<int64_t>(n), kMaxBins));
  return BinLayout{start, end, size, static_cast<int64_t>(n)};
}

void initBinVals(std::vector<std::shared_ptr<HistogramBin>>& bins, const BinLayout& layout) {
  bins.clear();
  bins.reserve(layout.n);
  for (int64_t i = 0; i < layout.n; ++i) {
    auto b = std::make_shared<HistogramBin>();
    b->start = layout.BinStart(i);
    b->stop = layout.BinStop(i);
    bins.push_back(std::move(b));
  }
}

void initValueBinVals(std::vector<std::shared_ptr<ValueHistogramBin>>& bins, const BinLayout& layout) {
  bins.clear();
  bins.reserve(layout.n);
  for (int64_t i = 0; i < layout.n; ++i) {
    auto b = std::make_shared<ValueHistogramBin>();
    b->start = layout.BinStart(i);
    b->stop = layout.BinStop(i);
    bins.push_back(std::move(b));
  }
}

HostFilter BinFilter(const HostFilter* filter, const Time& start, const Time& stop) {
  HostFilter out = filter ? *filter : HostFilter{};
  auto bin = std::make_shared<HostFilter>();
  TimeFilter range;
  range.GreaterThanOrEqualTo = start;
  range.LessThan = stop;
  bin->Timestamp = range;
  HostFilterList list = out.And.value_or(HostFilterList{});
  list.push_back(std::move(bin));
  out.And = std::move(list);
  return out;
}

// ---- names and order ----

Result<std::string> encode(const json::Value& v) {
  try {
    return json::Encode(v);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<std::string> getKeyAsString(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && v.size() == 1) return getKeyAsString(v[0]);
  return encode(v);
}

std::vector<std::string> keys(const json::Value& map) {
  std::vector<std::string> out;
  if (!map.is_object()) return out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

namespace {

// A decimal integer: optional sign, then digits only.
bool IsInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric comparison of two decimal integers of any length.
int CompareIntegers(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    if (s == "0") neg = false;
    return std::pair{neg, s};
  };
  auto [na, da] = split(a);
  auto [nb, db] = split(b);
  if (na != nb) return na ? -1 : 1;
  int mag = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : da.compare(db) < 0 ? -1 : da == db ? 0 : 1;
  return na ? -mag : mag;
}

}  // namespace

bool HistogramNameLess(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  auto rank = [](const std::optional<std::string>& s) { return !s ? 2 : IsInteger(*s) ? 0 : 1; };
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  if (ra == 2) return false;
  if (ra == 0) return CompareIntegers(*a, *b) < 0;
  return *a < *b;
}

bool HistogramResponseList::Less(size_t i, size_t j) const {
  const auto& a = (*items)[i];
  const auto& b = (*items)[j];
  return HistogramNameLess(a ? a->name : std::nullopt, b ? b->name : std::nullopt);
}

void SortHistograms(std::vector<std::shared_ptr<HistogramResponse>>& list) {
  HistogramResponseList adapter{&list};
  Sort(adapter);
}

Result<Time> ParseTimeKey(std::string_view text) {
  std::string s(text);
  auto t = s.find('T');
  if (t != std::string::npos && s.size() >= t + 6) {
    // "HH:MM" directly followed by the zone: the seconds were dropped.
    size_t after = t + 6;
    if (after == s.size() || s[after] == 'Z' || s[after] == 'z' || s[after] == '+' || s[after] == '-')
      s.insert(after, ":00");
  }
  return Time::Parse(s);
}

// ---- the search exchange ----

json::Value ScriptedMetricBody(const HostFilter* filter, const json::Value& init, const json::Value& map,
                               const json::Value& reduce, const json::Value& combine) {
  return ScriptedMetricQueryBody(ToElasticSearchQuery(filter), init, map, reduce, combine);
}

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

namespace {
// aggregations.result.value of an answer, if it has one.
template <typename J>
J* FindAggregationValue(J& answer) {
  if (!answer.is_object()) return nullptr;
  auto aggs = answer.find("aggregations");
  if (aggs == answer.end() || !aggs->is_object()) return nullptr;
  auto result = aggs->find("result");
  if (result == aggs->end() || !result->is_object()) return nullptr;
  auto value = result->find("value");
  if (value == result->end()) return nullptr;
  return &*value;
}

// The same value moved out of an answer that is not kept.
json::Value TakeAggregationValue(json::Value& answer) {
  json::Value* value = FindAggregationValue(answer);
  return value ? std::move(*value) : json::Value(nullptr);
}
}  // namespace

json::Value AggregationValue(const json::Value& answer) {
  const json::Value* value = FindAggregationValue(answer);
  return value ? *value : json::Value(nullptr);
}

size_t SearchBatch::Add(const json::Value& body) { return AddEncoded(json::Encode(body)); }

size_t SearchBatch::AddEncoded(std::string body) {
  bodies_.push_back(std::move(body));
  return bodies_.size() - 1;
}

Result<std::reference_wrapper<const json::Value>> AggregationAnswer::Tree() const {
  if (!tree_) {
    // None is no value. A text the fixed-shape reader took but the parser refuses fails
    // as the general reading of the whole answer would.
    tree_ = text_.empty() ? Result<json::Value>(json::Value(nullptr)) : json::Parse(text_);
  }
  if (!*tree_) return std::unexpected(tree_->error());
  return std::cref(**tree_);
}

Result<std::vector<Result<AggregationAnswer>>> SearchBatch::Run(const Context& ctx,
                                                                const clients::elasticsearch::Client& client) {
  std::vector<Result<AggregationAnswer>> out;
  out.reserve(bodies_.size());
  if (bodies_.size() == 1) {
    auto resp = client.SearchEncoded(ctx, index_, bodies_[0]);
    NTA_TRY(resp);
    if (resp->status != 200) {
      out.push_back(std::unexpected(SearchFailure(resp->status, resp->body)));
      return out;
    }
    auto body = std::make_shared<const std::string>(std::move(resp->body));
    Cursor c(*body);
    std::string_view value;
    if (ReadAggregationValueText(c, false, value) && c.AtEnd()) {
      out.emplace_back(AggregationAnswer(body, value));
      return out;
    }
    auto parsed = json::Parse(*body);
    NTA_TRY(parsed);
    out.emplace_back(AggregationAnswer(TakeAggregationValue(*parsed)));
    return out;
  }
  std::vector<std::string_view> values;
  NTA_TRY(client.MultiSearch(
      ctx, index_,
      {.count = bodies_.size(),
       .write = [&](std::string& o, size_t i) { o += bodies_[i]; },
       .read_text = [&](const std::shared_ptr<const std::string>& answer, size_t, size_t n) {
         if (!ReadMultiSearchValueTexts(*answer, n, values)) return false;
         for (auto v : values) out.emplace_back(AggregationAnswer(answer, v));
         return true;
       },
       .read = [&](size_t, int status, json::Value item) -> Status {
         if (status != 200) {
           out.push_back(std::unexpected(SearchFailure(status, json::Encode(item))));
         } else {
           out.emplace_back(AggregationAnswer(TakeAggregationValue(item)));
         }
         return {};
       }}));
  return out;
}

Result<json::Value> runScriptedMetric(const clients::elasticsearch::Client& client, const Context& ctx,
                                      std::string& buffer, std::string_view index, const HostFilter* filter,
                                      const json::Value& init, const json::Value& map, const json::Value& reduce,
                                      const json::Value& combine) {
  buffer.clear();
  json::Value body = ScriptedMetricBody(filter, init, map, reduce, combine);
  json::EncodeTo(buffer, body);
  auto resp = client.Search(ctx, index, body);
  NTA_TRY(resp);
  if (resp->status != 200) return std::unexpected(SearchFailure(resp->status, resp->body));
  auto parsed = json::Parse(resp->body);
  NTA_TRY(parsed);
  return AggregationValue(*parsed);
}

// ---- count histogram ----

namespace {

struct BinMatcher {
  std::string key;
  std::vector<std::shared_ptr<HistogramBin>> value;
  // Per bin, its certnames list.
  std::vector<std::vector<std::optional<std::string>>> seen;
};

BinMatcher& FindOrAdd(std::vector<BinMatcher>& matchers, std::string_view key, const BinLayout& layout) {
  for (auto& m : matchers)
    if (m.key == key) return m;
  BinMatcher m;
  m.key = std::string(key);
  initBinVals(m.value, layout);
  m.seen.resize(layout.n);
  matchers.push_back(std::move(m));
  return matchers.back();
}

std::vector<std::shared_ptr<HistogramResponse>> MatcherResponses(std::vector<BinMatcher>& matchers) {
  std::vector<std::shared_ptr<HistogramResponse>> out;
  out.reserve(matchers.size());
  for (auto& m : matchers) {
    auto r = std::make_shared<HistogramResponse>();
    // A text is its own name (getKeyAsString).
    r->name = std::move(m.key);
    for (size_t i = 0; i < m.value.size(); ++i) m.value[i]->certnames = std::move(m.seen[i]);
    r->bins = std::move(m.value);
    out.push_back(std::move(r));
  }
  return out;
}

// A text no query of a caller's filter holds, put where a bin's own range goes.
constexpr std::string_view kBinMarker = "\x01the bin's range\x01";

// Adds one search per bin, each over the caller's filter narrowed to its bin (BinFilter),
// and points the pending work at them. `body` makes a whole body around a query. All but
// the bin's range is the same for every bin, so the body is built and encoded once around
// a marker and each bin writes only its range in between: the same text, byte for byte.
template <typename T, typename Body>
void AddPerBin(SearchBatch& batch, Pending<T>& p, const HostFilter* filter, const BinLayout& layout, Body body) {
  p.first = batch.size();
  p.count = layout.n;
  const std::string text = json::Encode(body(ToElasticSearchQuery(filter, json::Value(std::string(kBinMarker)))));
  const std::string marker = json::Quote(kBinMarker);
  const size_t at = text.find(marker);
  if (at == std::string::npos || text.find(marker, at + 1) != std::string::npos) {
    // A text of the filter holds the marker: each body is built whole.
    for (int64_t i = 0; i < layout.n; ++i) {
      HostFilter bin = BinFilter(filter, layout.BinStart(i), layout.BinStop(i));
      batch.Add(body(ToElasticSearchQuery(&bin)));
    }
    return;
  }
  const std::string_view head(text.data(), at);
  const std::string_view tail = std::string_view(text).substr(at + marker.size());
  HostFilter range;
  range.Timestamp.emplace();
  for (int64_t i = 0; i < layout.n; ++i) {
    range.Timestamp->GreaterThanOrEqualTo = layout.BinStart(i);
    range.Timestamp->LessThan = layout.BinStop(i);
    std::string one;
    one.reserve(text.size() + 160);
    one.append(head);
    json::EncodeTo(one, ToElasticSearchQuery(&range));
    one.append(tail);
    batch.AddEncoded(std::move(one));
  }
}

}  // namespace

namespace {

// One key of a count-script answer: its count and the certnames of its list.
struct CountEntry {
  std::string_view key;
  int64_t count = 0;
  std::vector<std::optional<std::string>> names;
};

// The entries of {"values": {key: count}, "seen": {key: [certname...]}} in key order, from
// the value's text. False for anything the general reading below must judge: a count that
// is not an integer, a list that is not of texts, a key given twice, a missing map.
bool ReadCountText(std::string_view text, std::vector<CountEntry>& out) {
  struct Seen {
    std::string_view key;
    size_t first = 0, n = 0;
    bool operator<(const Seen& o) const { return key < o.key; }
  };
  std::vector<std::pair<std::string_view, int64_t>> counts;
  std::vector<Seen> seen;
  std::vector<std::string_view> names;
  bool has_values = false, has_seen = false;
  Cursor c(text);
  bool ok = c.Object([&](std::string_view member) {
    if (member == "values") {
      if (has_values) return false;
      has_values = true;
      return c.Object([&](std::string_view key) {
        int64_t n = 0;
        if (!c.Integer(n)) return false;
        counts.emplace_back(key, n);
        return true;
      });
    }
    if (member == "seen") {
      if (has_seen) return false;
      has_seen = true;
      return c.Object([&](std::string_view key) {
        Seen s{key, names.size()};
        bool list = c.Array([&] {
          std::string_view name;
          if (!c.String(name)) return false;
          names.push_back(name);
          return true;
        });
        s.n = names.size() - s.first;
        seen.push_back(s);
        return list;
      });
    }
    return c.Skip();
  });
  if (!ok || !c.AtEnd() || !has_values || !has_seen) return false;
  // A map's members come out in byte order of their keys, as the tree holds them.
  std::sort(counts.begin(), counts.end());
  std::sort(seen.begin(), seen.end());
  for (size_t i = 1; i < counts.size(); ++i)
    if (counts[i].first == counts[i - 1].first) return false;
  for (size_t i = 1; i < seen.size(); ++i)
    if (seen[i].key == seen[i - 1].key) return false;
  out.clear();
  out.reserve(counts.size());
  for (const auto& [key, n] : counts) {
    CountEntry e{key, n, {}};
    auto s = std::lower_bound(seen.begin(), seen.end(), Seen{key});
    if (s != seen.end() && s->key == key) {
      e.names.reserve(s->n);
      for (size_t i = 0; i < s->n; ++i) e.names.emplace_back(names[s->first + i]);
    }
    out.push_back(std::move(e));
  }
  return true;
}

// The same from the value's tree (the keys are views into it), with the log lines of a
// list of another kind.
Status ReadCountTree(const json::Value& v, std::vector<CountEntry>& out) {
  out.clear();
  if (!v.is_object() || !v.contains("values") || !v["values"].is_object() || !v.contains("seen") ||
      !v["seen"].is_object())
    return Fail(Invalid());
  const json::Value& seen = v["seen"];
  for (auto it = seen.begin(); it != seen.end(); ++it) {
    if (!it->is_array()) {
      LOG_INFO("Found invalid seen format - check histrogram script: {} vs []interface{{}}", it->type_name());
      continue;
    }
    for (const auto& e : *it) {
      if (!e.is_string())
        LOG_INFO("Found invalid seen format - check histrogram script: {} vs string", e.type_name());
    }
  }
  const json::Value& values = v["values"];
  for (auto it = values.begin(); it != values.end(); ++it) {
    auto count = AsCount(*it);
    if (!count) return Fail(Invalid());
    CountEntry e{it.key(), *count, {}};
    // The key's certnames: the texts of its list (a list of another kind holds none).
    auto found = seen.find(it.key());
    if (found != seen.end() && found->is_array()) {
      e.names.reserve(found->size());
      for (const auto& n : *found)
        if (n.is_string()) e.names.emplace_back(n.get_ref<const std::string&>());
    }
    out.push_back(std::move(e));
  }
  return {};
}

}  // namespace

Result<Pending<std::vector<std::shared_ptr<HistogramResponse>>>> PlanCountHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact) {
  auto layout = MakeBins(filter, binSize);
  NTA_TRY(layout);
  json::Value map = Script(scripts::kCountMap, {{"fact", Prefixed(fact)}});
  const json::Value init = Script(scripts::kCountInit), reduce = Script(scripts::kCountReduce),
                    combine = Script(scripts::kCountCombine);
  Pending<std::vector<std::shared_ptr<HistogramResponse>>> p;
  AddPerBin(batch, p, filter, *layout,
            [&](json::Value query) { return ScriptedMetricQueryBody(std::move(query), init, map, reduce, combine); });
  p.finish = [layout = *layout](Answers answers) -> Result<std::vector<std::shared_ptr<HistogramResponse>>> {
    std::vector<BinMatcher> matchers;
    std::vector<CountEntry> entries;
    for (int64_t bin = 0; bin < layout.n; ++bin) {
      const auto& answer = answers[bin];
      NTA_TRY(answer);
      auto text = answer->Text();
      if (!text || !ReadCountText(*text, entries)) {
        NTA_ASSIGN_OR_RETURN(const json::Value& tree, answer->Tree());
        NTA_TRY(ReadCountTree(tree, entries));
      }
      for (auto& e : entries) {
        BinMatcher& m = FindOrAdd(matchers, e.key, layout);
        m.value[bin]->count += e.count;
        m.seen[bin] = std::move(e.names);
      }
    }
    return MatcherResponses(matchers);
  };
  return p;
}

// ---- unique histogram ----

Result<Pending<std::vector<std::shared_ptr<HistogramResponse>>>> PlanUniqueHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize,
    const std::vector<std::string>& facts) {
  auto layout = MakeBins(filter, binSize);
  NTA_TRY(layout);
  json::Value list = json::Value::array();
  for (const auto& f : facts) list.push_back(Prefixed(f));
  json::Value map = Script(scripts::kUniqueMap, {{"facts", list}});
  const json::Value init = Script(scripts::kUniqueInit), reduce = Script(scripts::kUniqueReduce),
                    combine = Script(scripts::kUniqueCombine);
  Pending<std::vector<std::shared_ptr<HistogramResponse>>> p;
  AddPerBin(batch, p, filter, *layout,
            [&](json::Value query) { return ScriptedMetricQueryBody(std::move(query), init, map, reduce, combine); });
  p.finish = [layout = *layout](Answers answers) -> Result<std::vector<std::shared_ptr<HistogramResponse>>> {
    std::vector<BinMatcher> matchers;
    for (int64_t bin = 0; bin < layout.n; ++bin) {
      const auto& answer = answers[bin];
      NTA_TRY(answer);
      NTA_ASSIGN_OR_RETURN(const json::Value& v, answer->Tree());
      if (!v.is_object() || !v.contains("certnames") || !v["certnames"].is_object()) return Fail(Invalid());
      const json::Value& names = v["certnames"];
      std::map<std::string, std::vector<std::string>> groups;
      auto text_of = [](const json::Value& t) { return t.is_string() ? t.get<std::string>() : json::Encode(t); };
      for (auto it = names.begin(); it != names.end(); ++it) groups[text_of(*it)].push_back(it.key());
      for (auto it = names.begin(); it != names.end(); ++it) {
        std::string text = text_of(*it);
        BinMatcher& m = FindOrAdd(matchers, text, layout);
        m.value[bin]->count += 1;
        m.seen[bin] = ToCertnames(groups[text]);
      }
    }
    return MatcherResponses(matchers);
  };
  return p;
}

// ---- time series ----

namespace {
json::Value SeriesBody(json::Value query, const std::string& fact) {
  return ScriptedMetricQueryBody(std::move(query), Script(scripts::kSeriesInit),
                            Script(scripts::kSeriesMap, {{"fact", Prefixed(fact)}}), Script(scripts::kSeriesReduce),
                            Script(scripts::kSeriesCombine));
}
}  // namespace

json::Value TimeseriesBody(const HostFilter* filter, const std::string& fact) {
  return SeriesBody(ToElasticSearchQuery(filter), fact);
}

Result<std::vector<std::shared_ptr<TimeseriesResponse>>> ReadTimeseries(const json::Value& value) {
  if (!value.is_object()) return Fail(Invalid());
  std::vector<std::shared_ptr<TimeseriesResponse>> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_object()) return Fail(Invalid());
    auto r = std::make_shared<TimeseriesResponse>();
    r->name = it.key();
    for (auto p = it->begin(); p != it->end(); ++p) {
      auto t = ParseTimeKey(p.key());
      if (!t) return Fail(Error(fmt::format("{}: {}", ErrInvalidDataFormat.Text(), t.error().Text()),
                                ErrInvalidDataFormat));
      r->values.push_back(std::make_shared<TimeseriesPoint>(TimeseriesPoint{*t, *p}));
    }
    std::sort(r->values.begin(), r->values.end(), [](const auto& a, const auto& b) { return a->time < b->time; });
    out.push_back(std::move(r));
  }
  return out;
}

Pending<std::vector<std::shared_ptr<TimeseriesResponse>>> PlanTimeseries(SearchBatch& batch, const HostFilter* filter,
                                                                         const std::string& fact) {
  Pending<std::vector<std::shared_ptr<TimeseriesResponse>>> p;
  p.first = batch.Add(TimeseriesBody(filter, fact));
  p.count = 1;
  p.finish = [](Answers answers) -> Result<std::vector<std::shared_ptr<TimeseriesResponse>>> {
    if (!answers[0]) return std::unexpected(answers[0].error());
    NTA_ASSIGN_OR_RETURN(const json::Value& tree, answers[0]->Tree());
    return ReadTimeseries(tree);
  };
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
  p.finish = [layout = *layout, fact](Answers answers) -> Result<std::shared_ptr<HistogramResponse>> {
    auto r = std::make_shared<HistogramResponse>();
    r->name = fact;
    initBinVals(r->bins, layout);
    std::map<std::string, json::Value> last;
    for (int64_t bin = 0; bin < layout.n; ++bin) {
      if (!answers[bin]) return std::unexpected(answers[bin].error());
      NTA_ASSIGN_OR_RETURN(const json::Value& tree, answers[bin]->Tree());
      auto series = ReadTimeseries(tree);
      NTA_TRY(series);
      std::set<std::string> changed;
      for (const auto& s : *series) {
        for (const auto& point : s->values) {
          auto it = last.find(s->name);
          if (it != last.end() && it->second != point->value) {
            changed.insert(s->name);
            r->bins[bin]->count += 1;
          }
          last[s->name] = point->value;
        }
      }
      r->bins[bin]->certnames = std::vector<std::optional<std::string>>(changed.begin(), changed.end());
    }
    return r;
  };
  return p;
}

// ---- value histogram ----

Result<Pending<std::vector<std::shared_ptr<ValueHistogramResponse>>>> PlanValueHistogram(
    SearchBatch& batch, const HostFilter* filter, std::chrono::nanoseconds binSize, const std::string& fact,
    const std::string& functionType) {
  auto layout = MakeBins(filter, binSize);
  NTA_TRY(layout);
  double bin_ms = static_cast<double>(binSize.count()) / 1e6;
  json::Value init = Script(scripts::kValueInit, {{"bins", layout->n}});
  json::Value map = Script(scripts::kValueMap, {{"fact", Prefixed(fact)},
                                                 {"bins", layout->n},
                                                 {"start", layout->start.UnixMilli()},
                                                 {"binSize", bin_ms}});
  json::Value reduce = Script(scripts::kValueReduce, {{"bins", layout->n}});
  Pending<std::vector<std::shared_ptr<ValueHistogramResponse>>> p;
  p.first = batch.Add(ScriptedMetricBody(filter, init, map, reduce, Script(scripts::kValueCombine)));
  p.count = 1;
  p.finish = [layout = *layout,
              functionType](Answers answers) -> Result<std::vector<std::shared_ptr<ValueHistogramResponse>>> {
    if (!answers[0]) return std::unexpected(answers[0].error());
    NTA_ASSIGN_OR_RETURN(const json::Value& v, answers[0]->Tree());
    auto failed = [] { return Fail(Wrap(ErrInvalidDataFormat, "Failed to load value histogram")); };
    if (!v.is_array() || static_cast<int64_t>(v.size()) < layout.n) return failed();
    auto r = std::make_shared<ValueHistogramResponse>();
    r->function = FunctionType(functionType);
    initValueBinVals(r->bins, layout);
    auto number = [](const json::Value& m, const char* k) {
      auto it = m.find(k);
      return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    for (int64_t i = 0; i < layout.n; ++i) {
      const json::Value& m = v[i];
      if (!m.is_object()) return failed();
      auto& bin = *r->bins[i];
      if (functionType == "Min") {
        bin.value = number(m, "min");
      } else if (functionType == "Max") {
        bin.value = number(m, "max");
      } else if (functionType == "Sum") {
        bin.value = number(m, "sum");
      } else if (functionType == "Avg") {
        double count = number(m, "count");
        bin.value = count == 0 ? 0.0 : number(m, "sum") / count;
      } else if (functionType == "Values") {
        json::Value list = json::Value::array();
        if (m.contains("values"))
          for (auto& k : keys(m["values"])) list.push_back(k);
        bin.value = std::move(list);
      } else {
        return Fail("Non-handled FunctionType");
      }
      auto seen = m.find("seen");
      if (seen != m.end() && !seen->is_object()) return Fail(Invalid());
      auto names = seen == m.end() ? std::vector<std::string>{} : keys(*seen);
      bin.certnames = ToCertnames(names);
    }
    return std::vector<std::shared_ptr<ValueHistogramResponse>>{r};
  };
  return p;
}

// ---- gantt ----

Pending<std::shared_ptr<GanttResponse>> PlanGantt(SearchBatch& batch, const HostFilter* filter,
                                                  const std::string& fact) {
  Pending<std::shared_ptr<GanttResponse>> p;
  p.first = batch.Add(ScriptedMetricBody(filter, Script(scripts::kGanttInit),
                                         Script(scripts::kGanttMap, {{"fact", Prefixed(fact)}}),
                                         Script(scripts::kGanttReduce), Script(scripts::kGanttCombine)));
  p.count = 1;
  p.finish = [](Answers answers) -> Result<std::shared_ptr<GanttResponse>> {
    if (!answers[0]) return std::unexpected(answers[0].error());
    NTA_ASSIGN_OR_RETURN(const json::Value& v, answers[0]->Tree());
    if (!v.is_object() || !v.contains("starts") || !v["starts"].is_object() || !v.contains("stops") ||
        !v["stops"].is_object())
      return Fail(Invalid());
    // Times come back as epoch milliseconds; a text is read as an ISO-8601 time.
    auto read = [](const json::Value& t) -> Result<Time> {
      if (t.is_number()) {
        // Epoch milliseconds that an instant can hold (about 292 years either side).
        auto ms = IntegralNumber(t);
        if (!ms || *ms < -kMaxEpochMillis || *ms > kMaxEpochMillis) return Fail(Invalid());
        return Time::FromUnixMilli(*ms);
      }
      if (!t.is_string()) return Fail(Invalid());
      auto parsed = ParseTimeKey(t.get<std::string>());
      if (!parsed) return Fail(Wrap(parsed.error(), "Failed to parse time {}", t.get<std::string>()));
      return parsed;
    };
    auto r = std::make_shared<GanttResponse>();
    const json::Value& stops = v["stops"];
    for (auto it = v["starts"].begin(); it != v["starts"].end(); ++it) {
      auto stop = stops.find(it.key());
      if (stop == stops.end()) return Fail(Invalid());
      auto start_t = read(*it);
      NTA_TRY(start_t);
      auto stop_t = read(*stop);
      NTA_TRY(stop_t);
      r->items.push_back(std::make_shared<GanttItems>(GanttItems{it.key(), *start_t, *stop_t}));
    }
    return r;
  };
  return p;
}

// ---- one-call loaders ----

Status CheckChangeType(std::string_view changeType) {
  if (changeType != "Facts") return Fail(std::string(kInvalidChangeType));
  return {};
}

Status CheckHistogramIndexType(std::string_view indexType) {
  if (indexType != "Facts") return Fail(ErrIndexType);
  return {};
}

namespace {

template <typename T>
Result<T> RunOne(const Context& ctx, const ESClient& client, SearchBatch& batch, const Pending<T>& p) {
  auto answers = batch.Run(ctx, client);
  NTA_TRY(answers);
  return p.Finish(*answers);
}

Result<std::string> FactIndex(const types::ID& org, const types::ID& region) {
  return getIndex(org, region, "Facts");
}

}  // namespace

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
  NTA_TRY(CheckChangeType(changeType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  auto p = PlanChangeHistogram(batch, filter, binSize, fact);
  NTA_TRY(p);
  return RunOne(ctx, client, batch, *p);
}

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
  return RunOne(ctx, client, batch, PlanGantt(batch, filter, fact));
}

Result<std::vector<std::shared_ptr<TimeseriesResponse>>> LoadTimeseriesData(
    const Context& ctx, const ESClient& client, const types::ID& org, const types::ID& region,
    const HostFilter* filter, const std::string& fact, const std::string& indexType) {
  NTA_TRY(CheckHistogramIndexType(indexType));
  auto index = FactIndex(org, region);
  NTA_TRY(index);
  SearchBatch batch(*index);
  return RunOne(ctx, client, batch, PlanTimeseries(batch, filter, fact));
}

}  // namespace nta::graphql::model
