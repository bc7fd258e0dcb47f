// Load on the upload route over loopback HTTP, in process: 2,000 gzip fact sets of
// ~100 KB from 16 clients, only the file backend on, against a tight loop that inflates
// and writes the same documents through the same file backend with the same 16 threads.
// Reports uploads/s, p50/p99 latency, peak RSS and the ratio of the two rates.
// bench/upload_load.py runs the same load against the built server and uses --loop.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "platform/time/time.h"
#include "upload/upload.h"
#include "utils/gzip.h"

namespace {

// Builds sixteen compressed documents, then times two consumers of them: client threads posting to
// an HTTP server started in the same process, and a plain thread pool calling the file backend
// directly. In both, threads claim upload numbers from a shared atomic counter, and the number
// picks the document and the node name, so the two runs handle the same work. The server run comes
// first and the loop second, each timed by its own clock, and the counters are worked out from
// those times. With --loop the server is left out and only the thread pool runs, over documents
// read from disk.
constexpr int kUploads = 2000;
constexpr int kClients = 16;

// The seed changes the fact texts, so documents differ in content but keep one shape. Fact 3 reads
// "text 3" for seed 1 and "text 6" for seed 2; seed 0 would make every text "text 0".
std::string FactSet(int seed) {
  nta::json::Value f = nta::json::Value::object();
  f["certname"] = "node" + std::to_string(seed);
  auto& v = f["values"] = nta::json::Value::object();
  for (int i = 0; i < 1500; ++i) v["fact_" + std::to_string(i)] = {{"value", "text " + std::to_string(i * seed)}, {"n", i}};
  auto& inv = f["package_inventory"] = nta::json::Value::array();
  for (int i = 0; i < 1600; ++i) inv.push_back({"lib" + std::to_string(i), "1." + std::to_string(i), "apt"});
  return nta::json::Encode(f);
}

// What the upload route does with an accepted fact set, without HTTP: inflate under the
// route's cap, then the file backend's write (temporary file and rename).
void TightLoop(const nta::config::manager::ConfigManager& base, const std::string& dir,
               const std::vector<std::string>& bodies, int uploads, int threads) {
  // A copy, so that pointing it at another directory leaves the caller's configuration alone.
  nta::config::Config cfg = *base.Read();
  cfg.Backends.File.RootDir = dir;
  auto mgr = nta::config::manager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
  auto file = *nta::backends::file::FileIngestionContext::NewContext(mgr);
  auto when = *nta::time::Time::ParseMillis("2024-01-02T03:04:05.678Z");
  nta::upload::UploadLimits limits;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int c = 0; c < threads; ++c) {
    workers.emplace_back([&] {
      // Each number is handed out once, and a thread stops when it draws one at or past the limit.
      // With 16 bodies, upload 17 uses body 1, and 2,000 uploads use each body 125 times.
      for (int i; (i = next.fetch_add(1)) < uploads;) {
        auto raw = nta::upload::InflateBody(bodies[i % bodies.size()], limits.max_inflated_bytes);
        nta::backends::DataUploadRequest req;
        req.Certname = "node" + std::to_string(i);
        req.DocType = "fact";
        req.Version = "5";
        req.ProducerTimestamp = when;
        req.RawData = std::move(*raw);
        // A failed write ends the process, so a rate is never reported for a loop that skipped
        // work.
        if (!file->UploadData(nta::Context::Background(), req, {})) std::abort();
      }
    });
  }
  for (auto& t : workers) t.join();
}

// Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process, so clients, server
// and tight loop all count towards it.
double PeakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

void BM_UploadLoad(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The process id keeps runs going on at the same time out of each other's directories.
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
  // Port 0 lets the system choose a free port, so the URL can be built only after Start, from
  // Port().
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
  // Encoded and compressed before any clock starts, so neither cost enters the rates. Seeds run
  // from 1 to 16.
  for (int i = 0; i < 16; ++i) bodies.push_back(*nta::utils::Gzip(FactSet(i + 1)));
  size_t raw_size = FactSet(1).size();
  const std::string auth = nta::auth::BasicAuthorization("bench", "secret");

  for (auto _ : state) {
    // Sized up front: each client writes only the slots of the numbers it drew, so no lock is
    // needed, and sorting waits until all have joined.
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

    // The tight loop: the same inflating and the same file backend writes, same thread
    // count, no HTTP.
    auto t1 = std::chrono::steady_clock::now();
    // Writes beside the server's directory, under the same root, so both runs use the same disk
    // without sharing files.
    TightLoop(mgr, (root / "loop").string(), bodies, kUploads, kClients);
    double loop_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    std::sort(latencies.begin(), latencies.end());
    state.counters["uploads_per_s"] = kUploads / server_secs;
    state.counters["loop_per_s"] = kUploads / loop_secs;
    // The server's rate over the loop's; the upload count cancels out. A loop of 2 s against a
    // server run of 4 s gives 0.5.
    state.counters["ratio"] = loop_secs / server_secs;
    state.counters["p50_ms"] = latencies[kUploads / 2];
    // Multiplied before dividing, since 99 / 100 is 0 in integers: index 1980 of the 2,000 sorted
    // latencies.
    state.counters["p99_ms"] = latencies[kUploads * 99 / 100];
    state.counters["failures"] = failures.load();
    state.counters["peak_rss_MiB"] = PeakRSSMiB();
    state.counters["fact_kB"] = raw_size / 1000.0;
    state.counters["gzip_kB"] = bodies[0].size() / 1000.0;
  }
  // Stopped before the tree is removed, so that the server is not writing into it meanwhile.
  server.Stop();
  fs::remove_all(root);
}
// One iteration is already the full load. The work happens on other threads, so wall time is used
// rather than the main thread's CPU time.
BENCHMARK(BM_UploadLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// upload_load_bench --loop DIR UPLOADS THREADS: the tight loop over DIR/body*.gz, for
// bench/upload_load.py; prints the seconds taken and removes what it wrote.
int LoopMain(char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = argv[2];
  std::vector<std::string> bodies;
  // Numbering starts at 0 and must have no gaps: with body0, body1 and body3 present, only the
  // first two are read.
  for (int n = 0;; ++n) {
    std::ifstream in(dir / ("body" + std::to_string(n) + ".gz"), std::ios::binary);
    if (!in) break;
    bodies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An empty list would also make the loop's modulo divide by zero.
  if (bodies.empty()) return 2;
  nta::config::Config cfg = nta::config::BlankConfig();
  cfg.Backends.File.RootDir = (dir / "loop").string();
  auto mgr = nta::config::manager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
  auto t0 = std::chrono::steady_clock::now();
  TightLoop(mgr, (dir / "loop").string(), bodies, std::atoi(argv[3]), std::atoi(argv[4]));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Only the loop's own output goes; the body files belong to the caller and stay.
  fs::remove_all(dir / "loop");
  std::printf("%.6f\n", secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library sees the arguments, as --loop is not one of its flags.
  // Five counts the program name, the flag and its three values.
  if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) return LoopMain(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
