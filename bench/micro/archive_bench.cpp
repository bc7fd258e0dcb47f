// Archive hot paths: the document diff on near-identical fact sets of about 200 KB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "backends/objectstorage/objectstorage.h"
#include "clients/objectstorage/s3/s3.h"
#include "diff/diff.h"
#include "platform/log/log.h"
#include "platform/json/json.h"

namespace {

using nta::json::Value;

// A fact set shaped like a real one: many flat facts, a few deep trees (networking,
// mountpoints, processors) and some lists, ~200 KB as JSON.
Value MakeFactSet(uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so equal seeds build equal
  // documents in every run and in every benchmark here.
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
  for (int i = 0; i < 400; ++i) {
    mounts["/mnt/vol" + std::to_string(i)] = {{"device", "/dev/sd" + std::to_string(i)}, {"filesystem", "ext4"},
                                              {"size_bytes", 1000000 + i}, {"used", "1.2 GiB"}, {"options", {"rw", "relatime"}}};
  }
  values["mountpoints"] = mounts;
  Value pkgs = Value::array();
  // The last version part cycles through 0 to 6: i = 8 gives "package-8-1.2.1".
  for (int i = 0; i < 1500; ++i) pkgs.push_back("package-" + std::to_string(i) + "-1.2." + std::to_string(i % 7));
  values["packages"] = pkgs;
  return {{"certname", "node1"}, {"environment", "production"}, {"producer_timestamp", "2024-01-02T03:04:05.678Z"},
          {"values", values}};
}

// The same fact set an hour later: uptime, memory, one mount and the time changed.
Value NextFactSet(Value doc) {
  // `doc` is the function's own copy, so the caller's base document stays as it was and the two
  // can be diffed.
  doc["producer_timestamp"] = "2024-01-02T04:04:05.678Z";
  doc["values"]["fact_17"] = "changed";
  // The base has no uptime_seconds, so this adds a key. Together with a changed flat value, a
  // change deep inside mountpoints and the erased fact_99, the diff meets additions, changes and a
  // removal.
  doc["values"]["uptime_seconds"] = 3600;
  doc["values"]["mountpoints"]["/mnt/vol3"]["used"] = "1.3 GiB";
  doc["values"].erase("fact_99");
  return doc;
}

// Both documents are built before the loop, so only DiffDocument is timed.
void BM_DiffDocument(benchmark::State& state) {
  const Value k = MakeFactSet(1);
  const Value d = NextFactSet(k);
  for (auto _ : state) {
    auto r = nta::diff::DiffDocument(k, d);
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts the encoded size of the newer document alone, not the sum of both inputs.
  const auto bytes = nta::json::Encode(d).size();
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DiffDocument)->Unit(benchmark::kMicrosecond);

void BM_ReconstructDocument(benchmark::State& state) {
  const Value k = MakeFactSet(1);
  const Value d = NextFactSet(k);
  // The diff is computed once, outside the timing; the loop measures only applying its Changed and
  // Missing parts to the base.
  auto diffed = nta::diff::DiffDocument(k, d).value();
  for (auto _ : state) {
    auto r = nta::diff::ReconstructDocument(k, "", diffed.Changed, diffed.Missing);
    benchmark::DoNotOptimize(r);
  }
  const auto bytes = nta::json::Encode(d).size();
  // The size of the encoded diff is only reported; bytes per second still rest on the full rebuilt
  // document.
  state.counters["diff_bytes"] = static_cast<double>(nta::diff::EncodeDiffed(diffed).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReconstructDocument)->Unit(benchmark::kMicrosecond);

// End-to-end archive uploads on the S3 test server (NTA_TEST_S3): 8 nodes, each upload a
// near-identical fact set; reports uploads/s and the keystone cache hit rate.
void BM_ArchiveUploadS3(benchmark::State& state) {
  const char* url = std::getenv("NTA_TEST_S3");
  if (!url) {
    state.SkipWithError("NTA_TEST_S3 is not set (scripts/services start DIR; source DIR/env)");
    return;
  }
  nta::log::SetLevel(nta::log::Level::warn);
  nta::config::ObjectStorageBackendConfig cfg;
  cfg.Type = "s3";
  cfg.Region = "us-east-1";
  cfg.AccessKeyID = cfg.SecretAccessKey = "testing";
  cfg.Endpoint = url;
  cfg.S3ForcePathStyle = true;
  cfg.PrefixEnabled = false;
  nta::backends::objectstorage::ArchiveOptions opts;
  // Argument 0 sets the cache budget to zero bytes; argument 1 keeps the default of
  // ArchiveOptions.
  if (state.range(0) == 0) opts.keystone_cache_bytes = 0;
  auto store = nta::clients::objectstorage::s3::S3BackendContext::New(cfg);
  nta::backends::objectstorage::Archive archive(nta::types::NewUUID(), cfg, std::move(*store), opts);
  // The region is new on each call, so the cached and uncached runs upload under different
  // regions.
  const nta::types::ID org("org_Acme"), region(nta::types::NewUUID().String());
  Value doc = MakeFactSet(1);
  // 2024-01-02T03:04:05 UTC, the same second as the producer_timestamp in MakeFactSet.
  int64_t t = 1704164645;
  auto ctx = nta::Context::Background();
  for (auto _ : state) {
    // `t` drives the changed fact, the node name and the upload time. It starts at node5
    // (1704164645 % 8 = 5), then node6, node7, node0, so a node's successive documents differ only
    // by 8 in this value.
    doc["values"]["uptime_seconds"] = t;
    nta::backends::DataUploadRequest req{"node" + std::to_string(t % 8), "fact", "5", nta::time::Time::FromUnix(t),
                                         nta::json::Encode(doc), org, region};
    auto st = archive.UploadDocument(ctx, req, nullptr);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    ++t;
  }
  state.SetItemsProcessed(state.iterations());
  const double hits = static_cast<double>(archive.Cache().Hits());
  const double all = hits + static_cast<double>(archive.Cache().Misses());
  // Without any counted lookup the rate is 0 rather than a division by zero; 150 hits and 50
  // misses give 0.75.
  state.counters["keystone_hit_rate"] = all > 0 ? hits / all : 0;
  state.counters["uploads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The fixed 200 iterations give each of the 8 nodes 25 uploads. Real time is used because CPU time
// would leave out waiting for the server, and uploads_per_s is divided by it.
BENCHMARK(BM_ArchiveUploadS3)->Arg(1)->Arg(0)->ArgName("cache")->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
