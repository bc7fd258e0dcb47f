// Key-value store latencies.
//
// LocalSet/N: one Set on a local file store holding N keys; every Set rewrites (and
// syncs) the whole kv.json, so the cost grows with the file ("file_bytes").
// RedisGet/RedisSet: commands through the pooled client at 1 and 16 threads; needs
// NTA_TEST_REDIS (host:port) of a running server.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "kv/local.h"
#include "platform/redis/redis.h"

namespace {

using namespace nta;
namespace fs = std::filesystem;

// Seeds `keys` entries by writing kv.json in one go, since going through Set would rewrite the
// file once per key. Returns null when the directory can't be made or the store can't be opened.
std::shared_ptr<kv::LocalKVStore> FilledStore(int keys, size_t* bytes) {
  char tmpl[] = "/tmp/nta-kvbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return nullptr;
  std::map<std::string, std::string> content;
  // Zero-padding keeps every key the same length (42 becomes node0000042), so the file grows in
  // step with the key count.
  for (int i = 0; i < keys; ++i)
    content.emplace(fmt::format("last-fact-time-node{:07}.example.com", i), "2026-12-15T04:00:00.000Z");
  const std::string data = kv::EncodeLocalKV(content);
  *bytes = data.size();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store opens it.
  std::ofstream(fs::path(tmpl) / "kv.json", std::ios::binary) << data;
  auto store = kv::InitLocalKVStore(tmpl);
  return store ? *store : nullptr;
}

void LocalSet(benchmark::State& state) {
  size_t bytes = 0;
  auto store = FilledStore(static_cast<int>(state.range(0)), &bytes);
  if (!store) {
    state.SkipWithError("could not open the local store");
    return;
  }
  auto ctx = Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    // One key for all iterations: the first Set adds it and later ones replace it, so the store
    // stays at N+1 keys however long the run.
    auto st = store->Set(ctx, types::ID(), types::ID(), "bench-key", std::to_string(i++));
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  // The size of the seeded file, taken before bench-key was added.
  state.counters["file_bytes"] = static_cast<double>(bytes);
  std::error_code ec;
  fs::remove_all(store->Path().parent_path(), ec);
}
// Wall time, because waiting for a sync to disk uses hardly any CPU time.
BENCHMARK(LocalSet)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The static is initialised once even when 16 benchmark threads arrive together; a null result is
// kept too.
std::shared_ptr<redis::Client> SharedClient() {
  static std::shared_ptr<redis::Client> client = [] {
    const char* addr = std::getenv("NTA_TEST_REDIS");
    if (!addr || !*addr) return std::shared_ptr<redis::Client>();
    redis::Options o;
    o.address = addr;
    o.pool_size = 16;
    return redis::Client::New(o);
  }();
  return client;
}

void RedisSet(benchmark::State& state) {
  auto c = SharedClient();
  if (!c) {
    state.SkipWithError("NTA_TEST_REDIS is not set");
    return;
  }
  auto ctx = Context::Background();
  // Process id and thread index keep concurrent threads on separate keys, e.g. kvbench-4242-3.
  const std::string key = fmt::format("kvbench-{}-{}", ::getpid(), state.thread_index());
  for (auto _ : state) {
    if (!c->Set(ctx, key, "2026-12-15T04:00:00.000Z")) {
      state.SkipWithError("SET failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RedisSet)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void RedisGet(benchmark::State& state) {
  auto c = SharedClient();
  if (!c) {
    state.SkipWithError("NTA_TEST_REDIS is not set");
    return;
  }
  auto ctx = Context::Background();
  // Seeded outside the timed loop, so RedisGet doesn't depend on RedisSet having run first.
  const std::string key = fmt::format("kvbench-{}-{}", ::getpid(), state.thread_index());
  (void)c->Set(ctx, key, "2026-12-15T04:00:00.000Z");
  for (auto _ : state) {
    auto v = c->Get(ctx, key);
    if (!v) {
      state.SkipWithError("GET failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RedisGet)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
