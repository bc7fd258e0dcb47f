// The scheduler with 1,000 regions of 5 jobs each and a table of no-op jobs: threads
// at rest against one region, the cost of one due-list search against 5,000 cron waits,
// and a burst of 1,000 region writes against the lists rebuilt.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "jobs/change_detection/testing/memory_kv.h"
#include "platform/task/task_group.h"
#include "scheduler/scheduler.h"
#include "utils/duration.h"

namespace {

using namespace nta;
using namespace std::chrono_literals;
using types::ID;

constexpr int kRegions = 1000;

// Pads the number to the twelve digits of a UUID's last group, so 7 ends in 000000000007 and each
// index gives a distinct, well-formed id.
ID RegionID(int i) { return ID(fmt::format("6a1b2c3d-4e5f-4a6b-8c7d-{:012}", i)); }

// Each directory under /proc/self/task is one live thread of this process, the calling one
// included.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Starts from the default table and replaces four entries with a job that succeeds at once;
// entries not named here keep their defaults.
scheduler::JobTable NoopTable() {
  scheduler::JobTable t = scheduler::DefaultJobTable();
  auto noop = [](const Context&, const ID&, const ID&, const scheduler::JobEnv&) -> Status { return {}; };
  t.autogrouping = t.change_detection = t.lost_nodes = t.cusum = noop;
  return t;
}

void Configure(config::RegionConfig& c) {
  // Nothing comes due while the bench runs.
  c.Jobs.Autogroups.Enabled = true;
  c.Jobs.Autogroups.RunTime = "0 3 * * *";
  c.Jobs.ChangeDetection.Enabled = true;
  c.Jobs.ChangeDetection.RunTime = "15 3 * * *";
  c.Jobs.LostNodes.Enabled = true;
  c.Jobs.LostNodes.RunTime = "30 3 * * 1";
  // Two alerts on top of the three jobs above make five per region. The five schedules are
  // repeated in BM_Scheduler, so change both together.
  c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>{{"memory", "45 3 1 * *"}, {"swap", "@monthly"}};
}

// The lock obtained with the configuration is handed back with the edited copy, so loading and
// writing belong together as one update.
void Write(const configmanager::ConfigManager& m, const ID& region) {
  auto w = m.LoadRegionConfigWrite(Context::Background(), ID("org_Bench"), region);
  Configure(w->config);
  (void)m.WriteRegionConfig(Context::Background(), ID("org_Bench"), region, w->lock, std::move(w->config));
}

// Polls every 5 ms and checks once more after the loop, so a condition met right at the limit
// still counts. `pred` runs repeatedly and must have no side effects.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return pred();
}

void BM_Scheduler(benchmark::State& state) {
  for (auto _ : state) {
    auto kv = std::make_shared<jobs::testing::MemoryKV>();
    auto [m, st] = configmanager::ConfigManager::WithStore(config::BlankConfig(), kv, {});
    m.Write()->Jobs.Enabled = true;
    auto s = *scheduler::NewSchedulerContext(Context::Background(), scheduler::JobEnv{.manager = m}, NoopTable());
    task::TaskGroup tasks;
    tasks.Spawn("scheduler", [s](std::stop_token stop, const Context& ctx) { s->Run(stop, ctx); });

    Write(m, RegionID(0));
    WaitFor([&] { return s->Rebuilds() == 1; }, 10s);
    // Lets threads that were only needed for the rebuild finish before the count; the same pause
    // precedes the second count.
    std::this_thread::sleep_for(100ms);
    size_t one_region = ThreadCount();

    auto burst = std::chrono::steady_clock::now();
    for (int i = 1; i <= kRegions; ++i) Write(m, RegionID(i));
    // Region 0 was rebuilt already, so 1,000 more writes must bring the count to exactly 1001, one
    // rebuild per write. Otherwise the wait runs out after 60 s and burst_complete is 0.
    bool all = WaitFor([&] { return s->Rebuilds() == kRegions + 1; }, 60s);
    double burst_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burst).count();
    std::this_thread::sleep_for(100ms);
    size_t many_regions = ThreadCount();

    size_t jobs = 0;
    // With five jobs in each of the 1001 regions this comes to 5005.
    for (const auto& [r, list] : s->Jobs()) jobs += list.size();

    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    constexpr int kSearches = 20;
    auto t0 = std::chrono::steady_clock::now();
    // Every search gets the same `now`, and the average over 20 evens out noise.
    for (int i = 0; i < kSearches; ++i) benchmark::DoNotOptimize(s->FindNextJob(now));
    double search_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kSearches;

    const char* schedules[] = {"0 3 * * *", "15 3 * * *", "30 3 * * 1", "45 3 1 * *", "@monthly"};
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000; ++i) benchmark::DoNotOptimize(utils::CalculateNapTimeTimezone(schedules[i % 5], ""));
    double naps_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    state.counters["jobs"] = static_cast<double>(jobs);
    state.counters["threads_1_region"] = static_cast<double>(one_region);
    state.counters["threads_1000_regions"] = static_cast<double>(many_regions);
    state.counters["extra_threads"] = static_cast<double>(many_regions) - static_cast<double>(one_region);
    // Leaves out the rebuild for region 0, which came before the burst.
    state.counters["lists_rebuilt"] = static_cast<double>(s->Rebuilds() - 1);
    state.counters["burst_complete"] = all ? 1 : 0;
    state.counters["burst_ms"] = burst_ms;
    state.counters["due_search_ms"] = search_ms;
    state.counters["naps_5000_ms"] = naps_ms;
    state.counters["search_ratio"] = search_ms / naps_ms;
    // The task running the scheduler is stopped before the scheduler itself is closed.
    tasks.Stop();
    s->Close();
  }
}
// One iteration, as each pass builds everything anew. The benchmark's own time includes the waits
// and pauses, so the counters are the results to read.
BENCHMARK(BM_Scheduler)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
