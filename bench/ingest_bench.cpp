// Hot paths of ingestion: report flattening and the strict upload-time layout.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/report.h"

namespace {

// Builds the JSON text of a report with 40 metrics (four categories of ten) and one event per
// resource. Nothing is random, so a given count always gives the same text.
std::string MakeReport(int resources) {
  nta::json::Value r = nta::json::Value::object();
  r["certname"] = "node1.example.com";
  r["producer_timestamp"] = "2024-01-02T03:04:05.678Z";
  r["environmnet"] = "production";
  r["status"] = "changed";
  auto& metrics = r["metrics"] = nta::json::Value::array();
  for (const char* cat : {"time", "resources", "events", "changes"}) {
    for (int i = 0; i < 10; ++i) metrics.push_back({{"category", cat}, {"name", "m" + std::to_string(i)}, {"value", i * 1.5}});
  }
  auto& res = r["resources"] = nta::json::Value::array();
  for (int i = 0; i < resources; ++i) {
    nta::json::Value events = nta::json::Value::array();
    // The remainders mix the flags at different rates. Of 500 resources, 72 have a failure event
    // (0, 7, up to 497), 167 are packages, 46 are skipped and 39 are corrective changes.
    events.push_back({{"status", i % 7 == 0 ? "failure" : "success"}, {"property", "ensure"},
                      {"new_value", "present"}, {"old_value", "absent"}, {"name", "n"}, {"message", "changed"},
                      {"timestamp", "2024-01-02T03:04:05.678Z"}});
    res.push_back({{"resource_type", i % 3 ? "File" : "Package"},
                   {"resource_title", "/etc/app/conf.d/file-" + std::to_string(i) + ".conf"},
                   {"file", "/etc/code/modules/app/manifests/init.pp"},
                   {"line", i},
                   {"timestamp", "2024-01-02T03:04:05.678Z"},
                   {"skipped", i % 11 == 0},
                   {"corrective_change", i % 13 == 0},
                   {"containment_path", {"Stage[main]", "App::Config", "App::Config::Files", "File[x]"}},
                   {"events", events}});
  }
  return nta::json::Encode(r);
}

// Each pass decodes the text anew, which also gives Deflatten an unflattened report every time.
// Building the text is not timed.
void BM_DecodeAndDeflatten500(benchmark::State& state) {
  const std::string text = MakeReport(500);
  for (auto _ : state) {
    auto report = nta::types::DecodeReport(text);
    auto flat = report->Deflatten();
    benchmark::DoNotOptimize(flat);
  }
  // Throughput is measured against the JSON input, not against the flattened output.
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_DecodeAndDeflatten500)->Unit(benchmark::kMicrosecond);

// Subtracting this time from the combined benchmark above gives a rough cost for decoding alone,
// as both use the same 500-resource text.
void BM_Deflatten500(benchmark::State& state) {
  const std::string text = MakeReport(500);
  auto decoded = nta::types::DecodeReport(text);
  for (auto _ : state) {
    // Copying a report of this size would otherwise count as flattening time, so the clock stops
    // around it.
    state.PauseTiming();
    auto report = *decoded;  // Deflatten changes the report; each run gets a fresh copy
    state.ResumeTiming();
    auto flat = report.Deflatten();
    benchmark::DoNotOptimize(flat);
  }
}
BENCHMARK(BM_Deflatten500)->Unit(benchmark::kMicrosecond);

// The input has a numeric offset instead of Z, so the offset branch is part of what is timed; the
// instant is 03:04:05.678 UTC.
void BM_ParseMillis(benchmark::State& state) {
  for (auto _ : state) {
    auto t = nta::time::Time::ParseMillis("2024-01-02T04:04:05.678+01:00");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseMillis);

void BM_FormatMillis(benchmark::State& state) {
  // Parsed once before the loop, so only formatting is timed.
  auto t = *nta::time::Time::ParseMillis("2024-01-02T04:04:05.678+01:00");
  for (auto _ : state) {
    auto s = t.FormatMillis();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatMillis);

}  // namespace

BENCHMARK_MAIN();
