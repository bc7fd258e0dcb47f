// The request-time histogram of the analytics resolvers: seconds per operation,
// labelled by method and by the class of the time window the operation covered.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/metrics/metrics.h"

namespace nta::graphql::metrics {

// The class of a window: the first of "small" (1 day), "medium" (30 days), "large"
// (365 days) and "xlarge" (any longer) whose limit is at least the window. A negative
// window is "small".
std::string_view getTimeClass(std::chrono::nanoseconds window);

// <namespace>_graphql_query_request_time{method, time_size}: 15 exponential buckets from
// 0.01 s, each twice the one before.
class RequestTime {
 public:
  explicit RequestTime(std::string_view ns);

  void RecordTime(std::string_view method, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds window);
  const std::shared_ptr<nta::metrics::HistogramVec>& Collector() const { return vec_; }

 private:
  std::shared_ptr<nta::metrics::HistogramVec> vec_;
};

// Makes the histogram under the namespace (admin.prometheus.namespace, "nta" by
// default) and registers it with the registry. Built once by the process's composition
// root and shared by every resolver root: a second registration of the same name fails.
Result<std::shared_ptr<RequestTime>> InitMetrics(nta::metrics::Registry& registry, std::string_view ns);

}  // namespace nta::graphql::metrics
