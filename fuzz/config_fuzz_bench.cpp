// Random mutations of a configuration file through the YAML loader: each must end with a
// configuration or an error, quickly and in bounded memory. Run it long to fuzz:
//   build/bench/config_fuzz_bench --benchmark_min_time=600
// FUZZ_DUMP=FILE starts a watchdog: an input that takes more than 5 s or makes the process
// pass 512 MiB is written to FILE and the run ends with exit status 3. FUZZ_SEED=N starts
// another sequence of mutations.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"

namespace {

const std::string kSeed =
    "http:\n  upload:\n    port: \"9091\"\n    max_inflated_bytes: 134217728\n  query:\n    sso:\n"
    "      issuer: \"https://id.example/\"\nbackends:\n  nta:\n    queue_path: /var/spool/nta\n"
    "    organization: org-1\nadmin: {forced_org: o, list: [a, b, {c: [1, 2]}]}\n";

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

std::string Mutate(Rng& rng) {
  std::string text = kSeed;
  int edits = 1 + static_cast<int>(rng.Next() % 8);
  static const char kTokens[] = "{}[]:,-?'\"#\n \t&*!|>%@`\\\xff\xc3\xef";
  for (int i = 0; i < edits; ++i) {
    size_t at = text.empty() ? 0 : rng.Next() % text.size();
    switch (rng.Next() % 4) {
      case 0: text.insert(at, 1, kTokens[rng.Next() % (sizeof kTokens - 1)]); break;
      case 1: if (!text.empty()) text.erase(at, 1 + rng.Next() % 8); break;
      case 2: text.insert(at, std::string(1 + rng.Next() % 200, kTokens[rng.Next() % 4])); break;
      default: text.resize(at); break;
    }
  }
  return text;
}

// The input being loaded and since when, for the watchdog.
struct Current {
  std::mutex mu;
  std::string text;
  std::atomic<uint64_t> iteration{0};
};

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void Watch(Current& current, const char* dump) {
  uint64_t seen = 0;
  auto since = std::chrono::steady_clock::now();
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t now = current.iteration.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    }
    bool slow = std::chrono::steady_clock::now() - since > std::chrono::seconds(5);
    bool big = ResidentBytes() > (512u << 20);
    if (!slow && !big) continue;
    std::lock_guard lock(current.mu);
    FILE* f = std::fopen(dump, "wb");
    if (f) {
      std::fwrite(current.text.data(), 1, current.text.size(), f);
      std::fclose(f);
    }
    std::fprintf(stderr, "input %llu %s; written to %s\n", static_cast<unsigned long long>(now),
                 slow ? "takes more than 5 s" : "passed 512 MiB", dump);
    std::_Exit(3);
  }
}

void BM_LoadMutatedConfig(benchmark::State& state) {
  Rng rng;
  if (const char* seed = std::getenv("FUZZ_SEED")) rng.s ^= std::strtoull(seed, nullptr, 10) * 0xD1B54A32D192ED03ull;
  nta::config::Config blank = nta::config::BlankConfig();
  int64_t refused = 0;
  static Current current;
  static const char* dump = std::getenv("FUZZ_DUMP");
  static std::once_flag watching;
  if (dump) std::call_once(watching, [] { std::thread(Watch, std::ref(current), dump).detach(); });
  for (auto _ : state) {
    std::string text = Mutate(rng);
    if (dump) {
      std::lock_guard lock(current.mu);
      current.text = text;
      ++current.iteration;
    }
    auto cfg = nta::config::LoadYAMLFromString(&blank, text);
    refused += cfg.has_value() ? 0 : 1;
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_LoadMutatedConfig);

}  // namespace

BENCHMARK_MAIN();
