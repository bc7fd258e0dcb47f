// Hot paths of ingestion: report flattening and the strict upload-time layout.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/report.h"
#include "backends/file/file.h"
#include "backends/shared/documents.h"
#include "config/region.h"
#include "kv/noop.h"
#include "upload/upload.h"
#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "utils/gzip.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

namespace {

// Builds the JSON text of a report with 40 metrics (four categories of ten) and one event per
// resource. Flags and types follow from remainders of the index, so the same count always gives
// the same text. Resource 0 is a skipped, corrective Package with a failure event; resource 1 is a
// File with a success event and neither flag.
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
    events.push_back({{"status", i % 7 == 0 ? "failure" : "success"}, {"property", "ensure"},
                      {"new_value", "present"}, {"old_value", "absent"}, {"name", "n"}, {"message", "changed"},
                      {"timestamp", "2024-01-02T03:04:05.678Z"}});
    // The braces pick the JSON shape: a list of name and value pairs becomes an object, while the
    // four plain strings of containment_path become an array.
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

// Times decoding and flattening together. The report is decoded anew on each pass, so Deflatten
// may change it freely. Throughput is counted in bytes of JSON text.
void BM_DecodeAndDeflatten500(benchmark::State& state) {
  const std::string text = MakeReport(500);
  for (auto _ : state) {
    auto report = nta::types::DecodeReport(text);
    auto flat = report->Deflatten();
    benchmark::DoNotOptimize(flat);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_DecodeAndDeflatten500)->Unit(benchmark::kMicrosecond);

// Flattening alone, on the same 500 resources as BM_DecodeAndDeflatten500, so the gap between the
// two is roughly the cost of decoding. The copy is made with the clock stopped, but report and
// flat are destroyed at the end of the pass while it runs, so freeing them is part of the figure.
void BM_Deflatten500(benchmark::State& state) {
  const std::string text = MakeReport(500);
  auto decoded = nta::types::DecodeReport(text);
  for (auto _ : state) {
    state.PauseTiming();
    auto report = *decoded;  // Deflatten changes the report; each run gets a fresh copy
    state.ResumeTiming();
    auto flat = report.Deflatten();
    benchmark::DoNotOptimize(flat);
  }
}
BENCHMARK(BM_Deflatten500)->Unit(benchmark::kMicrosecond);

// The input has a +01:00 offset, so the numeric offset is parsed too: 04:04:05.678+01:00 is the
// same instant as 03:04:05.678Z.
void BM_ParseMillis(benchmark::State& state) {
  for (auto _ : state) {
    auto t = nta::time::Time::ParseMillis("2024-01-02T04:04:05.678+01:00");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseMillis);

void BM_FormatMillis(benchmark::State& state) {
  // Parsed once before the loop, so only the formatting is timed.
  auto t = *nta::time::Time::ParseMillis("2024-01-02T04:04:05.678+01:00");
  for (auto _ : state) {
    auto s = t.FormatMillis();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatMillis);

// ~200 KB fact set with ~1,500 packages, as a large node reports it.
std::string MakeFactSet(int packages, int extra_facts) {
  nta::json::Value f = nta::json::Value::object();
  f["certname"] = "node1.example.com";
  f["timestamp"] = "2024-01-02T03:04:05.678Z";
  // v refers to the object inside f, so the facts added below land in the document itself.
  auto& v = f["values"] = nta::json::Value::object();
  v["kernel"] = "Linux";
  v["kernelversion"] = "6.1.0";
  v["os"] = {{"name", "Debian"}, {"family", "Debian"}, {"release", {{"full", "12.4"}, {"major", "12"}}},
             {"selinux", {{"enabled", false}}}};
  v["load_averages"] = {{"1m", 0.5}, {"5m", 0.4}, {"15m", 0.3}};
  v["memoryfree_mb"] = 1234.5;
  v["mountpoints"] = {{"/", {{"available_bytes", 123456789}, {"size", "20 GiB"}}}};
  // These facts set the size of the values object independently of the package count; each is a
  // small object holding a string and a number.
  for (int i = 0; i < extra_facts; ++i) {
    v["fact_" + std::to_string(i)] = {{"value", "some text value number " + std::to_string(i)}, {"n", i}};
  }
  auto& inv = f["package_inventory"] = nta::json::Value::array();
  for (int i = 0; i < packages; ++i) {
    // Three plain strings make an array, not an object: package 7 becomes ["lib7.pkg-name",
    // "1.7.0-1+deb12u1", "apt"].
    inv.push_back({"lib" + std::to_string(i) + ".pkg-name", "1." + std::to_string(i) + ".0-1+deb12u1", "apt"});
  }
  return nta::json::Encode(f);
}

// Raised by the replaced operator new at the end of the file, from whichever thread allocates. It
// is constant-initialized, so allocations made before main can already count on it. Relaxed order
// is enough because no other data is published through it.
std::atomic<uint64_t> g_allocs{0};

// Times the whole path of a fact set: parse, clean through the filter, encode with HTML escaping.
// The filter is built once outside the loop, while the text is parsed on each pass because
// CleanFacts is handed the parsed tree by move.
void BM_CleanFactsFilterEncode(benchmark::State& state) {
  const std::string text = MakeFactSet(1500, 2200);
  auto filter = nta::filter::NewFilter(nta::config::DefaultFacts(), "allow");
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    auto parsed = nta::json::Parse(text);
    auto cleaned = nta::backends::CleanFacts(std::move(*parsed), filter.get());
    auto body = nta::json::Encode(*cleaned, {.escape_html = true});
    benchmark::DoNotOptimize(body);
    // Adds only what this pass allocated. Frees are not subtracted, so the figure is the number of
    // calls to operator new, not memory held. The counter covers the whole process, so another
    // thread allocating meanwhile would inflate it.
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["doc_bytes"] = static_cast<double>(text.size());
  state.counters["allocs_per_doc"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
// Parses the same text as BM_CleanFactsFilterEncode, which shows how much of that figure is
// parsing.
void BM_ParseFactSet(benchmark::State& state) {
  const std::string text = MakeFactSet(1500, 2200);
  for (auto _ : state) {
    auto parsed = nta::json::Parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseFactSet)->Unit(benchmark::kMicrosecond);

// The library parser alone, for comparison with the bounded, repairing one above.
void BM_ParseFactSetLibrary(benchmark::State& state) {
  const std::string text = MakeFactSet(1500, 2200);
  for (auto _ : state) {
    auto parsed = nta::json::Value::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseFactSetLibrary)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_CleanFactsFilterEncode)->Unit(benchmark::kMicrosecond);

// The upload route with only the file backend, served in-process (no sockets), against
// the tight loop that inflates and writes the same files.
struct UploadBench {
  std::filesystem::path root;
  nta::configmanager::ConfigManager mgr;
  std::shared_ptr<nta::backends::DataBackend> file;
  nta::http::Router router;
  std::string gz;

  // Wires the route by hand: configuration with a file root, the file backend as sole backend,
  // authentication hooks, then the middleware and the upload handlers on the router. The body is
  // compressed once here and only read afterwards.
  UploadBench() {
    // The process id in the name keeps benchmark processes running at the same time out of each
    // other's directory.
    root = std::filesystem::temp_directory_path() / ("upload-bench-" + std::to_string(::getpid()));
    nta::config::Config cfg = nta::config::BlankConfig();
    cfg.Backends.File.RootDir = root.string();
    mgr = nta::configmanager::ConfigManager::WithStore(cfg, std::make_shared<nta::kv::NoopKVStore>()).first;
    file = *nta::backends::file::FileIngestionContext::NewContext(mgr);
    auto s = std::make_shared<nta::upload::UploadState>();
    s->backends = {file};
    s->store = std::make_shared<nta::kv::NoopKVStore>();
    s->cfgMgr = mgr;
    // These credentials must match the ones BM_UploadRouteFileBackend puts in its Authorization
    // header. The hook below captures the shared pointer by value, which keeps the controller
    // alive.
    auto controller = std::make_shared<const nta::auth::BasicAuthAuthController>("bench", "secret");
    s->hooks.auth_controller = [controller](const nta::http::RequestContext&) { return controller; };
    s->hooks.access_token = [](const nta::http::RequestContext& c) { return c.Header("Authorization"); };
    // Puts the organization ID on the request before Next passes control on.
    router.Use([](nta::http::RequestContext& c) {
      c.Set<nta::types::ID>("organization", nta::types::ID("org_bench"));
      c.Next();
    });
    nta::upload::RegisterHandlerWith(router, s);
    gz = *nta::utils::Gzip(MakeFactSet(1000, 900));
  }
  ~UploadBench() { std::filesystem::remove_all(root); }
};

// The static is initialized once even when 16 benchmark threads arrive together, so both
// benchmarks below share one router, directory and compressed body.
UploadBench& Bench() {
  static UploadBench* b = new UploadBench();
  return *b;
}

void BM_UploadRouteFileBackend(benchmark::State& state) {
  UploadBench& b = Bench();
  const std::string auth = nta::auth::BasicAuthorization("bench", "secret");
  // Gives each thread its own range of node numbers: thread 0 starts at 0, thread 3 at 3000000.
  // The ranges stay apart while a thread runs fewer than a million passes; each new run starts
  // again from the same numbers.
  int i = state.thread_index() * 1000000;
  for (auto _ : state) {
    nta::http::IncomingRequest req;
    req.method = "POST";
    req.path = "/qmx/cmd/v1";
    req.raw_query = "command=replace_facts&version=5&certname=node" + std::to_string(i++) +
                    "&producer-timestamp=2024-01-02T03:04:05.678Z";
    req.target = req.path + "?" + req.raw_query;
    req.headers.emplace("Authorization", auth);
    // A copy, since the request is moved into Serve and the shared body must survive for the next
    // pass and the other threads.
    req.body = b.gz;
    auto resp = b.router.Serve(std::move(req));
    if (resp.status != 404) state.SkipWithError("upload refused");
  }
  // Counts compressed bytes, as BM_InflateAndWriteLoop does, so the two rates can be compared
  // directly.
  state.SetBytesProcessed(state.iterations() * b.gz.size());
}
BENCHMARK(BM_UploadRouteFileBackend)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);

void BM_InflateAndWriteLoop(benchmark::State& state) {
  UploadBench& b = Bench();
  // One directory per thread lets every thread number its files from 0 without two of them writing
  // the same path.
  auto dir = b.root / ("loop-" + std::to_string(state.thread_index()));
  std::filesystem::create_directories(dir);
  int i = 0;
  for (auto _ : state) {
    auto raw = nta::utils::Gunzip(b.gz, 512u << 20);
    // Truncating matters because a later run starts again at f0.json. The stream is closed at the
    // end of each pass, so flushing and closing are timed as well.
    std::ofstream out(dir / ("f" + std::to_string(i++) + ".json"), std::ios::binary | std::ios::trunc);
    out.write(raw->data(), static_cast<std::streamsize>(raw->size()));
  }
  state.SetBytesProcessed(state.iterations() * b.gz.size());
}
BENCHMARK(BM_InflateAndWriteLoop)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace

// Counts allocations for the allocs_per_doc figure.
void* operator new(size_t n) {
  // Plain new[] reaches this too through its default version. A request for 0 bytes asks malloc
  // for 1, since malloc(0) may return null and that would be taken for a failed allocation.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the operator new above: memory from malloc goes back through free, which
// accepts null.
void operator delete(void* p) noexcept { std::free(p); }
// gcc 12, inlining this into the library's deletes, sees free() of what `new` returned and
// calls it a mismatch: it does not take the operator new above, malloc's, for the one
// that allocated. The pair matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
