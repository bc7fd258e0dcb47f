/*
 * Counts and times the HTTP requests that carry labels, and the uploads to data backends, in the
 * process-wide registry. The first PromMetrics call builds and registers the metrics; before it,
 * Current returns null and RecordBackend drops its samples. The middleware lets the rest of the
 * chain run, then asks the request for its labels and records one count and one duration. Its type
 * label goes through CappedType, whose process-wide set bounds the number of series.
 */
#include "metrics/metrics.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "platform/log/log.h"

namespace nta::metrics {
namespace {

std::once_flag g_once;
HTTPMetrics* g_metrics = nullptr;
http::HandlerFunc* g_middleware = nullptr;

// Guards g_types, which only grows: a type once admitted keeps its own label until the process
// ends.
std::shared_mutex g_types_mu;
std::unordered_set<std::string>* g_types = new std::unordered_set<std::string>();

void Middleware(http::RequestContext& c) {
  // A route without labels is never counted: its requests are not timed either.
  if (!c.MayBeCounted()) return c.Next();
  auto start = std::chrono::steady_clock::now();
  c.Next();
  // Asked only after Next, because a labeller may read the status the handler set, as ByRequestURI
  // does.
  auto labels = c.CountedAs();
  if (!labels) return;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string code_text = std::to_string(labels->code);
  std::string label = CappedType(labels->type);
  g_metrics->response_codes->WithLabelValues({code_text, label}).Inc();
  g_metrics->request_time->WithLabelValues({code_text, label}).Observe(seconds);
}

}  // namespace

std::string CappedType(const std::string& type) {
  {
    // A known type, or any type once the set is full, needs just the shared lock.
    std::shared_lock lock(g_types_mu);
    if (g_types->contains(type)) return type;
    if (g_types->size() >= kMaxTypeLabelValues) return std::string(kOtherType);
  }
  std::unique_lock lock(g_types_mu);
  // Both checks run again: between the two locks another thread may have added this type or taken
  // the last place.
  if (g_types->contains(type)) return type;
  if (g_types->size() >= kMaxTypeLabelValues) return std::string(kOtherType);
  g_types->insert(type);
  // The set never shrinks, so its size reaches the cap by an insert once and the warning is logged
  // once.
  if (g_types->size() == kMaxTypeLabelValues) {
    LOG_WARN("HTTP metrics reached {} distinct type labels; further types are counted as \"{}\"",
             kMaxTypeLabelValues, kOtherType);
  }
  return type;
}

http::HandlerFunc PromMetrics(std::string_view ns) {
  std::call_once(g_once, [&] {
    auto* m = new HTTPMetrics();
    // Fifteen bounds, each double the last: 0.01, 0.02, 0.04 and so on to 0.01 * 2^14 = 163.84
    // seconds.
    std::vector<double> buckets = ExponentialBuckets(0.01, 2, 15);
    m->response_codes = NewCounterVec({std::string(ns), "http", "response_codes", "Number of a given response code"},
                                      {"code", "type"});
    HistogramOpts rt;
    rt.ns = std::string(ns);
    rt.subsystem = "http";
    rt.name = "request_time";
    rt.help = "Histogram of data post latencies";
    rt.buckets = buckets;
    m->request_time = NewHistogramVec(rt, {"code", "type"});
    // The copy keeps the namespace, subsystem and buckets of request_time; only the name and help
    // change.
    HistogramOpts bt = rt;
    bt.name = "backend_time";
    bt.help = "Histogram of data post latencies, by individual backend";
    m->backend_time = NewHistogramVec(bt, {"backend"});
    m->backend_errors = NewCounterVec({std::string(ns), "http", "backend_errors", "Number of errors recieved per backend"},
                                      {"backend"});
    auto& reg = DefaultRegistry();
    reg.MustRegister(m->response_codes);
    reg.MustRegister(m->request_time);
    reg.MustRegister(m->backend_time);
    reg.MustRegister(m->backend_errors);
    // Counting only computes: routes behind it may still run on the I/O thread.
    g_middleware = new http::HandlerFunc(http::NonBlocking(Middleware));
    g_metrics = m;
  });
  return *g_middleware;
}

http::MetricsLabeller ByRequestURI() {
  return [](const http::RequestContext& c) -> std::optional<http::MetricsLabels> {
    return http::MetricsLabels{c.HandlerStatus(), c.RequestURI()};
  };
}

const HTTPMetrics* Current() { return g_metrics; }

void RecordBackend(std::string_view backend, bool ok, double seconds) {
  if (!g_metrics) return;
  if (ok) {
    g_metrics->backend_time->WithLabelValues({backend}).Observe(seconds);
  } else {
    g_metrics->backend_errors->WithLabelValues({backend}).Inc();
  }
}

http::HandlerFunc ExpositionHandler() {
  return [](http::RequestContext& c) { c.Data(200, kTextContentType, DefaultRegistry().Expose()); };
}

void RegisterHandler(std::string_view prefix, http::Router& router) {
  auto group = router.Group(prefix);
  group.GET("/metrics", ExpositionHandler());
}

}  // namespace nta::metrics
