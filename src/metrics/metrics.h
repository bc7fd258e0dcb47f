// Request and backend metrics of the HTTP listeners, the request-metrics middleware
// and the exposition route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "platform/metrics/metrics.h"

namespace nta::metrics {

// Distinct values of the `type` label kept apart; later ones are counted under
// kOtherType. The label comes from request URIs on some routes, and without a cap every
// distinct URI would become a series of its own.
inline constexpr size_t kMaxTypeLabelValues = 100;
inline constexpr std::string_view kOtherType = "other";

struct HTTPMetrics {
  std::shared_ptr<CounterVec> response_codes;    // code, type
  std::shared_ptr<HistogramVec> request_time;    // code, type
  std::shared_ptr<HistogramVec> backend_time;    // backend
  std::shared_ptr<CounterVec> backend_errors;    // backend
};

// Registers the four metrics in the process-wide registry on the first call (under that
// call's namespace) and returns the request-metrics middleware; every call returns the
// same middleware. It counts a request under the labels its route's row gives
// (http::RequestContext::CountedAs); a route without labels is not counted.
http::HandlerFunc PromMetrics(std::string_view ns);

// Labels for the rows of routes that are counted whatever answered them once they are
// reached (the organization API's group, with the GraphQL routes mounted after it; the
// administration and billing groups): the handler's status, and the request URI as
// received (path and query) as the type.
http::MetricsLabeller ByRequestURI();

// The registered metrics, or null before the first PromMetrics call.
const HTTPMetrics* Current();

// Records one data backend's upload: the elapsed seconds of a success, or an error.
void RecordBackend(std::string_view backend, bool ok, double seconds);

// The exposition of the process-wide registry in the text format (GET /metrics here, and
// the administration group's copy behind its scope check).
http::HandlerFunc ExpositionHandler();

// Mounts GET /metrics (the process-wide registry in the text format) on the group at
// `prefix`.
void RegisterHandler(std::string_view prefix, http::Router& router);

// The label value kept for a `type` (itself, or kOtherType beyond the cap).
std::string CappedType(const std::string& type);

}  // namespace nta::metrics
