// The floor of an analytics request: decode the search answers it received and write its
// GraphQL answer, nothing else. bench/analytics_load.py records both per case (one JSON
// file each: {"answers": [text...], "response": text}) and compares the server's CPU per
// request with this loop. Run: NTA_ANALYTICS_REPLAY=<dir> analytics_replay_bench.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;
using nta::json::Value;

struct Case {
  std::vector<std::string> answers;
  std::string response;
};

void Replay(benchmark::State& state, const Case& c) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& a : c.answers) {
      auto v = nta::json::Parse(a);
      benchmark::DoNotOptimize(v);
    }
    auto doc = nta::json::ParseOrdered(c.response);
    if (!doc) {
      state.SkipWithError("recorded response is not JSON");
      return;
    }
    std::string out = nta::json::Encode(*doc);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

int RegisterCases(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    auto v = nta::json::Parse(text.str());
    if (!v || !v->is_object() || !(*v)["answers"].is_array() || !(*v)["response"].is_string()) {
      std::cerr << "skipping " << entry.path() << ": not a recorded case\n";
      continue;
    }
    Case c;
    for (const auto& a : (*v)["answers"]) c.answers.push_back(a.get<std::string>());
    c.response = (*v)["response"].get<std::string>();
    benchmark::RegisterBenchmark(entry.path().stem().string().c_str(),
                                 [c = std::move(c)](benchmark::State& s) { Replay(s, c); });
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("NTA_ANALYTICS_REPLAY");
  if (!dir || !fs::is_directory(dir)) {
    std::cerr << "NTA_ANALYTICS_REPLAY must name the directory bench/analytics_load.py recorded\n";
    return 2;
  }
  if (RegisterCases(dir) == 0) {
    std::cerr << "no recorded cases in " << dir << "\n";
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
