// Autogrouping over 10,000 hosts (one ~2 KB fact set each) with the resolver stubbed:
// the set-up's host pages and archive reads, its CPU time per host against a tight loop
// that encodes and writes the same facts, and the shipped clustering script's time on
// the files the set-up writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "jobs/autogrouping/autogrouping.h"
#include "jobs/change_detection/testing/memory_kv.h"
#include "jobs/testing/stub_resolver.h"

namespace {

using namespace nta;
using namespace nta::jobs::autogrouping;
using nta::jobs::testing::StubResolver;
namespace fs = std::filesystem;

constexpr int kHosts = 10000;
const ID kOrg("org_Bench");
const ID kRegion("5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");

// Sums user and system time of the calling thread alone, so work done in other threads or in a
// child process such as the script does not show up. The microsecond parts are added before
// dividing: 1 s user, 1 s system and 500000 us in all give 2.5.
double ThreadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

json::Value Facts(int host) {
  // The two remainders give four mixes of release and family: host 0 is 9/Debian, host 1 is
  // 8/RedHat, host 2 is 8/Debian and host 3 is 9/RedHat. The free memory runs from 1000 to 1006.
  json::Value v = {{"os", {{"release", {{"major", host % 3 ? "8" : "9"}}}, {"family", host % 2 ? "RedHat" : "Debian"}}},
                   {"hostname", fmt::format("host{}", host)},
                   {"memoryfree_mb", 1000 + host % 7}};
  // These forty strings make up the bulk of the set, and the host number in each keeps the sets of
  // two hosts from being equal.
  for (int i = 0; i < 40; ++i) v[fmt::format("fact_{:02}", i)] = fmt::format("value of fact {} on host {}", i, host);
  return v;
}

// Each host goes in twice under one certname: in hosts without facts, and in archived with its
// full fact set. The floor and the script benchmark use hosts for the names and look the facts up
// in archived.
std::shared_ptr<StubResolver> Fleet() {
  auto r = std::make_shared<StubResolver>();
  auto at = *time::Time::Parse("2026-03-01T00:00:00Z");
  for (int h = 0; h < kHosts; ++h) {
    std::string c = fmt::format("host{:05}", h);
    r->hosts.push_back(StubResolver::MakeHost(c, at));
    // One entry per host, which is what lets the other benchmarks read element [0] without
    // checking.
    r->archived[c].push_back(StubResolver::MakeHost(c, at, Facts(h)));
  }
  return r;
}

fs::path Scratch(const std::string& name) {
  // The process id keeps two runs at once apart, and the removal that follows clears what an
  // earlier process with the same id left behind.
  fs::path p = fs::temp_directory_path() / fmt::format("autogrouping-bench-{}-{}", ::getpid(), name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The job with a script that prints no groups: what remains is the set-up's own work.
void BM_AutogroupingSetup(benchmark::State& state) {
  // Built once before the loop, so making the fact sets is in neither the timing nor the CPU sum.
  auto resolver = Fleet();
  fs::path root = Scratch("setup");
  fs::create_directories(root / "jobs" / "node_clustering");
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before the job can start it. It prints a JSON object whose groups member is empty.
  std::ofstream(root / "jobs" / "node_clustering" / "main.py") << "print('{\"groups\":{}}')\n";
  Deps deps;
  deps.resolver = resolver;
  deps.kv = std::make_shared<nta::jobs::testing::MemoryKV>();
  deps.lock = std::make_shared<RunLock>();
  deps.job_directory = (root / "jobs").string();
  // The job's temporary root lies inside the scratch directory, so the last remove_all covers it
  // too.
  deps.tmp_root = root.string();
  double cpu = 0;
  for (auto _ : state) {
    // Both counts start at zero in each iteration, so the counters reported after the loop are
    // those of one run and not the sum of three.
    resolver->lost_host_calls = 0;
    resolver->archive_calls = 0;
    double c0 = ThreadCPUSeconds();
    auto st = AutogroupingGenerationJob(Context::Background(), kOrg, kRegion, deps);
    cpu += ThreadCPUSeconds() - c0;
    if (!st) return state.SkipWithError(st.error().Text().c_str());
  }
  state.counters["host_pages"] = resolver->lost_host_calls.load();
  state.counters["archive_reads"] = resolver->archive_calls.load();
  // Seconds over all iterations become microseconds for one host: 3 s over 3 iterations and 10,000
  // hosts is 100 us.
  state.counters["cpu_us_per_host"] = cpu / static_cast<double>(state.iterations()) / kHosts * 1e6;
  fs::remove_all(root);
}

// The floor: encode each host's facts and write its file, nothing else.
void BM_EncodeAndWriteFloor(benchmark::State& state) {
  auto resolver = Fleet();
  fs::path root = Scratch("floor");
  double cpu = 0;
  for (auto _ : state) {
    double c0 = ThreadCPUSeconds();
    // Creating and removing the directory are inside the measured span, so the floor pays for its
    // cleanup as well.
    fs::path dir = root / "d";
    fs::create_directory(dir);
    for (const auto& h : resolver->hosts) {
      const auto& facts = resolver->archived[h->certname][0]->facts;
      std::string body = json::Encode(facts->GetData());
      // O_EXCL refuses a file that already exists, so the removal at the end of each iteration is
      // needed: without it the second iteration would fail on the first host.
      int fd = ::open((dir / (h->certname + ".json")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::write(fd, body.data(), body.size()) < 0) return state.SkipWithError("write failed");
      ::close(fd);
    }
    fs::remove_all(dir);
    cpu += ThreadCPUSeconds() - c0;
  }
  state.counters["cpu_us_per_host"] = cpu / static_cast<double>(state.iterations()) / kHosts * 1e6;
  fs::remove_all(root);
}

// The shipped script over the 10,000 files the set-up writes.
void BM_ShippedScript(benchmark::State& state) {
  // Without the variable the path is relative, which works when the benchmark is started from the
  // source tree.
  const char* src = std::getenv("NTA_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/jobs/node_clustering/main.py";
  if (!fs::exists(script)) return state.SkipWithError("set NTA_SOURCE_DIR to the source tree");
  auto resolver = Fleet();
  fs::path dir = Scratch("script");
  // Each stream is closed before the next host's is opened, so the files are complete before the
  // timed loop begins.
  for (const auto& h : resolver->hosts)
    std::ofstream(dir / (h->certname + ".json")) << json::Encode(resolver->archived[h->certname][0]->facts->GetData());
  size_t groups = 0;
  for (auto _ : state) {
    ScriptResult r;
    auto st = RunScript(Context::Background(), {"python3", script, "--factdir", dir.string()}, kMaxScriptOutput,
                        kMaxLoggedStderr, r);
    if (!st) return state.SkipWithError(st.error().Text().c_str());
    // The parse is inside the loop, so its time is part of the figure, small as the output may be
    // beside 10,000 input files. The count kept is that of the last iteration.
    groups = json::Value::parse(r.out)["groups"].size();
  }
  state.counters["groups"] = static_cast<double>(groups);
  fs::remove_all(dir);
}

BENCHMARK(BM_AutogroupingSetup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EncodeAndWriteFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
// Wall time is used because the work happens in a python3 process, whose CPU time the benchmark's
// own thread does not show.
BENCHMARK(BM_ShippedScript)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
