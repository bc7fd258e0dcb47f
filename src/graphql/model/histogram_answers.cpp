/*
 * Turns the answers of the histogram searches into the model's response objects. The readers take
 * answers by position, return the error of the first failed one and check the JSON's shape as they
 * go. Count and unique histograms share BinMatcher: FindOrAdd gives a new key a full row of bins,
 * and MatcherResponses moves the rows out at the end. The change histogram reads each bin through
 * ReadTimeseries, needs its time order and carries values from bin to bin. Responses keep the
 * order in which they were met; SortHistograms is a separate step.
 */
#include "graphql/model/histogram_answers.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "error_utils/error_utils.h"
#include "graphql/model/answer_text.h"
#include "platform/log/log.h"

namespace nta::graphql::model {

using error_utils::ErrInvalidDataFormat;

namespace {

Error Invalid() { return ErrInvalidDataFormat; }

// 9e12 ms are 9e18 ns, just under the 9.22e18 that a signed 64-bit nanosecond count can hold.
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
  // Bins of 100 days are 8.64e15 ns each, so edge 2000 lies 1.728e19 ns after the start, past the
  // 9.22e18 limit of 64 bits. Only the quotient and remainder are narrowed.
  const __int128 total = static_cast<__int128>(size.count()) * k;
  const auto secs = static_cast<int64_t>(total / 1'000'000'000);
  const auto nanos = static_cast<int64_t>(total % 1'000'000'000);
  // The nanosecond parts may add up to over a second (0.6 s plus 0.7 s gives 1'300'000'000); the
  // carry is left to FromUnix.
  return Time::FromUnix(start.Unix() + secs, start.Nanosecond() + nanos).WithOffset(start.OffsetSeconds());
}
}  // namespace

Time BinLayout::BinStart(int64_t i) const { return BinEdge(start, size, i); }
// Computed as the next bin's start, so neighbours share an edge exactly. `end` is not consulted,
// so the last stop is start + n * size.
Time BinLayout::BinStop(int64_t i) const { return BinEdge(start, size, i + 1); }

namespace {
// The layout's bins with their ranges and nothing else set, for either kind of bin.
template <typename Bin>
void InitBins(std::vector<std::shared_ptr<Bin>>& bins, const BinLayout& layout) {
  bins.clear();
  bins.reserve(layout.n);
  for (int64_t i = 0; i < layout.n; ++i) {
    auto b = std::make_shared<Bin>();
    b->start = layout.BinStart(i);
    b->stop = layout.BinStop(i);
    bins.push_back(std::move(b));
  }
}
}  // namespace

void initBinVals(std::vector<std::shared_ptr<HistogramBin>>& bins, const BinLayout& layout) { InitBins(bins, layout); }

void initValueBinVals(std::vector<std::shared_ptr<ValueHistogramBin>>& bins, const BinLayout& layout) {
  InitBins(bins, layout);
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
  // Lists unwrap recursively: [["a"]] gives a and [7] gives 7, while [] and [1,2] have no single
  // element and are encoded whole.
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
  // Reduces a number to its sign and its digits without leading zeros: "-007" becomes {true, "7"}.
  auto split = [](std::string_view s) {
    bool neg = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // Negative zero has to equal zero, or "-0" would sort before "0".
    if (s == "0") neg = false;
    return std::pair{neg, s};
  };
  auto [na, da] = split(a);
  auto [nb, db] = split(b);
  if (na != nb) return na ? -1 : 1;
  // With leading zeros gone, more digits mean a larger magnitude, and equal lengths compare as
  // text just as they do as numbers. For "-10" against "-9" the magnitude result 1 is negated, so
  // -10 comes first.
  int mag = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : da.compare(db) < 0 ? -1 : da == db ? 0 : 1;
  return na ? -mag : mag;
}

}  // namespace

bool HistogramNameLess(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Ranking by kind first keeps the order transitive. Choosing a rule per pair would loop: 9 < 10
  // as numbers, but "10" < "1a" and "1a" < "9" as text.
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
  // The T and the five characters of HH:MM take six places. In "2024-01-03T01:00Z" the T is at 10,
  // so index 16 holds the Z and ":00" goes in before it.
  if (t != std::string::npos && s.size() >= t + 6) {
    // "HH:MM" directly followed by the zone: the seconds were dropped.
    size_t after = t + 6;
    if (after == s.size() || s[after] == 'Z' || s[after] == 'z' || s[after] == '+' || s[after] == '-')
      s.insert(after, ":00");
  }
  return Time::Parse(s);
}

// ---- count histogram ----

namespace {

struct BinMatcher {
  std::string key;
  std::vector<std::shared_ptr<HistogramBin>> value;
  // Per bin, its certnames list.
  std::vector<std::vector<std::optional<std::string>>> seen;
};

// Keeps keys in the order they first appeared, which becomes the order of the responses. Use the
// reference before the next call: adding a matcher may move the vector's elements.
BinMatcher& FindOrAdd(std::vector<BinMatcher>& matchers, std::string_view key, const BinLayout& layout) {
  for (auto& m : matchers)
    if (m.key == key) return m;
  BinMatcher m;
  m.key = std::string(key);
  // All bins are made at once, so a key first met in bin 3 still has bins 0 to 2 in its response.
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
    // Bins in which the key did not appear get an empty list.
    for (size_t i = 0; i < m.value.size(); ++i) m.value[i]->certnames = std::move(m.seen[i]);
    r->bins = std::move(m.value);
    out.push_back(std::move(r));
  }
  return out;
}

// One key of a count-script answer: its count and the certnames of its list.
struct CountEntry {
  // A view into the answer's text or tree, valid only while that answer is held; `names` holds
  // copies.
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
    // The key's names are the n elements of the shared `names` vector from index `first` on.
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
    // Values {"b":2,"a":1} with seen {"a":["h1","h2"]} give a with count 1 and both names, then b
    // with count 2 and none. A key found only in seen makes no entry.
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

Result<std::vector<std::shared_ptr<HistogramResponse>>> ReadCountHistogram(const BinLayout& layout, Answers answers) {
  std::vector<BinMatcher> matchers;
  std::vector<CountEntry> entries;
  for (int64_t bin = 0; bin < layout.n; ++bin) {
    const auto& answer = answers[bin];
    NTA_TRY(answer);
    auto text = answer->Text();
    // The text reading avoids building a tree; when there is no text or it declines, the tree
    // reading decides whether the answer is valid.
    if (!text || !ReadCountText(*text, entries)) {
      NTA_ASSIGN_OR_RETURN(const json::Value& tree, answer->Tree());
      NTA_TRY(ReadCountTree(tree, entries));
    }
    for (auto& e : entries) {
      BinMatcher& m = FindOrAdd(matchers, e.key, layout);
      m.value[bin]->count += e.count;
      // A key has at most one entry per bin, so this assignment overwrites nothing. Moving is fine
      // because `entries` is refilled for the next bin.
      m.seen[bin] = std::move(e.names);
    }
  }
  return MatcherResponses(matchers);
}

// ---- unique histogram ----

Result<std::vector<std::shared_ptr<HistogramResponse>>> ReadUniqueHistogram(const BinLayout& layout, Answers answers) {
  std::vector<BinMatcher> matchers;
  for (int64_t bin = 0; bin < layout.n; ++bin) {
    const auto& answer = answers[bin];
    NTA_TRY(answer);
    NTA_ASSIGN_OR_RETURN(const json::Value& v, answer->Tree());
    if (!v.is_object() || !v.contains("certnames") || !v["certnames"].is_object()) return Fail(Invalid());
    const json::Value& names = v["certnames"];
    // Inverts certname -> value into value -> certnames: {"h1":"8","h2":"8","h3":"4"} gives 8 with
    // h1 and h2, and 4 with h3.
    std::map<std::string, std::vector<std::string>> groups;
    // Values that are not texts go by their JSON encoding, so the number 8 and the text "8" fall
    // into one group.
    auto text_of = [](const json::Value& t) { return t.is_string() ? t.get<std::string>() : json::Encode(t); };
    for (auto it = names.begin(); it != names.end(); ++it) groups[text_of(*it)].push_back(it.key());
    // Walks the certnames again, not the sorted groups, so new values are added in the order of
    // their first certname: above, 8 comes before 4.
    for (auto it = names.begin(); it != names.end(); ++it) {
      std::string text = text_of(*it);
      BinMatcher& m = FindOrAdd(matchers, text, layout);
      m.value[bin]->count += 1;
      m.seen[bin] = ToCertnames(groups[text]);
    }
  }
  return MatcherResponses(matchers);
}

// ---- time series ----

Result<std::vector<std::shared_ptr<TimeseriesResponse>>> ReadTimeseries(const json::Value& value) {
  if (!value.is_object()) return Fail(Invalid());
  std::vector<std::shared_ptr<TimeseriesResponse>> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_object()) return Fail(Invalid());
    auto r = std::make_shared<TimeseriesResponse>();
    r->name = it.key();
    for (auto p = it->begin(); p != it->end(); ++p) {
      auto t = ParseTimeKey(p.key());
      // One unreadable time key fails the whole answer, with the parser's message in the text.
      if (!t) return Fail(Error(fmt::format("{}: {}", ErrInvalidDataFormat.Text(), t.error().Text()),
                                ErrInvalidDataFormat));
      r->values.push_back(std::make_shared<TimeseriesPoint>(TimeseriesPoint{*t, *p}));
    }
    // Members come in text order, which is not time order when offsets differ:
    // 2024-01-03T01:00+02:00 is earlier than 2024-01-03T00:00Z but sorts after it as text.
    // ReadChangeHistogram compares successive points and needs this.
    std::sort(r->values.begin(), r->values.end(), [](const auto& a, const auto& b) { return a->time < b->time; });
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<std::shared_ptr<TimeseriesResponse>>> ReadTimeseriesAnswer(Answers answers) {
  if (!answers[0]) return std::unexpected(answers[0].error());
  NTA_ASSIGN_OR_RETURN(const json::Value& tree, answers[0]->Tree());
  return ReadTimeseries(tree);
}

// ---- change histogram ----

Result<std::shared_ptr<HistogramResponse>> ReadChangeHistogram(const BinLayout& layout, const std::string& fact,
                                                               Answers answers) {
  auto r = std::make_shared<HistogramResponse>();
  r->name = fact;
  initBinVals(r->bins, layout);
  // Each certname's latest value, kept across bins so that a change between the last point of one
  // bin and the first of the next counts in the later bin. With h1 at 1, 1, 2 in bin 0 and 3 in
  // bin 1, both bins count one change.
  std::map<std::string, json::Value> last;
  for (int64_t bin = 0; bin < layout.n; ++bin) {
    if (!answers[bin]) return std::unexpected(answers[bin].error());
    NTA_ASSIGN_OR_RETURN(const json::Value& tree, answers[bin]->Tree());
    auto series = ReadTimeseries(tree);
    NTA_TRY(series);
    // A certname that changes three times in a bin adds three to the count but is listed once.
    std::set<std::string> changed;
    for (const auto& s : *series) {
      for (const auto& point : s->values) {
        auto it = last.find(s->name);
        // The first value met for a certname has nothing to differ from and is no change.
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
}

// ---- value histogram ----

Result<std::vector<std::shared_ptr<ValueHistogramResponse>>> ReadValueHistogram(const BinLayout& layout,
                                                                                  const std::string& functionType,
                                                                                  Answers answers) {
  if (!answers[0]) return std::unexpected(answers[0].error());
  NTA_ASSIGN_OR_RETURN(const json::Value& v, answers[0]->Tree());
  auto failed = [] { return Fail(Wrap(ErrInvalidDataFormat, "Failed to load value histogram")); };
  // Elements past layout.n are ignored, but a shorter list fails, since the loop below indexes
  // every bin.
  if (!v.is_array() || static_cast<int64_t>(v.size()) < layout.n) return failed();
  auto r = std::make_shared<ValueHistogramResponse>();
  r->function = FunctionType(functionType);
  initValueBinVals(r->bins, layout);
  // A missing or non-numeric member reads as 0.0 and is not an error.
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
      // A sum of 30 over a count of 4 gives 7.5; the check keeps an empty bin from dividing by
      // zero.
      bin.value = count == 0 ? 0.0 : number(m, "sum") / count;
    } else if (functionType == "Values") {
      // The member names of "values" are the result, so the list holds texts even where the values
      // were numbers.
      json::Value list = json::Value::array();
      if (m.contains("values"))
        for (auto& k : keys(m["values"])) list.push_back(k);
      bin.value = std::move(list);
    } else {
      return Fail("Non-handled FunctionType");
    }
    auto seen = m.find("seen");
    // A missing "seen" means no certnames, while one of another type fails the histogram.
    if (seen != m.end() && !seen->is_object()) return Fail(Invalid());
    auto names = seen == m.end() ? std::vector<std::string>{} : keys(*seen);
    bin.certnames = ToCertnames(names);
  }
  return std::vector<std::shared_ptr<ValueHistogramResponse>>{r};
}

// ---- gantt ----

Result<std::shared_ptr<GanttResponse>> ReadGantt(Answers answers) {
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
    // A start needs a stop under the same key. A stop without a start is passed over, because only
    // `starts` is walked.
    auto stop = stops.find(it.key());
    if (stop == stops.end()) return Fail(Invalid());
    auto start_t = read(*it);
    NTA_TRY(start_t);
    auto stop_t = read(*stop);
    NTA_TRY(stop_t);
    r->items.push_back(std::make_shared<GanttItems>(GanttItems{it.key(), *start_t, *stop_t}));
  }
  return r;
}

}  // namespace nta::graphql::model
