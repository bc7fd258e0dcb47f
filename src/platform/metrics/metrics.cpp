/*
 * Keeps counters, gauges and histograms in relaxed atomics and renders them as Prometheus text. A
 * factory joins the family name and builds a Vec; WithLabelValues finds or creates the child for a
 * set of label values under the Vec's mutex, and the caller then updates that child without the
 * lock. Registry::Expose copies the collector list, sorts it by name and has each collector append
 * its text, so values may move on while they are being read. Children are held by pointer and
 * never removed, so a returned reference is good for as long as its Vec lives.
 */
#include "platform/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace nta::metrics {
namespace {

// A failed exchange reloads `cur`, so each retry adds `v` to the latest value and no concurrent
// addition is lost. Relaxed order is enough because the number guards no other memory.
void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

// A raw quote would end the label value early and a raw newline would end the sample line, so both
// are escaped, along with the backslash that introduces the escapes.
void EscapeLabel(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

// Help text is not quoted in the output, so unlike in a label value a double quote stays as it is.
void EscapeHelp(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
}

// name{a="x",b="y"[,extra="v"]}
void WriteName(std::string& out, std::string_view name, std::string_view suffix, const std::vector<std::string>& labels,
               const std::vector<std::string>& values, std::string_view extra_label = {}, std::string_view extra_value = {}) {
  out.append(name);
  out.append(suffix);
  // Without labels the braces are left out altogether, giving a line such as `up 1`.
  if (labels.empty() && extra_label.empty()) return;
  out.push_back('{');
  bool first = true;
  // `values` must be at least as long as `labels`; Child's count check ensures it for every stored
  // entry.
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!first) out.push_back(',');
    first = false;
    out.append(labels[i]);
    out.append("=\"");
    EscapeLabel(out, values[i]);
    out.push_back('"');
  }
  // The comma depends on earlier labels: a histogram without labels gives `h_bucket{le="1"}`, one
  // with labels puts `le` last.
  if (!extra_label.empty()) {
    if (!first) out.push_back(',');
    out.append(extra_label);
    out.append("=\"");
    EscapeLabel(out, extra_value);
    out.push_back('"');
  }
  out.push_back('}');
}

// Has no general body: a metric type can be written out only through a specialization like the
// three below.
template <typename T>
void WriteSamples(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, const T& m);

template <>
void WriteSamples<Counter>(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                           const std::vector<std::string>& values, const Counter& m) {
  WriteName(out, name, "", labels, values);
  out.push_back(' ');
  out.append(FormatValue(m.Value()));
  out.push_back('\n');
}

template <>
void WriteSamples<Gauge>(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                         const std::vector<std::string>& values, const Gauge& m) {
  WriteName(out, name, "", labels, values);
  out.push_back(' ');
  out.append(FormatValue(m.Value()));
  out.push_back('\n');
}

template <>
void WriteSamples<Histogram>(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                             const std::vector<std::string>& values, const Histogram& m) {
  // Buckets, sum and count all come from one snapshot, so `_count` equals the +Inf bucket even
  // while observations go on.
  auto snap = m.Snap();
  // Runs one step past the bounds, because `cumulative` has a last entry for +Inf.
  for (size_t i = 0; i <= snap.upper_bounds.size(); ++i) {
    std::string le = i < snap.upper_bounds.size() ? FormatValue(snap.upper_bounds[i]) : "+Inf";
    WriteName(out, name, "_bucket", labels, values, "le", le);
    out.push_back(' ');
    out.append(std::to_string(snap.cumulative[i]));
    out.push_back('\n');
  }
  WriteName(out, name, "_sum", labels, values);
  out.push_back(' ');
  out.append(FormatValue(snap.sum));
  out.push_back('\n');
  WriteName(out, name, "_count", labels, values);
  out.push_back(' ');
  out.append(std::to_string(snap.count));
  out.push_back('\n');
}

// Lets Child create any metric type with one call; the bucket list matters to histograms alone and
// is dropped here.
template <typename T>
std::unique_ptr<T> MakeMetric(const std::vector<double>&) {
  return std::make_unique<T>();
}
template <>
std::unique_ptr<Histogram> MakeMetric<Histogram>(const std::vector<double>& buckets) {
  return std::make_unique<Histogram>(buckets);
}

}  // namespace

// An empty `name` gives an empty result even when the other parts are set; otherwise the
// underscore goes only between parts that are present.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

// For example, 0.01, 2 and 3 give 0.01, 0.02, 0.04. A count of zero or less gives an empty list,
// which NewHistogramVec replaces with its default buckets.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  double next = start;
  for (int i = 0; i < count; ++i) {
    out.push_back(next);
    next *= factor;
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in Go's %g layout (strconv 'g', -1): an exponent when
  // the decimal exponent is below -4 or at least 6, so 1e6 is "1e+06".
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  // 163.84 becomes `1.6384e+02`, taken apart below into the digits 16384 and the exponent 2.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  bool neg = false;
  if (!mant.empty() && mant.front() == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  std::string out = neg ? "-" : "";
  // 1234567 has exponent 6 and becomes `1.234567e+06`, while 123456 with exponent 5 stays in plain
  // digits.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    // The exponent has at least two digits, as in `1e-05`.
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  // 0.015 has digits 15 and exponent -2, so one zero goes between `0.` and the digits.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // All digits lie before the decimal point: 100 has the single digit 1 and exponent 2, so two
    // zeros are added.
    out.append(digits);
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 16384 with exponent 2 splits after three digits into
    // 163.84.
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

void Counter::Add(double v) {
  if (v < 0) return;
  AtomicAdd(value_, v);
}

void Gauge::Add(double v) { AtomicAdd(value_, v); }

Histogram::Histogram(std::vector<double> upper_bounds) : bounds_(std::move(upper_bounds)) {
  // Observe's binary search needs sorted bounds, and a repeated bound would print the same `le`
  // line twice.
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // The extra slot allocated below already serves as the +Inf bucket, so an explicit one would be
  // exposed twice.
  if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  // A value equal to a bound belongs to that bound's bucket (le is inclusive).
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // Each observation raises a single bucket; Snap does the adding up. With bounds 0.01, 0.02 and
  // 0.04, the value 0.02 goes to slot 1 and 7 to slot 3, the one past the last bound.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: 0, 2, 0, 1 becomes 0, 2, 2, 3. The sum is loaded
// separately, so under concurrent updates it may differ from the buckets by observations still in
// progress.
Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.upper_bounds = bounds_;
  uint64_t acc = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    acc += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(acc);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  // Keep the count consistent with the buckets that were read.
  s.count = acc;
  return s;
}

template <typename T>
Vec<T>::Vec(std::string fq_name, std::string help, std::vector<std::string> labels, std::string type,
            std::vector<double> buckets)
    : name_(std::move(fq_name)), help_(std::move(help)), type_(std::move(type)), labels_(std::move(labels)),
      buckets_(std::move(buckets)) {}

// Looks the child up under a shared lock first and takes the exclusive lock only when it is
// absent, so updates to existing children do not block each other.
template <typename T>
template <typename It>
T& Vec<T>::Child(It begin, It end, size_t n) {
  if (n != labels_.size()) {
    throw std::invalid_argument(fmt::format("{}: expected {} label values but got {}", name_, labels_.size(), n));
  }
  // The byte 0xff does not occur in UTF-8 text, so as a terminator it keeps ("ab", "c") and ("a",
  // "bc") apart.
  std::string key;
  for (It it = begin; it != end; ++it) {
    key.append(*it);
    key.push_back('\xff');
  }
  {
    std::shared_lock lock(mu_);
    auto found = children_.find(key);
    if (found != children_.end()) return *found->second.metric;
  }
  std::unique_lock lock(mu_);
  auto& entry = children_[key];
  // Another thread may have made the child between the two locks; its metric is then kept, with
  // the counts already in it.
  if (!entry.metric) {
    for (It it = begin; it != end; ++it) entry.values.emplace_back(*it);
    entry.metric = MakeMetric<T>(buckets_);
  }
  return *entry.metric;
}

template <typename T>
T& Vec<T>::WithLabelValues(std::initializer_list<std::string_view> values) {
  return Child(values.begin(), values.end(), values.size());
}

template <typename T>
T& Vec<T>::WithLabelValues(const std::vector<std::string>& values) {
  return Child(values.begin(), values.end(), values.size());
}

template <typename T>
size_t Vec<T>::Size() const {
  std::shared_lock lock(mu_);
  return children_.size();
}

template <typename T>
void Vec<T>::Write(std::string& out) const {
  std::vector<const Entry*> entries;
  // Held to the end because `entries` points into the map. Known children can still be updated
  // meanwhile, but creating a new one waits.
  std::shared_lock lock(mu_);
  // A family with no children writes nothing, not even its HELP and TYPE lines.
  if (children_.empty()) return;
  for (const auto& [k, e] : children_) entries.push_back(&e);
  // The hash map has no useful order; sorting by label values makes the output repeatable.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->values < b->values; });
  out.append("# HELP ");
  out.append(name_);
  out.push_back(' ');
  EscapeHelp(out, help_);
  out.append("\n# TYPE ");
  out.append(name_);
  out.push_back(' ');
  out.append(type_);
  out.push_back('\n');
  for (const Entry* e : entries) WriteSamples<T>(out, name_, labels_, e->values, *e->metric);
}

// The member bodies are in this source file, so other files can link only against the types
// instantiated here. A new metric type needs a line here and its own WriteSamples.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const Opts& o, std::vector<std::string> labels) {
  return std::make_shared<CounterVec>(BuildFQName(o.ns, o.subsystem, o.name), o.help, std::move(labels), "counter");
}
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& o, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(BuildFQName(o.ns, o.subsystem, o.name), o.help, std::move(labels), "gauge");
}
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& o, std::vector<std::string> labels) {
  // An empty bucket list selects these defaults, for NewHistogram too, which comes through here.
  std::vector<double> buckets = o.buckets.empty() ? std::vector<double>{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}
                                                  : o.buckets;
  return std::make_shared<HistogramVec>(BuildFQName(o.ns, o.subsystem, o.name), o.help, std::move(labels), "histogram",
                                        std::move(buckets));
}
std::shared_ptr<CounterVec> NewCounter(const Opts& o) {
  auto v = NewCounterVec(o, {});
  v->WithLabelValues({});  // exposed at 0 from the start, like a plain counter
  return v;
}
std::shared_ptr<GaugeVec> NewGauge(const Opts& o) {
  auto v = NewGaugeVec(o, {});
  v->WithLabelValues({});
  return v;
}
std::shared_ptr<HistogramVec> NewHistogram(const HistogramOpts& o) {
  auto v = NewHistogramVec(o, {});
  v->WithLabelValues({});
  return v;
}

Status Registry::Register(std::shared_ptr<Collector> c) {
  // Held over both the search and the insertion, so two threads cannot both register the same
  // name. Only names are compared, not labels or types.
  std::lock_guard lock(mu_);
  for (const auto& have : collectors_) {
    if (have->Name() == c->Name()) {
      return Fail(fmt::format("duplicate metrics collector registration attempted: {}", c->Name()));
    }
  }
  collectors_.push_back(std::move(c));
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (auto st = Register(std::move(c)); !st) LOG_FATAL("{}", st.error().Text());
}

bool Registry::Unregister(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(), [&](const auto& c) { return c->Name() == name; });
  if (it == collectors_.end()) return false;
  // An Expose already running keeps its own shared pointer, so the collector stays alive until
  // that output is done.
  collectors_.erase(it);
  return true;
}

std::string Registry::Expose() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    // Only the copying is locked; formatting runs outside, so a long exposition does not hold up
    // registration.
    std::lock_guard lock(mu_);
    cs = collectors_;
  }
  std::sort(cs.begin(), cs.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  std::string out;
  for (const auto& c : cs) c->Write(out);
  return out;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();  // never destroyed: used until exit
  return *registry;
}

}  // namespace nta::metrics
