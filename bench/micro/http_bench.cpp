// Listener-layer costs: router dispatch of /health, the request-metrics middleware, and
// (with --serve) a /health server for bench/load/http_bench.sh to load with wrk.
//
//   http_bench                      Google Benchmark of the in-process costs
//   http_bench --serve PORT [CERT KEY]   serve /health (plain, or TLS) until killed;
//                                   BENCH_IO sets the I/O thread count
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "metrics/metrics.h"
#include "requestvalues/requestvalues.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

using namespace nta;

http::IncomingRequest HealthRequest() {
  http::IncomingRequest r;
  r.method = "GET";
  r.target = "/health";
  r.path = "/health";
  r.headers.emplace("Host", "127.0.0.1");
  r.headers.emplace("User-Agent", "bench");
  r.headers.emplace("Accept", "*/*");
  return r;
}

void Health(http::RequestContext& c) { c.JSON(200, {{"message", "ok"}}); }

void BM_RouterHealth(benchmark::State& state) {
  http::Router r;
  r.GET("/health", Health);
  r.POST("/:region", Health);
  r.POST("/organization", Health);
  for (auto _ : state) benchmark::DoNotOptimize(r.Serve(HealthRequest()));
}
BENCHMARK(BM_RouterHealth);

// A counted request: the route's row gives its labels, so the middleware increments the
// counter and observes the histogram.
const http::RouteOptions kCounted{
    .labels = [](const http::RequestContext&) { return std::optional<http::MetricsLabels>({200, "fact"}); }};

void BM_RouterCountedWithMetrics(benchmark::State& state) {
  http::Router r;
  r.Use(metrics::PromMetrics("nta"));
  r.Handle("GET", "/health", Health, kCounted);
  for (auto _ : state) benchmark::DoNotOptimize(r.Serve(HealthRequest()));
}
BENCHMARK(BM_RouterCountedWithMetrics);

void BM_RouterCountedWithoutMetrics(benchmark::State& state) {
  http::Router r;
  r.Handle("GET", "/health", Health, kCounted);
  for (auto _ : state) benchmark::DoNotOptimize(r.Serve(HealthRequest()));
}
BENCHMARK(BM_RouterCountedWithoutMetrics);

int Serve(int argc, char** argv) {
  auto router = std::make_shared<http::Router>();
  router->Use(metrics::PromMetrics("nta"));
  // BENCH_POOL=1 runs /health on a task of its own, as a blocking route would be.
  const char* pool = std::getenv("BENCH_POOL");
  router->Handle("GET", "/health", Health, {.non_blocking = !(pool && std::strcmp(pool, "1") == 0)});
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = argv[2];
  if (const char* io = std::getenv("BENCH_IO")) opts.io_threads = static_cast<unsigned>(std::atoi(io));
  if (argc >= 5) {
    opts.tls = std::make_shared<http::TLSOptions>();
    opts.tls->cert_file = argv[3];
    opts.tls->key_file = argv[4];
    opts.tls->client_auth = http::ClientAuth::kRequest;
    opts.limits.read_header_timeout = http::kTLSReadHeaderTimeout;
  }
  http::Server server(opts, router);
  auto st = server.Serve();
  if (!st) {
    fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
