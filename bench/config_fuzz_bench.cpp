// Random mutations of a configuration file through the YAML loader: each must end with a
// configuration or an error, quickly and in bounded memory. Run it long to fuzz:
//   build/bench/config_fuzz_bench --benchmark_min_time=600
// FUZZ_DUMP=FILE writes each input to FILE before it is loaded, so a hang leaves it there.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

void BM_LoadMutatedConfig(benchmark::State& state) {
  Rng rng;
  nta::config::Config blank = nta::config::BlankConfig();
  int64_t refused = 0;
  for (auto _ : state) {
    std::string text = Mutate(rng);
    if (std::getenv("FUZZ_DUMP")) {
      FILE* f = std::fopen(std::getenv("FUZZ_DUMP"), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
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
