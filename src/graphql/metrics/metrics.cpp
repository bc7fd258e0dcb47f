/*
 * Sorts time windows into named classes and records operation durations in a histogram labelled
 * with that class, so windows of any length add at most four series per method.
 */
#include "graphql/metrics/metrics.h"

#include <limits>

namespace nta::graphql::metrics {

namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

struct TimeClass {
  std::string_view name;
  nanoseconds limit;
};

// Limits must stay in ascending order, because the lookup returns the first that fits; the last is
// the largest int64_t, so longer windows still find a class.
constexpr TimeClass kClasses[] = {
    {"small", hours(24)},
    {"medium", hours(24 * 30)},
    {"large", hours(24 * 365)},
    {"xlarge", nanoseconds(std::numeric_limits<int64_t>::max())},
};

}  // namespace

std::string_view getTimeClass(nanoseconds window) {
  for (const auto& c : kClasses)
    if (c.limit >= window) return c.name;
  return {};
}

RequestTime::RequestTime(std::string_view ns) {
  nta::metrics::HistogramOpts opts;
  opts.ns = std::string(ns);
  opts.subsystem = "graphql_query";
  opts.name = "request_time";
  opts.help = "Histogram of query latencies by query and time range";
  opts.buckets = nta::metrics::ExponentialBuckets(0.01, 2, 15);
  // RecordTime passes its label values by position, so this order must match the one there.
  vec_ = nta::metrics::NewHistogramVec(opts, {"method", "time_size"});
}

void RequestTime::RecordTime(std::string_view method, nanoseconds elapsed, nanoseconds window) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  vec_->WithLabelValues({method, getTimeClass(window)}).Observe(seconds);
}

Result<std::shared_ptr<RequestTime>> InitMetrics(nta::metrics::Registry& registry, std::string_view ns) {
  auto rt = std::make_shared<RequestTime>(ns);
  NTA_TRY(registry.Register(rt->Collector()));
  return rt;
}

}  // namespace nta::graphql::metrics
