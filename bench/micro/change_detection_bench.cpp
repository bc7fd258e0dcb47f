// One change-detection run over 10,000 hosts (one ~2 KB fact set each, 1 % changed,
// pages of 1000) against the search and webhook stand-ins. Reports the search round
// trips, key-value operations and posts, the run's CPU time against a tight loop that
// parses the same pages and encodes the same records, and the peak RSS growth against
// the stored records' bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>

#include "jobs/change_detection/change_detection.h"
#include "jobs/change_detection/testing/memory_kv.h"
#include "webhooks/testing/standin.h"

namespace {

using namespace nta;
using namespace nta::jobs::change_detection;

constexpr int kHosts = 10000;
// Given to the job as its scan size, so 10,000 documents fill ten pages.
constexpr int kPage = 1000;

// Counts the calling thread only. The job and the floor are both measured from the benchmark's
// thread, so the two figures are comparable for the work done there.
double ThreadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// VmRSS / VmHWM in bytes.
long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The match must start the line and include the colon, so a longer field name cannot match. The
  // number is read past the leading blanks and up to the unit, and kB become bytes: 2048 kB gives
  // 2097152.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  // Reached when the field is not listed; 0 then stands for an unknown size.
  return 0;
}

// The release is the only part that can differ between two sets for the same host, so passing
// another release is what makes a change.
json::Value Facts(int host, const std::string& release) {
  json::Value v = {{"os", {{"release", {{"major", release}}}, {"family", "RedHat"}}}, {"hostname", fmt::format("host{}", host)}};
  for (int i = 0; i < 40; ++i) v[fmt::format("fact_{:02}", i)] = fmt::format("value of fact {} on host {}", i, host);
  return v;
}

void BM_ChangeDetectionRun(benchmark::State& state) {
  webhooks::testing::Standin es, hook;
  // Start returns the reason for a failure, and an empty string means it is running.
  if (auto why = es.Start("elasticsearch.py"); !why.empty()) return state.SkipWithError(why.c_str());
  if (auto why = hook.Start(); !why.empty()) return state.SkipWithError(why.c_str());

  ID org("org_Bench"), region("5f0c1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
  std::string index = *types::GetNamespacedKey(org, region, "fact");
  // The times hang together: the stored records are from 09:15:30, the last run is at 10:10:30,
  // the documents start at 10:15:30 and the run's clock says 10:20:30. Moving one of them can push
  // documents out of the span between last run and now.
  time::Time now = *time::Time::Parse("2026-03-04T10:20:30Z");
  time::Time produced = now.Add(-std::chrono::minutes(5));

  auto kv = std::make_shared<jobs::testing::MemoryKV>();
  es.Call("PUT", "/" + index, R"({"mappings":{"properties":{"producer_timestamp":{"type":"date"}}}})");
  for (int h = 0; h < kHosts; ++h) {
    std::string certname = fmt::format("host{:05}", h);
    json::Value before = Facts(h, "7");
    // Every host gets an earlier record with release 7, so the run has something to compare each
    // document with.
    kv->Set(Context::Background(), org, region, certname,
            EncodeAgentInformation(certname, produced.Add(-std::chrono::hours(1)), before));
    // Documents are one millisecond apart, from 10:15:30.000 for host 0 to 10:15:39.999 for host
    // 9999, so no two share a timestamp. Every hundredth host has release 8 and so differs from
    // its stored record, which makes 100 changes.
    json::Value doc = {{"certname", certname},
                       {"producer_timestamp", produced.Add(std::chrono::milliseconds(h)).FormatMillis()},
                       {"values", Facts(h, h % 100 == 0 ? "8" : "7")}};
    es.Call("PUT", "/" + index + "/_doc/" + certname, json::Encode(doc));
  }
  // Elasticsearch shows new documents to searches only after a refresh.
  es.Call("POST", "/" + index + "/_refresh");
  kv->Set(Context::Background(), org, region, std::string(kLastRunKey), now.Add(-std::chrono::minutes(10)).FormatSeconds());
  es.Call("DELETE", "/_standin/requests");

  auto [manager, st] = configmanager::ConfigManager::WithStore(config::BlankConfig(), kv, {});
  // Only the run's own operations count (the manager reads the stored overlay).
  kv->gets = 0;
  kv->sets = 0;
  config::RegionConfig cfg = config::BlankRegionConfig();
  cfg.Jobs.ChangeDetection.MaxDuration = "10m";
  cfg.Jobs.ChangeDetection.ScanSize = kPage;
  cfg.Jobs.ChangeDetection.TargetIndex = "fact";
  // CD_BENCH_NO_WEBHOOK=1 leaves the destination out, to see the posts' share of the CPU.
  if (!std::getenv("CD_BENCH_NO_WEBHOOK")) cfg.Jobs.ChangeDetection.WebhookDestination = hook.URL() + "/alerts";
  {
    // Held for this block only, so what Write returns is released before the job uses the manager.
    auto w = manager.Write();
    manager.CacheRegionConfig(region, cfg);
  }
  auto client = *clients::elasticsearch::InitElasticSearchClient({.host = es.URL()});
  // The clock handed to the job always returns the fixed time, which keeps the documents' age the
  // same whenever the benchmark is run.
  Deps deps{manager, client, kv, std::make_shared<http::Client>(), {}, [now] { return now; }};

  for (auto _ : state) {
    // Peak RSS is measured from here: clear_refs "5" resets VmHWM to the current RSS.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long rss_before = ProcStatus("VmRSS");
    double cpu0 = ThreadCPUSeconds();
    auto run = ChangeDetectionJob(Context::Background(), org, region, deps);
    double job_cpu = ThreadCPUSeconds() - cpu0;
    // Read straight after the job, since the pages and records the floor holds below would raise
    // the peak.
    long peak = ProcStatus("VmHWM");
    // Taken before the stored records are read back further down, as those reads are not the
    // run's.
    uint64_t kv_ops = kv->gets + kv->sets;
    if (!run) return state.SkipWithError(run.error().Text().c_str());

    // The floor: parse the same pages and encode the same records.
    std::vector<std::string> pages;
    // The log is fetched once, before the searches are repeated, so the repeats are not counted as
    // round trips.
    auto reqs = (*json::Parse(es.Call("GET", "/_standin/requests").body))["requests"];
    size_t searches = 0;
    for (const auto& r : reqs) {
      if (!r["path"].get<std::string>().ends_with("/_search")) continue;
      ++searches;
      // Sends the recorded query again to get the page the job worked on. This is done before the
      // floor's clock starts, so fetching is not in the floor.
      auto resp = client->Search(Context::Background(), index, *json::Parse(r["body"].get<std::string>()));
      pages.push_back(resp->body);
    }
    double cpu1 = ThreadCPUSeconds();
    size_t encoded = 0;
    for (const auto& p : pages) {
      auto doc = *json::Parse(p);
      for (auto& hit : doc["hits"]["hits"]) {
        auto& src = hit["_source"];
        encoded += EncodeAgentInformation(src["certname"].get<std::string>(),
                                          *time::Time::Parse(src["producer_timestamp"].get<std::string>()), src["values"])
                       .size();
      }
    }
    double floor_cpu = ThreadCPUSeconds() - cpu1;
    // Keeps the encoding from being optimised away, as nothing else uses the total.
    benchmark::DoNotOptimize(encoded);

    size_t stored = 0;
    for (int h = 0; h < kHosts; ++h)
      stored += kv->Get(Context::Background(), org, region, fmt::format("host{:05}", h))->size();

    state.counters["search_round_trips"] = static_cast<double>(searches);
    state.counters["kv_ops"] = static_cast<double>(kv_ops);
    // Two operations per host and two more, 20,002 here. It is reported beside kv_ops for
    // comparison and nothing stops the run when it is exceeded.
    state.counters["kv_ops_limit"] = 2.0 * kHosts + 2;
    state.counters["posts"] = static_cast<double>(hook.Requests().size());
    // The expected number, 100, worked out from the data and not measured; the posts counter is
    // the one that comes from the run.
    state.counters["changes"] = kHosts / 100;
    state.counters["job_cpu_s"] = job_cpu;
    state.counters["floor_cpu_s"] = floor_cpu;
    state.counters["cpu_ratio"] = job_cpu / floor_cpu;
    state.counters["rss_growth_MB"] = (peak - rss_before) / 1e6;
    state.counters["stored_MB"] = stored / 1e6;
    state.counters["rss_ratio"] = static_cast<double>(peak - rss_before) / static_cast<double>(stored);
  }
}
// One iteration only: the stored records, the last-run time and both request logs are prepared
// once before the loop, so a second pass would start from what the first left.
BENCHMARK(BM_ChangeDetectionRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
