// Forwarder throughput.
//
// Drain/N/W: N ready queue files (fact sets of about 2 kB) drained by W workers into an
// in-process upstream that decompresses each body and answers 200: the forwarder's own
// cost per document (read, gzip, post, unlink), without the upstream's backends.
// items_per_second is documents per second. bench/load/forwarder_drain.py measures the same
// against a real upstream instance.
// QueueData: one document written to the queue directory and offered to the channel
// (no workers), the cost an upload pays for the forwarder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backends/nta/nta.h"
#include "kv/noop.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "utils/gzip.h"

namespace {

using namespace nta;
namespace fs = std::filesystem;

const char* kTime = "2024-01-02T03:04:05.678Z";

std::string FactBody() {
  json::Value values = json::Value::object();
  for (int i = 0; i < 100; ++i) values[fmt::format("k{:03}", i)] = fmt::format("value {}", i);
  return json::Encode(json::Value{{"certname", "x"}, {"values", values}});
}

configmanager::ConfigManager Manager(const std::string& address, const std::string& queue, int workers) {
  config::Config cfg = config::BlankConfig();
  cfg.Backends.NTA.Address = address;
  cfg.Backends.NTA.QueuePath = queue;
  cfg.Backends.NTA.QueueWorkers = workers;
  cfg.Backends.NTA.UseSystemCAs = true;
  return configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
}

void Drain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  log::SetLevel(log::Level::warn);
  auto router = std::make_shared<http::Router>();
  router->POST("/qmx/cmd/v1", [](http::RequestContext& c) {
    auto body = utils::Gunzip(c.Body());
    c.JSON(body ? 404 : 406, {{"message", "ok"}});
  });
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  http::Server server(opts, router);
  if (!server.Start()) {
    state.SkipWithError("upstream did not start");
    return;
  }
  char tmpl[] = "/tmp/nta-fwdbench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string queue = std::string(tmpl) + "/queue";
  const std::string body = FactBody();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(queue);
    for (int i = 0; i < n; ++i) std::ofstream(fmt::format("{}/1-node{:05}_fact_5_{}", queue, i, kTime)) << body;
    state.ResumeTiming();
    auto fwd = backends::nta::NTAContext::NewContext(Manager(url, queue, workers));
    if (!fwd) {
      state.SkipWithError(fwd.error().Text().c_str());
      break;
    }
    if (!(*fwd)->WaitForSuccesses(Context::Background().WithTimeout(std::chrono::seconds(120)), n)) {
      state.SkipWithError("drain did not finish");
      break;
    }
    state.PauseTiming();
    fwd->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  fs::remove_all(tmpl);
  server.Stop();
}
BENCHMARK(Drain)->Args({1000, 1})->Args({1000, 4})->Args({1000, 16})->Unit(benchmark::kMillisecond)->UseRealTime();

// One post of the same gzip body straight through the HTTP client: the floor under
// Drain/N/1.
void ClientPost(benchmark::State& state) {
  log::SetLevel(log::Level::warn);
  auto router = std::make_shared<http::Router>();
  router->POST("/qmx/cmd/v1", [](http::RequestContext& c) {
    auto body = utils::Gunzip(c.Body());
    c.JSON(body ? 404 : 406, {{"message", "ok"}});
  });
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  http::Server server(opts, router);
  if (!server.Start()) {
    state.SkipWithError("upstream did not start");
    return;
  }
  http::Client client;
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.Port()) +
            "/qmx/cmd/v1?command=replace_facts&producer-timestamp=2024-01-02T03%3A04%3A05.678Z&certname=n&version=5";
  req.body = *utils::Gzip(FactBody());
  req.headers.emplace_back("Content-Type", "application/octet");
  for (auto _ : state) {
    auto resp = client.Do(Context::Background(), req);
    if (!resp || resp->status != 404) {
      state.SkipWithError("post failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  server.Stop();
}
BENCHMARK(ClientPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

void QueueData(benchmark::State& state) {
  log::SetLevel(log::Level::warn);
  char tmpl[] = "/tmp/nta-fwdbench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string queue = std::string(tmpl) + "/queue";
  auto fwd = backends::nta::NTAContext::NewContext(Manager("http://127.0.0.1:9", queue, 0));
  if (!fwd) {
    state.SkipWithError(fwd.error().Text().c_str());
    return;
  }
  const std::string body = FactBody();
  auto t = *time::Time::ParseMillis(kTime);
  int i = 0;
  for (auto _ : state) {
    // Stay below the channel's 1000 places: start over with a fresh forwarder.
    if (i == 900) {
      state.PauseTiming();
      fwd->reset();
      fs::remove_all(queue);
      fwd = backends::nta::NTAContext::NewContext(Manager("http://127.0.0.1:9", queue, 0));
      i = 0;
      state.ResumeTiming();
    }
    if (!(*fwd)->QueueData(fmt::format("node{}", i++), "fact", "5", t, body)) {
      state.SkipWithError("QueueData failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  fwd->reset();
  fs::remove_all(tmpl);
}
BENCHMARK(QueueData)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
