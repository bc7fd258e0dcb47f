// The Kubernetes frontend against the stand-in: 5,000 pods and 500 nodes into a
// counting backend. Reports the list calls, the run's CPU per object against a tight
// loop that parses the same pages and builds and encodes the same documents, and the
// peak RSS growth of a run over 50,000 pods against that over 5,000.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frontends/kube/kube.h"
#include "frontends/testing/recording.h"
#include "jobs/change_detection/testing/memory_kv.h"
#include "testing/standin.h"

namespace {

using namespace nta;
using types::ID;
using frontends::testing::Control;
using frontends::testing::RecordingBackend;

double ThreadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  return 0;
}

struct Run {
  Status status;
  uint64_t calls = 0;
  uint64_t objects = 0;
  double cpu = 0;
  long rss_growth = 0;
};

// `baseline`: the RSS before any run, so that what a run keeps and what it peaks at are
// both measured from the same floor.
Run Fetch(const configmanager::ConfigManager& m, long baseline) {
  auto cfg = m.LoadRegionConfig(Context::Background(), ID(), ID());
  clients::kube::LoadingRules none;
  auto f = frontends::kube::NewFrontend(Context::Background(), **cfg, m, &none);
  if (!f) {
    Run r;
    r.status = std::unexpected(f.error());
    return r;
  }
  auto backend = std::make_shared<RecordingBackend>("counting", false, false);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  double cpu0 = ThreadCPUSeconds();
  Run r;
  r.status = (*f)->UploadAllResources(Context::Background(), ID(), ID(), {backend}, {});
  r.cpu = ThreadCPUSeconds() - cpu0;
  r.rss_growth = ProcStatus("VmHWM") - baseline;
  r.calls = (*f)->Calls();
  r.objects = backend->calls.load();
  return r;
}

// The same pages, fetched beforehand; the timed part parses them and builds, encodes
// and hands on the same documents.
double Floor(const std::string& dir, const std::string& server, uint64_t* objects) {
  http::ClientOptions o;
  o.ca_file = dir + "/ca.pem";
  http::Client c(o);
  std::vector<std::pair<std::string, std::string>> pages;  // kind, body
  for (auto [kind, path] : {std::pair<std::string, std::string>{"pod", clients::kube::PodsPath("default")},
                            {"node", clients::kube::NodesPath()}}) {
    std::string cont;
    do {
      http::Request req;
      req.url = server + path + "?limit=100" + (cont.empty() ? "" : "&continue=" + http::EscapeQuery(cont));
      req.bearer = "kube-token";
      auto resp = c.Do(Context::Background(), req);
      if (!resp || resp->status != 200) return 0;
      cont = (*json::Parse(resp->body))["metadata"].value("continue", "");
      pages.emplace_back(kind, std::move(resp->body));
    } while (!cont.empty());
  }
  auto backend = std::make_shared<RecordingBackend>("counting", false, false);
  time::Time producer = time::Time::Now();
  double cpu0 = ThreadCPUSeconds();
  for (const auto& [kind, body] : pages) {
    auto doc = *json::Parse(body);
    for (const auto& item : doc["items"]) {
      std::string certname = frontends::kube::GenerateResourceName("", kind, item["metadata"]["name"].get<std::string>());
      backends::DataUploadRequest req{certname, "fact", "v1", producer,
                                      frontends::kube::Document(certname, producer, item), ID(), ID()};
      (void)backend->UploadData(Context::Background().WithTimeout(std::chrono::seconds(60)), req, {});
    }
  }
  double cpu = ThreadCPUSeconds() - cpu0;
  *objects = backend->calls.load();
  return cpu;
}

void BM_KubeFrontend(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nta-kube-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  nta::standins::StandIn api;
  if (auto started = api.Start("kube_api.py", {"--dir", dir}); !started)
    return state.SkipWithError(started.error().Text().c_str());
  std::string url = api.URL("https"), ca = dir + "/ca.pem";

  auto kv = std::make_shared<jobs::testing::MemoryKV>();
  auto [m, st] = configmanager::ConfigManager::WithStore(config::BlankConfig(), kv, {});
  {
    auto w = m.Write();
    w->Frontends.Kube.Enabled = true;
    w->Frontends.Kube.ConfigPath = dir + "/kubeconfig";
  }
  for (auto _ : state) {
    (void)Control(url + "/_config", {{"nodes", 500}, {"pods", {{"default", 5000}}}}, ca);
    long baseline = ProcStatus("VmRSS");
    Run small = Fetch(m, baseline);
    if (!small.status) return state.SkipWithError(small.status.error().Text().c_str());
    (void)Control(url + "/_config", {{"nodes", 500}, {"pods", {{"default", 50000}}}}, ca);
    Run large = Fetch(m, baseline);
    if (!large.status) return state.SkipWithError(large.status.error().Text().c_str());
    // Last: its pages, held all at once, would count in a later run's growth.
    (void)Control(url + "/_config", {{"nodes", 500}, {"pods", {{"default", 5000}}}}, ca);
    uint64_t floor_objects = 0;
    double floor = Floor(dir, url, &floor_objects);

    state.counters["list_calls"] = static_cast<double>(small.calls);
    state.counters["objects"] = static_cast<double>(small.objects);
    state.counters["job_cpu_us_per_object"] = 1e6 * small.cpu / static_cast<double>(small.objects);
    state.counters["floor_cpu_us_per_object"] = 1e6 * floor / static_cast<double>(floor_objects);
    state.counters["cpu_ratio"] = small.cpu / floor;
    state.counters["rss_growth_5k_MB"] = small.rss_growth / 1e6;
    state.counters["rss_growth_50k_MB"] = large.rss_growth / 1e6;
    state.counters["rss_ratio"] = static_cast<double>(large.rss_growth) / static_cast<double>(small.rss_growth);
    state.counters["list_calls_50k"] = static_cast<double>(large.calls);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KubeFrontend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
