// Load on the upload route over loopback HTTP, in process: 2,000 gzip fact sets of
// ~100 KB from 16 clients, only the file backend on, against a tight loop that inflates
// and writes the same documents through the same file backend with the same 16 threads.
// Reports uploads/s, p50/p99 latency, peak RSS and the ratio of the two rates.
// bench/compare/upload_load.py runs the same load against the built server and uses --loop.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "backends/file/file.h"
#include "backends/shared/documents.h"
#include "diff/diff.h"
#include "kv/noop.h"
#include "platform/http/client/client.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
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

// The request the upload route hands the backends for a fact set of the load.
nta::backends::DataUploadRequest FactRequest(std::string certname, std::string raw) {
  static const auto when = *nta::time::Time::ParseMillis("2024-01-02T03:04:05.678Z");
  nta::backends::DataUploadRequest req;
  req.Certname = std::move(certname);
  req.DocType = "fact";
  req.Version = "5";
  req.ProducerTimestamp = when;
  req.RawData = std::move(raw);
  return req;
}

// What the upload route does with an accepted fact set, without HTTP: inflate under the
// route's cap, then the file backend's write (an unnamed file given its name). Returns the
// seconds of the loop alone (the backend's set-up and its watcher's end are not timed).
double TightLoop(const nta::configmanager::ConfigManager& base, const std::string& dir,
               const std::vector<std::string>& bodies, int uploads, int threads) {
  nta::config::Config cfg = *base.Read();
  cfg.Backends.File.RootDir = dir;
  auto mgr = nta::configmanager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
  auto file = *nta::backends::file::FileIngestionContext::NewContext(mgr);
  nta::upload::UploadLimits limits;
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < threads; ++c) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < uploads;) {
        auto raw = nta::utils::Gunzip(bodies[i % bodies.size()], limits.max_inflated_bytes);
        auto req = FactRequest("node" + std::to_string(i), std::move(*raw));
        if (!file->UploadData(nta::Context::Background(), req, {})) std::abort();
      }
    });
  }
  for (auto& t : workers) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
  auto mgr = nta::configmanager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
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
  // The server's own thread counts, as the built server runs.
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

    // The tight loop: the same inflating and the same file backend writes, same thread
    // count, no HTTP.
    double loop_secs = TightLoop(mgr, (root / "loop").string(), bodies, kUploads, kClients);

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

std::vector<std::string> ReadBodies(const std::filesystem::path& dir) {
  std::vector<std::string> bodies;
  for (int n = 0;; ++n) {
    std::ifstream in(dir / ("body" + std::to_string(n) + ".gz"), std::ios::binary);
    if (!in) break;
    bodies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return bodies;
}

double CPUSeconds(const rusage& r) {
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return tv(r.ru_utime) + tv(r.ru_stime);
}

// upload_load_bench --loop DIR UPLOADS THREADS: the tight loop over DIR/body*.gz, for
// bench/compare/upload_load.py; prints the seconds taken and the CPU seconds of the process (the
// loop's set-up included), and removes what it wrote.
int LoopMain(char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = argv[2];
  auto bodies = ReadBodies(dir);
  if (bodies.empty()) return 2;
  nta::config::Config cfg = nta::config::BlankConfig();
  cfg.Backends.File.RootDir = (dir / "loop").string();
  auto mgr = nta::configmanager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  double secs = TightLoop(mgr, (dir / "loop").string(), bodies, std::atoi(argv[3]), std::atoi(argv[4]));
  getrusage(RUSAGE_SELF, &r1);
  fs::remove_all(dir / "loop");
  std::printf("%.6f %.6f\n", secs, CPUSeconds(r1) - CPUSeconds(r0));
  return 0;
}

// What the upload road does with a fact set when every backend is on, without the server
// or the peers: the fact set inflated and parsed once, then the bodies the backends send
// built from that one parse: the search document, the seen-paths HSET command (RESP), the
// archive's difference from the node's keystone, gzipped, and the file write of the file
// backend. Uploads go to NODES nodes in turn, as the load does; each node's keystone is
// made before the timing starts, as the server's warm-up round makes it. Returns the
// seconds of the loop; `work` counts the bodies built.
double BackendsLoop(const std::string& dir, const std::vector<std::string>& bodies, int uploads, int threads,
                    int nodes, std::atomic<uint64_t>& work) {
  nta::config::Config cfg = nta::config::BlankConfig();
  cfg.Backends.File.RootDir = dir;
  auto mgr = nta::configmanager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
  auto file = *nta::backends::file::FileIngestionContext::NewContext(mgr);
  nta::upload::UploadLimits limits;
  const nta::json::EncodeOptions doc_options{.escape_html = true};
  std::vector<std::shared_ptr<const nta::json::Value>> keystones(static_cast<size_t>(nodes));
  for (int n = 0; n < nodes; ++n) {
    auto raw = nta::utils::Gunzip(bodies[static_cast<size_t>(n) % bodies.size()], limits.max_inflated_bytes);
    keystones[static_cast<size_t>(n)] = std::make_shared<const nta::json::Value>(*nta::json::Parse(*raw));
  }
  auto resp = [](std::string& out, std::string_view arg) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  };
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < threads; ++c) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < uploads;) {
        const size_t node = static_cast<size_t>(i % nodes);
        auto raw = nta::utils::Gunzip(bodies[node % bodies.size()], limits.max_inflated_bytes);
        if (!raw) std::abort();
        auto doc = nta::json::Parse(*raw);
        if (!doc) std::abort();
        // The search document.
        auto es = nta::backends::EncodeCleanFacts(*doc, nullptr, doc_options);
        // The seen paths as the HSET command.
        auto paths = nta::backends::CleanFactsLeafPaths(*doc);
        if (!es || !paths) std::abort();
        std::string hset = "*" + std::to_string(2 + 2 * paths->size()) + "\r\n";
        resp(hset, "HSET");
        resp(hset, "nta-seen-key");
        for (const auto& p : *paths) {
          resp(hset, p);
          resp(hset, "1");
        }
        // The archive's difference, compressed as it is written.
        auto diffed = nta::diff::DiffDocument(*keystones[node], *doc);
        if (!diffed) std::abort();
        diffed->TargetLink = "fact_node.json.gz";
        auto gz = nta::utils::Gzip(nta::diff::EncodeDiffed(*diffed));
        // The file backend's write.
        auto req = FactRequest("node" + std::to_string(node), std::move(*raw));
        if (!gz || !file->UploadData(nta::Context::Background(), req, {})) std::abort();
        work.fetch_add(es->size() + hset.size() + gz->size() + req.RawData.size());
      }
    });
  }
  for (auto& t : workers) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// upload_load_bench --backends-loop DIR UPLOADS THREADS NODES: BackendsLoop over
// DIR/body*.gz, for bench/load/upload_backends_load.py; prints the seconds taken, the CPU
// seconds of the loop and the bytes of the bodies it built, and removes what it wrote.
int BackendsLoopMain(char** argv) {
  namespace fs = std::filesystem;
  fs::path dir = argv[2];
  auto bodies = ReadBodies(dir);
  const int uploads = std::atoi(argv[3]), threads = std::atoi(argv[4]), nodes = std::atoi(argv[5]);
  if (bodies.empty() || uploads <= 0 || threads <= 0 || nodes <= 0) return 2;
  std::atomic<uint64_t> work{0};
  rusage r0{}, r1{};
  double secs = 0;
  {
    // The CPU of the loop alone: the keystones are made inside, before the clock starts,
    // so their share is taken out by timing a loop of no uploads first.
    getrusage(RUSAGE_SELF, &r0);
    BackendsLoop((dir / "loop").string(), bodies, 0, threads, nodes, work);
    getrusage(RUSAGE_SELF, &r1);
  }
  const double setup = CPUSeconds(r1) - CPUSeconds(r0);
  getrusage(RUSAGE_SELF, &r0);
  secs = BackendsLoop((dir / "loop").string(), bodies, uploads, threads, nodes, work);
  getrusage(RUSAGE_SELF, &r1);
  fs::remove_all(dir / "loop");
  std::printf("%.6f %.6f %llu\n", secs, std::max(0.0, CPUSeconds(r1) - CPUSeconds(r0) - setup),
              static_cast<unsigned long long>(work.load()));
  return 0;
}

// upload_load_bench --client PORT DIR UPLOADS CLIENTS [NODES]: posts the fact sets of
// DIR/body*.gz over keep-alive connections with blocking sockets, one thread per client,
// and prints "seconds cpu_seconds failures" and then one latency (ms) per line. A cheap
// client, so that the server and not the load generator is measured. Upload i is for
// node<i>, or with NODES for node<i % NODES> (which always gets the same fact set).
int ClientMain(char** argv, int nodes) {
  static constexpr std::string_view kAccepted = R"({"message":"ok"})";
  const int port = std::atoi(argv[2]);
  auto bodies = ReadBodies(argv[3]);
  const int uploads = std::atoi(argv[4]), clients = std::atoi(argv[5]);
  if (bodies.empty() || uploads <= 0 || clients <= 0) return 2;
  std::vector<double> latencies(static_cast<size_t>(uploads));
  std::atomic<int> next{0}, failures{0};
  auto exchange = [&](int fd, int i) -> bool {
    const std::string& body = bodies[static_cast<size_t>(i) % bodies.size()];
    std::string req = fmt::format(
        "POST /qmx/cmd/v1?command=replace_facts&version=5&certname=node{}&producer-timestamp=2024-01-02T03:04:05.678Z "
        "HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n",
        nodes > 0 ? i % nodes : i, port, body.size());
    req += body;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        if (cl == std::string::npos) cl = in.find("content-length: ");
        size_t len = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        // The route's answer to an accepted document.
        if (in.size() >= end + 4 + len) return in.compare(9, 3, "404") == 0 && in.substr(end + 4, len) == kAccepted;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  };
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      for (int i; (i = next.fetch_add(1)) < uploads;) {
        auto start = std::chrono::steady_clock::now();
        if (!up || !exchange(fd, i)) {
          failures.fetch_add(1);
          up = false;
        }
        latencies[static_cast<size_t>(i)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  double cpu = CPUSeconds(r1) - CPUSeconds(r0);
  std::printf("%.6f %.6f %d\n", secs, cpu, failures.load());
  for (double l : latencies) std::printf("%.4f\n", l);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--loop") == 0) return LoopMain(argv);
  if (argc == 6 && std::strcmp(argv[1], "--client") == 0) return ClientMain(argv, 0);
  if (argc == 7 && std::strcmp(argv[1], "--client") == 0) return ClientMain(argv, std::atoi(argv[6]));
  if (argc == 6 && std::strcmp(argv[1], "--backends-loop") == 0) return BackendsLoopMain(argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
