// The floor of an analytics request: build the search bodies it sent, decode the search
// answers it received and write its GraphQL answer, nothing else. bench/load/analytics_load.py
// records all three per case (one JSON file each: {"requests": [text...], "answers":
// [text...], "response": text}) and compares the server's CPU per request with this loop.
// The bodies are built as the same trees, node by node (a copy of the recorded body's
// tree, one document per line of an _msearch), and written with the shared encoder.
// Run: NTA_ANALYTICS_REPLAY=<dir> analytics_replay_bench.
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
  // The documents of each request body (several for an _msearch, none for a body-less one).
  std::vector<std::vector<nta::json::Ordered>> requests;
  std::vector<std::string> answers;
  std::string response;
};

void Replay(benchmark::State& state, const Case& c) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& docs : c.requests) {
      std::string body;
      for (const auto& d : docs) {
        nta::json::Ordered built = d;
        nta::json::EncodeTo(body, built);
        body.push_back('\n');
      }
      bytes += body.size();
      benchmark::DoNotOptimize(body);
    }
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
    bool bad = false;
    if ((*v)["requests"].is_array()) {
      for (const auto& r : (*v)["requests"]) {
        std::vector<nta::json::Ordered> docs;
        std::istringstream lines(r.get<std::string>());
        for (std::string line; std::getline(lines, line);) {
          if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
          auto doc = nta::json::ParseOrdered(line);
          if (!doc) {
            bad = true;
            break;
          }
          docs.push_back(std::move(*doc));
        }
        c.requests.push_back(std::move(docs));
      }
    }
    if (bad) {
      std::cerr << "skipping " << entry.path() << ": a recorded request body is not JSON\n";
      continue;
    }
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
    std::cerr << "NTA_ANALYTICS_REPLAY must name the directory bench/load/analytics_load.py recorded\n";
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
