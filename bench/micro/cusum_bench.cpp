// One CUSUM run over 1,000 series of 1,000 points each (baseline and evaluation) with
// the resolver stubbed and no anomaly, against a tight loop of the same sums.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "jobs/change_detection/testing/memory_kv.h"
#include "jobs/cusum/cusum.h"
#include "jobs/testing/stub_resolver.h"

namespace {

using namespace nta;
using namespace nta::jobs::cusum;
namespace model = graphql::model;

constexpr int kSeries = 1000;
constexpr int kPoints = 1000;

// User plus system time of the calling thread; anything run on another thread is left out.
double ThreadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Gives the same data at every call, so baseline and evaluation are equal and there is no shift to
// find.
graphql::graph::RefList<model::TimeseriesResponse> Data() {
  graphql::graph::RefList<model::TimeseriesResponse> out;
  for (int s = 0; s < kSeries; ++s) {
    auto r = std::make_shared<model::TimeseriesResponse>();
    // The name is the key that pairs a series in the evaluation with its baseline mean, so both
    // sets must number the series alike.
    r->name = fmt::format("host{:04}", s);
    // Values within 1 % of 1000: the sums stay inside their limits, so every point is walked.
    for (int p = 0; p < kPoints; ++p)
      r->values.push_back(std::make_shared<model::TimeseriesPoint>(
          model::TimeseriesPoint{{}, p % 2 ? json::Value(1000 + (p % 3)) : json::Value(1000.0 - (p % 3))}));
    out.push_back(std::move(r));
  }
  return out;
}

void BM_CusumRun(benchmark::State& state) {
  auto resolver = std::make_shared<nta::jobs::testing::StubResolver>();
  resolver->baseline = Data();
  resolver->evaluation = Data();
  // The manager sits on an in-memory store, so no disk or network time enters the run.
  auto [manager, st] = configmanager::ConfigManager::WithStore(
      config::BlankConfig(), std::make_shared<nta::jobs::testing::MemoryKV>(), configmanager::ManagerOptions{});
  if (!st) return state.SkipWithError("no manager");
  Deps deps{manager, resolver, std::make_shared<http::Client>(), {}, {}};
  ID org("org_Bench"), region("5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
  {
    // Lives until the end of the block, so it is released before the loop calls the job with this
    // manager.
    auto w = manager.Write();
    manager.CacheRegionConfig(region, config::BlankRegionConfig());
  }
  double cpu = 0;
  for (auto _ : state) {
    double c0 = ThreadCPUSeconds();
    auto ok = CusumDetectionJob(Context::Background(), org, region, deps);
    cpu += ThreadCPUSeconds() - c0;
    if (!ok) return state.SkipWithError(ok.error().Text().c_str());
  }
  // Average CPU per iteration in milliseconds: 0.5 s over 10 iterations gives 50.
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
}

// The floor: the same means and sums over the same points, nothing else.
void BM_CusumSumsFloor(benchmark::State& state) {
  auto baseline = Data();
  auto evaluation = Data();
  double cpu = 0;
  for (auto _ : state) {
    double c0 = ThreadCPUSeconds();
    // Made anew in each iteration, so filling and searching the map is part of the floor.
    std::unordered_map<std::string, double> mean;
    size_t n_all = 0;
    // The total, 1,000,000 points here, has to be known before the next loop, which divides each
    // value by it while adding.
    for (const auto& s : baseline) n_all += s->values.size();
    double fleet = 0;
    for (const auto& s : baseline) {
      double m = 0, n = static_cast<double>(s->values.size());
      for (const auto& p : s->values) {
        // The data holds doubles at even points and integers at odd ones, so each value is read by
        // its stored type.
        double v = p->value.is_number_float() ? p->value.get<double>() : static_cast<double>(p->value.get<int64_t>());
        // Adding v / n builds the mean in one pass with no division at the end. The fleet mean is
        // built the same way over all series, so a series counts by its number of points.
        m += v / n;
        fleet += v / static_cast<double>(n_all);
      }
      mean[s->name] = m;
    }
    int alerts = 0;
    for (const auto& s : evaluation) {
      // Looking up an unknown name would insert a mean of 0; both sets come from Data, so every
      // name is found. The two sums start from zero for each series.
      double m = mean[s->name], a = 0, b = 0;
      for (const auto& p : s->values) {
        double v = p->value.is_number_float() ? p->value.get<double>() : static_cast<double>(p->value.get<int64_t>());
        a += v - m;
        b += v - fleet;
        // The first sum follows the drift from the series' own mean, the second from the fleet's.
        // The values average about 1000, so the limits are near 250 either way, while the
        // deviations (0, 1, -2, 0, -1, 2, then again) nearly cancel every six points.
        if (a > 0.25 * m || a < -0.25 * m || b > 0.25 * fleet || b < -0.25 * fleet) ++alerts;
      }
    }
    // Makes the count a used result, so the compiler cannot drop the loops that lead to it.
    benchmark::DoNotOptimize(alerts);
    cpu += ThreadCPUSeconds() - c0;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations()) * 1e3;
}

BENCHMARK(BM_CusumRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CusumSumsFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
