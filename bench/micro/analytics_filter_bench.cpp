// A hosts filter of 40 conditions nested three levels deep (AND, then OR, then NOT):
// read from its JSON text, decoded into the query model, built into its search query
// and encoded, against nlohmann::json parse + dump of the same JSON text. Both run in
// the same program so the ratio is read off one run.
#include <benchmark/benchmark.h>

#include <string>

#include "graphql/rootfields/decode.h"
#include "graphql/model/filter.h"
#include "platform/graphql/arguments.h"
#include "platform/graphql/values.h"
#include "platform/json/json.h"

namespace {

using namespace nta;

// Up to three conditions per node while fewer than `left` remain to be placed.
nlohmann::json Node(int level, int& left) {
  nlohmann::json f = nlohmann::json::object();
  if (left > 0) {
    f["certname"] = {{"regexpMatch", "web-" + std::to_string(left) + ".*"}};
    --left;
  }
  if (left > 0) {
    f["facts"] = {{"name", "os.release.major"}, {"greaterThanOrEqualTo", left}};
    --left;
  }
  if (left > 0) {
    f["timestamp"] = {{"greaterThan", "2024-01-0" + std::to_string(1 + left % 9) + "T00:00:00Z"}};
    --left;
  }
  static const char* kLists[] = {"AND", "OR", "NOT"};
  if (level < 3) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 2; ++i) list.push_back(Node(level + 1, left));
    f[kLists[level]] = std::move(list);
  }
  return f;
}

const std::string& FilterJSON() {
  static const std::string text = [] {
    int left = 40;
    nlohmann::json args = {{"filter", Node(0, left)}};
    if (left != 0) std::abort();  // the tree must hold all 40 conditions
    return args.dump();
  }();
  return text;
}

void BM_DecodeBuildEncode(benchmark::State& state) {
  const std::string& text = FilterJSON();
  graphql::Path field{"hosts"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto args = graphql::ParseJSON(text);
    graphql::ArgumentReader reader(*args, field);
    auto filter = graphql::rootfields::unmarshalOHostFilter(reader.Arg("filter"));
    if (!filter || !*filter) {
      state.SkipWithError("decoding failed");
      break;
    }
    std::string body = json::Encode(graphql::model::ToElasticSearchQuery(filter->get()));
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}
BENCHMARK(BM_DecodeBuildEncode);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& text = FilterJSON();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannParseDump);

}  // namespace

BENCHMARK_MAIN();
