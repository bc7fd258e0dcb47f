// The painless sources of the scripted-metric aggregations behind the histograms, the
// gantt chart and the time series. Every caller-supplied value (fact paths, bin
// layout, times) travels in the script's params, never in its source, so a path can
// never change what a script does.
//
// ES 7 traps the scripts keep clear of: doc.containsKey() says whether the field is
// mapped, not whether this document holds it (so sizes are checked before reading);
// reading a missing value fails (values are read by index after a size check); and
// infinities come back as strings in the answer (the readers treat a non-number as
// "no value").
#pragma once

#include <string_view>

namespace nta::graphql::model::scripts {

// ---- value histogram: one search, n bins kept in the script state ----
// params: bins (n)
inline constexpr std::string_view kValueInit = R"(
int n = params.bins;
state.sums = new double[n]; state.counts = new double[n];
state.mins = new double[n]; state.maxes = new double[n];
state.participants = new ArrayList(); state.values = new ArrayList();
for (int i = 0; i < n; i++) {
  state.sums[i] = 0.0; state.counts[i] = 0.0;
  state.maxes[i] = Double.NEGATIVE_INFINITY; state.mins[i] = Double.POSITIVE_INFINITY;
  state.participants.add(new HashMap()); state.values.add(new HashSet());
}
)";

// params: fact, bins, start (epoch ms of the first bin), binSize (ms, may have a fraction).
// A document lands in bin floor((pt - start) / binSize); one outside the n bins is skipped.
inline constexpr std::string_view kValueMap = R"(
if (doc['producer_timestamp'].size() == 0) { return; }
long pt = doc['producer_timestamp'][0].toInstant().toEpochMilli();
if (pt < params.start) { return; }
double q = ((double) (pt - params.start)) / ((double) params.binSize);
int b = (int) Math.floor(q);
if (b >= params.bins) { return; }
String who = null;
if (doc.containsKey('certname.keyword') && doc['certname.keyword'].size() > 0) { who = doc['certname.keyword'][0]; }
String key = params.fact + '.keyword';
if (doc.containsKey(key)) {
  def val = doc[key];
  for (def v : val) { state.values[b].add(v); }
  if (val.size() > 0) {
    state.counts[b] += 1;
    if (who != null) { state.participants[b][who] = true; }
  }
} else if (doc.containsKey(params.fact)) {
  def val = doc[params.fact];
  if (val.size() > 0) {
    double x = (double) val[0];
    state.sums[b] += x;
    state.counts[b] += 1;
    if (x > state.maxes[b]) { state.maxes[b] = x; }
    if (x < state.mins[b]) { state.mins[b] = x; }
    if (who != null) { state.participants[b][who] = true; }
  }
}
)";

inline constexpr std::string_view kValueCombine = R"(
return ['seen': state.participants, 'maxes': state.maxes, 'mins': state.mins,
        'sums': state.sums, 'counts': state.counts, 'values': state.values];
)";

// params: bins
inline constexpr std::string_view kValueReduce = R"(
List out = new ArrayList();
for (int i = 0; i < params.bins; i++) {
  Map seen = new HashMap(); Map values = new HashMap();
  double max = Double.NEGATIVE_INFINITY; double min = Double.POSITIVE_INFINITY;
  double sum = 0.0; double count = 0.0;
  for (def s : states) {
    if (s == null) { continue; }
    seen.putAll(s['seen'][i]);
    for (def v : s['values'][i]) { values[v] = true; }
    if (s['maxes'][i] > max) { max = s['maxes'][i]; }
    if (s['mins'][i] < min) { min = s['mins'][i]; }
    count += s['counts'][i];
    sum += s['sums'][i];
  }
  out.add(['seen': seen, 'max': max, 'min': min, 'sum': sum, 'count': count, 'values': values]);
}
return out;
)";

// ---- count histogram: one search per bin ----
inline constexpr std::string_view kCountInit = "state.counts = [:]; state.participants = [:]";

// params: fact
inline constexpr std::string_view kCountMap = R"(
String key = params.fact + '.keyword';
def val = null;
if (doc.containsKey(key)) { val = doc[key]; } else if (doc.containsKey(params.fact)) { val = doc[params.fact]; }
if (val != null && val.size() > 0) {
  String s = val[0].toString();
  if (state.counts.containsKey(s)) { state.counts[s] = state.counts[s] + 1; } else { state.counts[s] = 1; }
  if (!state.participants.containsKey(s)) { state.participants[s] = new HashSet(); }
  if (doc.containsKey('certname.keyword')) {
    for (def c : doc['certname.keyword']) { state.participants[s].add(c); }
  }
}
)";

inline constexpr std::string_view kCountCombine = R"(
Map seen = new HashMap(); Map values = new HashMap();
for (def e : state.counts.entrySet()) {
  values[e.getKey()] = e.getValue();
  seen[e.getKey()] = state.participants[e.getKey()];
}
return ['seen': seen, 'values': values];
)";

inline constexpr std::string_view kCountReduce = R"(
Map seen = new HashMap(); Map values = new HashMap();
for (def st : states) {
  if (st == null) { continue; }
  for (def e : st['values'].entrySet()) {
    def k = e.getKey();
    if (values.containsKey(k)) { values[k] = values[k] + e.getValue(); } else { values[k] = e.getValue(); }
  }
  for (def e : st['seen'].entrySet()) {
    def k = e.getKey();
    if (!seen.containsKey(k)) { seen[k] = new HashSet(); }
    seen[k].addAll(e.getValue());
  }
}
Map out = new HashMap();
out['seen'] = seen; out['values'] = values;
return out;
)";

// ---- unique histogram: one search per bin ----
inline constexpr std::string_view kUniqueInit = "state.certnames = [:]";

// params: facts (list of fact paths). A host's text is the first value of each fact
// followed by one blank; the document visited last for a host wins.
inline constexpr std::string_view kUniqueMap = R"(
if (!doc.containsKey('certname.keyword') || doc['certname.keyword'].size() == 0) { return; }
String host = doc['certname.keyword'][0];
String text = '';
for (def f : params.facts) {
  String key = f + '.keyword';
  if (doc.containsKey(key)) {
    def v = doc[key];
    if (v.size() > 0) { text = text + v[0].toString() + ' '; }
  } else if (doc.containsKey(f)) {
    def v = doc[f];
    if (v.size() > 0) { text = text + v[0].toString() + ' '; }
  }
}
state.certnames[host] = text;
)";

inline constexpr std::string_view kUniqueCombine = R"(
Map names = new HashMap();
names.putAll(state.certnames);
return ['certnames': names];
)";

inline constexpr std::string_view kUniqueReduce = R"(
Map names = new HashMap();
for (def st : states) {
  if (st == null) { continue; }
  names.putAll(st['certnames']);
}
return ['certnames': names];
)";

// ---- gantt: one search; first and last time (epoch ms) of each value ----
inline constexpr std::string_view kGanttInit = "state.starts = [:]; state.stops = [:]";

// params: fact
inline constexpr std::string_view kGanttMap = R"(
if (doc['producer_timestamp'].size() == 0) { return; }
long pt = doc['producer_timestamp'][0].toInstant().toEpochMilli();
String key = params.fact + '.keyword';
if (!doc.containsKey(key)) { return; }
def v = doc[key];
if (v.size() == 0) { return; }
String s = v[0].toString();
if (!state.starts.containsKey(s) || pt < state.starts[s]) { state.starts[s] = pt; }
if (!state.stops.containsKey(s) || state.stops[s] < pt) { state.stops[s] = pt; }
)";

inline constexpr std::string_view kGanttCombine = "return ['starts': state.starts, 'stops': state.stops];";

inline constexpr std::string_view kGanttReduce = R"(
Map starts = new HashMap(); Map stops = new HashMap();
for (def st : states) {
  if (st == null) { continue; }
  for (def e : st['starts'].entrySet()) {
    def k = e.getKey();
    if (!starts.containsKey(k) || e.getValue() < starts[k]) { starts[k] = e.getValue(); }
  }
  for (def e : st['stops'].entrySet()) {
    def k = e.getKey();
    if (!stops.containsKey(k) || stops[k] < e.getValue()) { stops[k] = e.getValue(); }
  }
}
return ['starts': starts, 'stops': stops];
)";

// ---- time series: one search; certname -> producer time text -> first value ----
inline constexpr std::string_view kSeriesInit = "state.certnames = [:];";

// params: fact
inline constexpr std::string_view kSeriesMap = R"(
if (!doc.containsKey('certname.keyword') || doc['certname.keyword'].size() == 0) { return; }
if (doc['producer_timestamp'].size() == 0) { return; }
String certname = doc['certname.keyword'][0];
String ts = doc['producer_timestamp'][0].toString();
if (!state.certnames.containsKey(certname)) { state.certnames[certname] = new HashMap(); }
String key = params.fact + '.keyword';
if (doc.containsKey(key)) {
  def v = doc[key];
  if (v.size() > 0) { state.certnames[certname][ts] = v[0]; }
} else if (doc.containsKey(params.fact)) {
  def v = doc[params.fact];
  if (v.size() > 0) { state.certnames[certname][ts] = v[0]; }
}
)";

inline constexpr std::string_view kSeriesCombine = R"(
Map out = new HashMap();
for (def e : state.certnames.entrySet()) {
  Map points = new HashMap();
  points.putAll(e.getValue());
  out[e.getKey()] = points;
}
return out;
)";

inline constexpr std::string_view kSeriesReduce = R"(
Map out = new HashMap();
for (def st : states) {
  if (st == null) { continue; }
  for (def e : st.entrySet()) {
    if (!out.containsKey(e.getKey())) { out[e.getKey()] = new HashMap(); }
    out[e.getKey()].putAll(e.getValue());
  }
}
return out;
)";

}  // namespace nta::graphql::model::scripts
