// Archive hot paths: the document diff on near-identical fact sets of about 200 KB.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "diff/diff.h"
#include "platform/json/json.h"

namespace {

using nta::json::Value;

// A fact set shaped like a real one: many flat facts, a few deep trees (networking,
// mountpoints, processors) and some lists, ~200 KB as JSON.
Value MakeFactSet(uint32_t seed) {
  // The generator is seeded from the argument, so MakeFactSet(1) yields the same document in both
  // benchmarks and on each run; only the flat facts draw from it.
  std::mt19937 rng(seed);
  Value values = Value::object();
  for (int i = 0; i < 3500; ++i) values["fact_" + std::to_string(i)] = "value-" + std::to_string(rng() % 100000);
  Value net = Value::object();
  for (int i = 0; i < 60; ++i) {
    Value ifc = Value::object();
    ifc["ip"] = "10.0." + std::to_string(i) + ".1";
    ifc["mac"] = "02:00:00:00:00:" + std::to_string(i);
    ifc["mtu"] = 1500;
    Value bindings = Value::array();
    for (int j = 0; j < 3; ++j) bindings.push_back({{"address", "10.0." + std::to_string(i) + "." + std::to_string(j)}, {"netmask", "255.255.255.0"}});
    ifc["bindings"] = bindings;
    net["eth" + std::to_string(i)] = ifc;
  }
  values["networking"] = {{"interfaces", net}, {"hostname", "node1"}};
  Value mounts = Value::object();
  // 400 mounts of five attributes each make this the widest nested tree, and NextFactSet changes a
  // single leaf in it, so a diff has to descend here to find one difference.
  for (int i = 0; i < 400; ++i) {
    mounts["/mnt/vol" + std::to_string(i)] = {{"device", "/dev/sd" + std::to_string(i)}, {"filesystem", "ext4"},
                                              {"size_bytes", 1000000 + i}, {"used", "1.2 GiB"}, {"options", {"rw", "relatime"}}};
  }
  values["mountpoints"] = mounts;
  Value pkgs = Value::array();
  for (int i = 0; i < 1500; ++i) pkgs.push_back("package-" + std::to_string(i) + "-1.2." + std::to_string(i % 7));
  values["packages"] = pkgs;
  return {{"certname", "node1"}, {"environment", "production"}, {"producer_timestamp", "2024-01-02T03:04:05.678Z"},
          {"values", values}};
}

// The same fact set an hour later: uptime, memory, one mount and the time changed.
Value NextFactSet(Value doc) {
  // The document arrives by value, so the caller's copy stays as the base. The edits cover the
  // different kinds of change: a replaced top-level value, a replaced fact, an added key
  // (MakeFactSet sets no uptime_seconds), a changed leaf three levels below values, and a removed
  // key.
  doc["producer_timestamp"] = "2024-01-02T04:04:05.678Z";
  doc["values"]["fact_17"] = "changed";
  doc["values"]["uptime_seconds"] = 3600;
  doc["values"]["mountpoints"]["/mnt/vol3"]["used"] = "1.3 GiB";
  doc["values"].erase("fact_99");
  return doc;
}

void BM_DiffDocument(benchmark::State& state) {
  const Value k = MakeFactSet(1);
  const Value d = NextFactSet(k);
  for (auto _ : state) {
    auto r = nta::diff::DiffDocument(k, d);
    benchmark::DoNotOptimize(r);
  }
  // Encoding happens after the loop and is not timed. Throughput counts the newer document alone,
  // not the sum of both inputs.
  const auto bytes = nta::json::Encode(d).size();
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DiffDocument)->Unit(benchmark::kMicrosecond);

void BM_ReconstructDocument(benchmark::State& state) {
  const Value k = MakeFactSet(1);
  const Value d = NextFactSet(k);
  // The diff is computed once ahead of the loop, so only the rebuilding from the base and the two
  // diff parts is timed.
  auto diffed = nta::diff::DiffDocument(k, d).value();
  for (auto _ : state) {
    auto r = nta::diff::ReconstructDocument(k, "", diffed.Changed, diffed.Missing);
    benchmark::DoNotOptimize(r);
  }
  const auto bytes = nta::json::Encode(d).size();
  // diff_bytes is the size of the encoded diff, while the throughput below is based on the full
  // document that gets rebuilt.
  state.counters["diff_bytes"] = static_cast<double>(nta::diff::EncodeDiffed(diffed).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReconstructDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
