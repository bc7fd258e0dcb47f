// Load on the upload route over loopback HTTP: 2,000 gzip fact sets of ~100 KB from 16
// clients, only the file backend on, against a tight loop that inflates and writes the
// same files with the same 16 threads. Reports uploads/s, p50/p99 latency, peak RSS and
// the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "backends/file/file.h"
#include "kv/noop.h"
#include "platform/http/client/client.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "upload/upload.h"
#include "utils/gzip.h"

namespace {

constexpr int kUploads = 2000;
constexpr int kClients = 16;

std::string FactSet(int seed) {
  nta::json::Value f = nta::json::Value::object();
  f["certname"] = "node" + std::to_string(seed);
  auto& v = f["values"] = nta::json::Value::object();
  for (int i = 0; i < 1500; ++i) v["fact_" + std::to_string(i)] = {{"value", "text " + std::to_string(i * seed)}, {"n", i}};
  auto& inv = f["package_inventory"] = nta::json::Value::array();
  for (int i = 0; i < 1600; ++i) inv.push_back({"lib" + std::to_string(i), "1." + std::to_string(i), "apt"});
  return nta::json::Encode(f);
}

double PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

void BM_UploadLoad(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("upload-load-" + std::to_string(::getpid()));
  nta::config::Config cfg = nta::config::BlankConfig();
  cfg.Backends.File.RootDir = (root / "server").string();
  auto mgr = nta::config::manager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
  auto file = *nta::backends::file::FileIngestionContext::NewContext(mgr);

  auto s = std::make_shared<nta::upload::UploadState>();
  s->backends = {file};
  s->store = std::make_shared<nta::kv::NoopKVStore>();
  s->cfgMgr = mgr;
  auto controller = std::make_shared<const nta::auth::BasicAuthAuthController>("bench", "secret");
  s->hooks.auth_controller = [controller](const nta::http::RequestContext&) { return controller; };
  s->hooks.access_token = [](const nta::http::RequestContext& c) { return c.Header("Authorization"); };
  auto router = std::make_shared<nta::http::Router>();
  router->Use([](nta::http::RequestContext& c) {
    c.Set<nta::types::ID>("organization", nta::types::ID("org_bench"));
    c.Next();
  });
  nta::upload::RegisterHandlerWith(*router, s);
  nta::http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  opts.io_threads = 4;
  opts.worker_threads = 16;
  nta::http::Server server(opts, router);
  if (!server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/qmx/cmd/v1";

  std::vector<std::string> bodies;
  for (int i = 0; i < 16; ++i) bodies.push_back(*nta::utils::Gzip(FactSet(i + 1)));
  size_t raw_size = FactSet(1).size();
  const std::string auth = nta::auth::BasicAuthorization("bench", "secret");

  for (auto _ : state) {
    std::vector<double> latencies(kUploads);
    std::atomic<int> next{0}, failures{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        nta::http::Client client;
        for (int i; (i = next.fetch_add(1)) < kUploads;) {
          nta::http::Request req;
          req.method = "POST";
          req.url = url + "?command=replace_facts&version=5&certname=node" + std::to_string(i) +
                    "&producer-timestamp=2024-01-02T03:04:05.678Z";
          req.headers.emplace_back("Authorization", auth);
          req.body = bodies[i % bodies.size()];
          auto start = std::chrono::steady_clock::now();
          auto resp = client.Do(nta::Context::Background().WithTimeout(std::chrono::seconds(60)), req);
          latencies[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          if (!resp || resp->status != 404) failures.fetch_add(1);
        }
      });
    }
    for (auto& t : clients) t.join();
    double server_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // The tight loop: the same inflating and writing, same thread count, no HTTP.
    fs::create_directories(root / "loop");
    std::atomic<int> lnext{0};
    auto t1 = std::chrono::steady_clock::now();
    std::vector<std::thread> loopers;
    for (int c = 0; c < kClients; ++c) {
      loopers.emplace_back([&] {
        for (int i; (i = lnext.fetch_add(1)) < kUploads;) {
          auto raw = nta::utils::Gunzip(bodies[i % bodies.size()], 512u << 20);
          std::ofstream out(root / "loop" / ("f" + std::to_string(i) + ".json"), std::ios::binary | std::ios::trunc);
          out.write(raw->data(), static_cast<std::streamsize>(raw->size()));
        }
      });
    }
    for (auto& t : loopers) t.join();
    double loop_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    std::sort(latencies.begin(), latencies.end());
    state.counters["uploads_per_s"] = kUploads / server_secs;
    state.counters["loop_per_s"] = kUploads / loop_secs;
    state.counters["ratio"] = loop_secs / server_secs;
    state.counters["p50_ms"] = latencies[kUploads / 2];
    state.counters["p99_ms"] = latencies[kUploads * 99 / 100];
    state.counters["failures"] = failures.load();
    state.counters["peak_rss_MiB"] = PeakRSSMiB();
    state.counters["fact_kB"] = raw_size / 1000.0;
    state.counters["gzip_kB"] = bodies[0].size() / 1000.0;
  }
  server.Stop();
  fs::remove_all(root);
}
BENCHMARK(BM_UploadLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
