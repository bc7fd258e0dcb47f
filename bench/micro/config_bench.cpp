// Region configuration reads under contention, and building a region's filter set.
//
// LoadRegionConfig/hit: a cached region read by N threads while one writer keeps
// replacing the cache entry (TrackPaths on the local store). LoadRegionConfig/miss: a
// region that was never written, so every read goes to the store. AllFilters: blank and
// large (2000 tracked paths) regions.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "configmanager/manager.h"
#include "kv/local.h"

namespace {

using nta::Context;
using nta::configmanager::ConfigManager;
using nta::types::ID;

const ID kOrg("org_bench");
const ID kHit("0b7e6f5a-1c2d-4e3f-8a9b-0c1d2e3f4a5b");
const ID kMiss("9f8e7d6c-5b4a-4321-8fed-cba987654321");

struct Fixture {
  std::string dir;
  ConfigManager manager;
  std::atomic<bool> stop{false};
  std::thread writer;

  Fixture() {
    char tmpl[] = "/tmp/nta-config-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    auto store = nta::kv::InitLocalKVStore(dir + "/kv");
    manager = ConfigManager::WithStore(nta::config::BlankConfig(), *store, {}).first;
    (void)manager.TrackPaths(Context::Background(), {"kernel"}, "facts", kOrg, kHit);
    writer = std::thread([this] {
      int i = 0;
      while (!stop) (void)manager.TrackPaths(Context::Background(), {"p" + std::to_string(i++ % 50)}, "facts", kOrg, kHit);
    });
  }
  ~Fixture() {
    stop = true;
    writer.join();
    std::filesystem::remove_all(dir);
  }
};

Fixture* g_fixture = nullptr;

void Setup(const benchmark::State&) { g_fixture = new Fixture(); }
void Teardown(const benchmark::State&) {
  delete g_fixture;
  g_fixture = nullptr;
}

void BM_LoadRegionConfigHit(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = g_fixture->manager.LoadRegionConfig(Context::Background(), kOrg, kHit);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadRegionConfigHit)->Setup(Setup)->Teardown(Teardown)->Threads(16)->UseRealTime();

void BM_LoadRegionConfigMiss(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = g_fixture->manager.LoadRegionConfig(Context::Background(), kOrg, kMiss);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadRegionConfigMiss)->Setup(Setup)->Teardown(Teardown)->Threads(16)->UseRealTime();

void BM_AllFilters(benchmark::State& state) {
  nta::config::RegionConfig region = nta::config::BlankRegionConfig();
  if (state.range(0) > 0) {
    std::vector<std::string> paths;
    for (int i = 0; i < state.range(0); ++i) paths.push_back("facts.group" + std::to_string(i % 40) + ".path" + std::to_string(i));
    region.Filters.Facts.Fields = paths;
    region.Filters.Reports.Fields = paths;
    region.Filters.FactArchive.Fields = std::vector<std::string>(paths.begin(), paths.begin() + 100);
  }
  for (auto _ : state) {
    auto set = region.AllFilters();
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_AllFilters)->Arg(0)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
