#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace nta::metrics {
namespace {

http::IncomingRequest Req(std::string target) {
  http::IncomingRequest r;
  r.method = "GET";
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  return r;
}

// One test: the metrics are registered once per process.
TEST(HTTPMetrics, MiddlewareCountsWhatHandlersStore) {
  auto mw = PromMetrics("nta");
  PromMetrics("ignored");  // later namespaces do not rename or re-register
  http::Router r;
  r.Use(mw);
  r.GET("/fact", [](http::RequestContext& c) {
    requestvalues::SetMetricsLabels(c, 200, "fact");
    c.JSON(404, {{"message", "ok"}});
  });
  r.GET("/slow", [](http::RequestContext& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    requestvalues::SetMetricsLabels(c, 201, "slow");
  });
  r.GET("/type-only", [](http::RequestContext& c) { requestvalues::SetMetricsType(c, "bad"); });
  r.GET("/code-only", [](http::RequestContext& c) { requestvalues::SetMetricsCode(c, 200); });
  r.GET("/health", [](http::RequestContext& c) { c.JSON(200, {{"message", "ok"}}); });
  r.GET("/admin/*rest", [](http::RequestContext& c) {
    requestvalues::SetMetricsLabels(c, 200, c.RequestURI());
  });

  EXPECT_EQ(r.Serve(Req("/fact")).status, 404);
  r.Serve(Req("/slow"));
  r.Serve(Req("/type-only"));
  r.Serve(Req("/code-only"));
  r.Serve(Req("/health"));

  const HTTPMetrics* m = Current();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->response_codes->WithLabelValues({"200", "fact"}).Value(), 1);
  std::string text = DefaultRegistry().Expose();
  EXPECT_NE(text.find("nta_http_response_codes{code=\"200\",type=\"fact\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("nta_http_request_time_count{code=\"200\",type=\"fact\"} 1\n"), std::string::npos);
  // 15 ms is never in the 0.01 bucket; how much later than 15 ms it ends depends on the
  // machine's load, so only the last finite bucket is sure to hold it.
  EXPECT_NE(text.find("nta_http_request_time_bucket{code=\"201\",type=\"slow\",le=\"0.01\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("nta_http_request_time_bucket{code=\"201\",type=\"slow\",le=\"163.84\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("le=\"163.84\""), std::string::npos);
  EXPECT_EQ(text.find("type=\"bad\""), std::string::npos);
  EXPECT_EQ(text.find("ignored_"), std::string::npos);
  EXPECT_EQ(m->response_codes->Size(), 2u) << "code-only, type-only and health record nothing";

  // Request URIs as labels: distinct values are capped, the rest fold into "other".
  for (size_t i = 0; i < 3 * kMaxTypeLabelValues; ++i) r.Serve(Req("/admin/x?i=" + std::to_string(i)));
  EXPECT_LE(m->response_codes->Size(), kMaxTypeLabelValues + 1);
  double other = m->response_codes->WithLabelValues({"200", std::string(kOtherType)}).Value();
  EXPECT_GE(other, 2.0 * kMaxTypeLabelValues);
  // A type seen before the cap filled keeps its own series.
  r.Serve(Req("/fact"));
  EXPECT_EQ(m->response_codes->WithLabelValues({"200", "fact"}).Value(), 2);

  RecordBackend("elasticsearch", true, 0.5);
  RecordBackend("elasticsearch", false, 0);
  text = DefaultRegistry().Expose();
  EXPECT_NE(text.find("nta_http_backend_errors{backend=\"elasticsearch\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("nta_http_backend_time_bucket{backend=\"elasticsearch\",le=\"0.64\"} 1\n"), std::string::npos);

  http::Router mr;
  RegisterHandler("/", mr);
  auto res = mr.Serve(Req("/metrics"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.find("Content-Type")->second, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res.body.find("# TYPE nta_http_response_codes counter"), std::string::npos);
}

}  // namespace
}  // namespace nta::metrics
