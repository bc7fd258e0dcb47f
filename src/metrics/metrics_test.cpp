#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/log/log.h"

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
TEST(HTTPMetrics, MiddlewareCountsWhatTheRowsSay) {
  auto mw = PromMetrics("nta");
  PromMetrics("ignored");  // later namespaces do not rename or re-register
  http::Router r;
  r.Use(mw);
  auto fixed = [](int code, std::string type) -> http::MetricsLabeller {
    return [code, type](const http::RequestContext&) { return http::MetricsLabels{code, type}; };
  };
  // The labels are the row's, not what was sent.
  r.Handle("GET", "/fact", [](http::RequestContext& c) { c.JSON(404, {{"message", "ok"}}); },
           {.labels = fixed(200, "fact")});
  r.Handle("GET", "/slow", [](http::RequestContext&) { std::this_thread::sleep_for(std::chrono::milliseconds(15)); },
           {.labels = fixed(201, "slow")});
  r.Handle("GET", "/declined", [](http::RequestContext&) {},
           {.labels = [](const http::RequestContext&) { return std::optional<http::MetricsLabels>(); }});
  r.GET("/health", [](http::RequestContext& c) { c.JSON(200, {{"message", "ok"}}); });
  auto admin = r.Group("/admin");
  admin.Labels(ByRequestURI());
  admin.GET("/*rest", [](http::RequestContext& c) {
    c.String(400, "x");
    c.SetHandlerStatus(200);
  });

  EXPECT_EQ(r.Serve(Req("/fact")).status, 404);
  r.Serve(Req("/slow"));
  r.Serve(Req("/declined"));
  r.Serve(Req("/health"));
  r.Serve(Req("/missing"));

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
  EXPECT_EQ(text.find("ignored_"), std::string::npos);
  EXPECT_EQ(m->response_codes->Size(), 2u) << "declined, health and not-found record nothing";

  // Request URIs as labels: distinct values are capped, the rest fold into "other".
  EXPECT_EQ(r.Serve(Req("/admin/x?i=0")).status, 400);
  EXPECT_EQ(m->response_codes->WithLabelValues({"200", "/admin/x?i=0"}).Value(), 1);
  for (size_t i = 1; i < 3 * kMaxTypeLabelValues; ++i) r.Serve(Req("/admin/x?i=" + std::to_string(i)));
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
