// The analytics engine with the search engine's answers as input: fixed GraphQL questions
// run against an in-memory search engine (no network). The first byte picks the question;
// the second the mode:
//   even: the rest of the input seeds structured mutations of well-formed answers (composite
//         pages, scripted-metric values, terms buckets, hits, mappings and _msearch items:
//         values of other types, removed and duplicated members, deep and wide nesting,
//         out-of-range numbers and times, cursors that repeat, item lists one short or one
//         long, and byte-level damage);
//   odd:  the rest is the answers themselves, separated by NUL bytes, one per request.
// After its fresh answers the engine repeats the last one verbatim. Every question must end
// with a GraphQL answer that is a JSON object; a question that keeps asking a search engine
// that repeats itself is a loop; an _msearch answered with the wrong number of items must
// fail its field (an answer built from a neighbour's item otherwise).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clients/elasticsearch/testing/fake.h"
#include "fuzz.h"
#include "graphql/endpoint.h"
#include "graphql/graph/testing/fake_search.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace {

namespace es = nta::clients::elasticsearch;
using nta::json::Value;

constexpr const char* kWindow =
    R"({timestamp: {greaterThanOrEqualTo: "2024-01-01T00:00:00Z", lessThan: "2024-01-01T06:00:00Z"}})";

std::vector<std::string> Questions() {
  const std::string w = kWindow;
  const std::string hr = "{filter: " + w + ", binSize: \"1h\", target: \"os.family\"";
  return {
      "{hostCount}",
      "{hostCount(filter: {certname: {equalTo: \"a\"}})}",
      R"({lostHostCount(since: "2024-01-01T00:00:00Z")})",
      R"({unpatchedHostCount(since: "2024-01-01T00:00:00Z")})",
      R"({hostCountAgainstThreshold(since: "2024-01-01T00:00:00Z", target: "cpus", value: 4, comparison: GreaterThan, type: Facts)})",
      "{hosts { hosts { certname latestFactTime firstFactTime facts } after }}",
      "{hosts(limit: 2) { hosts { certname } after }}",
      "{hosts(limit: -1, filter: {pathFilter: {type: None}}) { hosts { certname latestFactTime } after }}",
      R"({hosts(after: "{\"certname\":\"m\"}", filter: {pathFilter: {paths: [{name: "os.family", type: String}, {name: "cpus", type: Number}]}}) { hosts { certname facts } after }})",
      R"({lostHosts(since: "2024-01-01T00:00:00Z", limit: -1) { hosts { certname latestFactTime facts } after }})",
      R"({hostsAgainstThreshold(since: "2024-01-01T00:00:00Z", target: "cpus", value: 4, type: Facts) { matchedHosts { hosts { certname latestPatchTime } after } unmatchedHosts { hosts { certname } after } }})",
      R"({unpatchedHosts(since: "2024-01-01T00:00:00Z", limit: 3) { unpatchedHosts { hosts { certname latestPatchTime facts } after } }})",
      "{events { name timestamp values }}",
      R"({events(filter: {name: {equalTo: "a"}}) { name timestamp }})",
      R"({uniqueAttributeValues(factPaths: ["os.family", "kernel"], limit: 5) { path values }})",
      R"({uniqueAttributeValues(filter: {certname: {equalTo: "a"}}, factPaths: ["os.family"]) { path values }})",
      "{activeFacts { name type }}",
      R"({activePaths(type: Facts) { name type }})",
      R"({fetchArchivedFacts(certnames: ["a", "b"], count: 2) { certname latestFactTime facts }})",
      "{histogram(filter: " + w + R"(, binSize: "1h", target: "os.family", indexType: Facts) { name bins { start stop count certnames } }})",
      "{histogram(filter: " + w + R"(, binSize: "5h", target: "os.family", indexType: Facts) { name bins { count } }})",
      "{histograms(requests: [" + hr + R"(, indexType: Facts}, )" + hr + R"(, indexType: Facts}]) { name bins { count certnames } }})",
      R"({histogramByGroup(groupKey: "os.release", histogram: )" + hr + R"(, indexType: Facts}) { name histograms { name bins { count } } }})",
      "{valueHistogram(filter: " + w + R"(, binSize: "1h", target: "cpus", functionType: Avg, indexType: Facts) { function bins { start value certnames } }})",
      "{valueHistogram(filter: " + w + R"(, binSize: "2h", target: "cpus", functionType: Max, indexType: Facts) { bins { value } }})",
      "{valueHistogram(filter: " + w + R"(, binSize: "1h", target: "os.family", functionType: Values, indexType: Facts) { bins { value certnames } }})",
      R"({valueHistogramsByGroup(groupKey: "os.release", histograms: [)" + hr + R"(, functionType: Sum, indexType: Facts}]) { name histograms { bins { value } } }})",
      "{uniqueHistogram(filter: " + w + R"(, binSize: "1h", target: "os.family", additionalTargets: ["kernel"], indexType: Facts) { name bins { count certnames } }})",
      "{uniqueHistograms(requests: [" + hr + R"(, indexType: Facts}]) { name bins { count } }})",
      "{changeHistogram(filter: " + w + R"(, binSize: "1h", target: "os.family", changeType: Facts) { name bins { count certnames } }})",
      R"({changeHistogramsByGroup(groupKey: "os.release", histograms: [)" + hr + R"(, changeType: Facts}]) { name bins { count } }})",
      "{gantt(filter: " + w + R"(, target: "os.family", indexType: Facts) { items { name start stop } }})",
      "{valueTimeseries(filter: " + w + R"(, target: "memory.free", type: Facts) { name values { time value } }})",
      R"({topChangedFacts(ending: "2024-01-01T06:00:00Z", over: "6h", factPaths: ["os.family", "kernel"], top: 2) { facts { name appeared changed } }})",
      R"({topChangedFactsByGroup(groupKey: "os.release", ending: "2024-01-01T06:00:00Z", over: "6h", factPaths: ["kernel"]) { facts { name changed } }})",
      "{hostCount hosts(limit: 1) { hosts { certname } }}",
  };
}

struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }
};

// ---- seed answers, by what the request asks ----

const char* const kTimes[] = {"2024-01-01T00:30:00.000Z", "2024-01-01T02:15:00.000Z", "2024-01-01T05:59:59.999Z"};

Value Bucket(const std::string& certname, Rng& rng) {
  return {{"key", {{"certname", certname}}},
          {"doc_count", 1 + rng.Below(3)},
          {"max_producer_timestamp", {{"value", 1704076200000}, {"value_as_string", kTimes[rng.Below(3)]}}},
          {"min_producer_timestamp", {{"value", 1704067200000}, {"value_as_string", kTimes[0]}}}};
}

// A composite page: buckets after the cursor sent, and an after key that mostly advances.
Value CompositePage(const Value& body, Rng& rng, int page) {
  Value sent = Value::object();
  if (body.is_object() && body.contains("aggs")) {
    const auto& c = body["aggs"]["certnames"]["composite"];
    if (c.is_object() && c.contains("after")) sent = c["after"];
  }
  Value buckets = Value::array();
  size_t n = rng.Below(4);
  std::string base = fmt::format("h{:03}", page * 4);
  for (size_t i = 0; i < n; ++i) buckets.push_back(Bucket(fmt::format("{}-{}", base, i), rng));
  Value agg = {{"buckets", buckets}};
  switch (rng.Below(6)) {
    case 0: break;                                             // the data ends
    case 1: agg["after_key"] = sent; break;                    // does not advance
    case 2: agg["after_key"] = {{"certname", "h000-0"}}; break;  // goes back
    default:
      agg["after_key"] = {{"certname", n ? buckets.back()["key"]["certname"].get<std::string>() : base + "-z"}};
  }
  return {{"took", 1}, {"timed_out", false}, {"aggregations", {{"certnames", agg}}}};
}

Value Hits(std::vector<Value> hits) {
  return {{"hits", {{"total", {{"value", hits.size()}, {"relation", "eq"}}}, {"hits", hits}}}};
}

Value FactHit(Rng& rng) {
  return {{"_source", {{"certname", "a"}, {"producer_timestamp", kTimes[rng.Below(3)]}, {"values", {{"os", {{"family", "Debian"}}}, {"cpus", 4}}}}},
          {"fields",
           {{"producer_timestamp", Value::array({kTimes[rng.Below(3)]})},
            {"values.os.family.keyword", Value::array({"Debian"})},
            {"values.cpus", Value::array({4})}}}};
}

Value ScriptValue(const std::string& text, Rng& rng) {
  auto t = [&] { return std::string(kTimes[rng.Below(3)]); };
  if (text.find("state.sums") != std::string::npos) {
    Value bins = Value::array();
    for (int i = 0; i < 6; ++i)
      bins.push_back({{"seen", {{"a", true}}}, {"max", 8}, {"min", 1}, {"sum", 9}, {"count", 2}, {"values", {{"Debian", true}}}});
    return bins;
  }
  if (text.find("state.counts") != std::string::npos)
    return {{"values", {{"Debian", 2}, {"RedHat", 1}}}, {"seen", {{"Debian", {"a", "b"}}, {"RedHat", {"c"}}}}};
  if (text.find("state.starts") != std::string::npos)
    return {{"starts", {{"Debian", t()}, {"RedHat", 1704067200000}}}, {"stops", {{"Debian", t()}, {"RedHat", t()}}}};
  if (text.find("state.certnames = [:];") != std::string::npos)
    return {{"a", {{t(), "Debian"}, {"2024-01-01T01:00Z", "RedHat"}}}, {"b", {{t(), 4}}}};
  return {{"certnames", {{"a", "Debian 7 "}, {"b", ""}, {"c", "Debian 7 "}}}};
}

// The seed answer of one search body.
Value SearchSeed(const Value& body, const std::string& text, Rng& rng, int page) {
  if (text.find("\"composite\"") != std::string::npos) return CompositePage(body, rng, page);
  if (text.find("scripted_metric") != std::string::npos)
    return {{"hits", {{"hits", Value::array()}}}, {"aggregations", {{"result", {{"value", ScriptValue(text, rng)}}}}}};
  if (text.find("\"langs\"") != std::string::npos) {
    Value buckets = Value::array();
    for (const char* k : {"Debian", "7", "RedHat"}) buckets.push_back({{"key", k}, {"doc_count", 3}});
    return {{"aggregations", {{"langs", {{"doc_count_error_upper_bound", 0}, {"sum_other_doc_count", 0}, {"buckets", buckets}}}}}};
  }
  std::vector<Value> hits;
  size_t n = rng.Below(3);
  for (size_t i = 0; i < n; ++i) hits.push_back(FactHit(rng));
  return Hits(std::move(hits));
}

// ---- mutations ----

Value RandomLeaf(Rng& rng) {
  switch (rng.Below(16)) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return 0;
    case 3: return -1;
    case 4: return 1e308;
    case 5: return -1e308;
    case 6: return INT64_MAX;
    case 7: return UINT64_MAX;
    case 8: return 1.5;
    case 9: return "";
    case 10: return "2024-13-45T99:99:99Z";
    case 11: return "not a time";
    case 12: return "1970-01-01T00:00:00Z";
    case 13: return Value::array();
    case 14: return Value::object();
    default: return std::string(1 + rng.Below(300), 'x');
  }
}

// A deep nesting never exists as a tree: it rides in the tree as a marker text and is
// written out as text once the tree is encoded (ExpandDeep). Built, copied, encoded and
// freed as a tree, each of its up to 520 levels is a recursive call, and on the search
// client's pool thread (1 MiB of stack) that overflowed under ASan before the engine saw it.
struct DeepNesting {
  std::string shape;  // '[' for an array of one, '{' for an object {"k": ...}, outermost first
  std::string leaf;   // the innermost value's JSON text
};
std::vector<DeepNesting>& Nestings() {
  static std::vector<DeepNesting> nestings;  // of the answer being built (under Run::mu)
  return nestings;
}
constexpr std::string_view kDeepMark = "\x01" "deep:";

Value Deep(Rng& rng) {
  DeepNesting n;
  n.leaf = nta::json::Encode(RandomLeaf(rng));
  // Mostly shallow; now and then past the JSON reader's depth limit.
  size_t depth = 1 + (rng.OneIn(8) ? rng.Below(520) : rng.Below(60));
  for (size_t i = 0; i < depth; ++i) n.shape += rng.OneIn(2) ? '[' : '{';
  Nestings().push_back(std::move(n));
  return std::string(kDeepMark) + std::to_string(Nestings().size() - 1);
}

// Replaces every marker's encoded text ("\u0001deep:<i>", quoted) by its nesting.
std::string ExpandDeep(const std::string& text) {
  const std::string mark = "\"\\u0001deep:";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, from)) {
    out.append(text, from, at - from);
    size_t digits = at + mark.size(), end = text.find('"', digits);
    const DeepNesting& n = Nestings().at(std::stoul(text.substr(digits, end - digits)));
    for (char c : n.shape) out += c == '[' ? "[" : "{\"k\":";
    out += n.leaf;
    for (auto c = n.shape.rbegin(); c != n.shape.rend(); ++c) out += *c == '[' ? ']' : '}';
    from = end + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

Value Wide(Rng& rng) {
  Value v = Value::array();
  size_t n = 1 + (rng.OneIn(8) ? rng.Below(3000) : rng.Below(200));
  Value e = rng.OneIn(2) ? RandomLeaf(rng) : Value{{"key", {{"certname", "w"}}}};
  for (size_t i = 0; i < n; ++i) v.push_back(e);
  return v;
}

// A random node of the tree (the root included).
Value* PickNode(Value& root, Rng& rng) {
  Value* node = &root;
  for (int depth = 0; depth < 12; ++depth) {
    if (!(node->is_object() || node->is_array()) || node->empty() || rng.OneIn(4)) break;
    size_t i = rng.Below(node->size());
    auto it = node->begin();
    std::advance(it, static_cast<long>(i));
    node = &*it;
  }
  return node;
}

void MutateTree(Value& root, Rng& rng) {
  Value* node = PickNode(root, rng);
  switch (rng.Below(8)) {
    case 0:
    case 1: *node = RandomLeaf(rng); break;
    case 2: *node = Deep(rng); break;
    case 3: *node = Wide(rng); break;
    case 4:
      if (node->is_object() && !node->empty()) {
        auto it = node->begin();
        std::advance(it, static_cast<long>(rng.Below(node->size())));
        node->erase(it);
      } else if (node->is_array() && !node->empty()) {
        node->erase(node->begin() + static_cast<long>(rng.Below(node->size())));
      }
      break;
    case 5:
      if (node->is_array() && !node->empty()) node->push_back((*node)[rng.Below(node->size())]);
      else if (node->is_object()) (*node)["extra"] = RandomLeaf(rng);
      break;
    case 6: *node = *PickNode(root, rng); break;  // a neighbour's value in its place
    default:
      if (node->is_object() && !node->empty()) {
        auto it = node->begin();
        Value moved = *it;
        std::string key = it.key();
        node->erase(it);
        (*node)[key + "_"] = std::move(moved);
      }
  }
}

void MutateBytes(std::string& text, Rng& rng) {
  static const char kTokens[] = "{}[]:,\"\\0123456789eE.-+ntfu\xff\xc3";
  int edits = 1 + static_cast<int>(rng.Below(4));
  for (int i = 0; i < edits; ++i) {
    size_t at = text.empty() ? 0 : rng.Below(text.size());
    switch (rng.Below(4)) {
      case 0: text.insert(at, 1, kTokens[rng.Below(sizeof kTokens - 1)]); break;
      case 1: if (!text.empty()) text.erase(at, 1 + rng.Below(8)); break;
      case 2: if (!text.empty()) text[at] = kTokens[rng.Below(sizeof kTokens - 1)]; break;
      default: text.resize(at);
    }
  }
}

std::string Mutated(Value v, Rng& rng) {
  Nestings().clear();
  if (!rng.OneIn(4)) {
    size_t n = 1 + rng.Below(4);
    for (size_t i = 0; i < n; ++i) MutateTree(v, rng);
  }
  std::string text = ExpandDeep(nta::json::Encode(v));
  if (rng.OneIn(10)) MutateBytes(text, rng);
  return text;
}

// ---- the engine that answers from the input ----

constexpr int kFreshAnswers = 12;  // new answers per input; after them the last one repeats
constexpr int kLoopAfter = 2000;   // requests of one input that make it a loop

struct Run {
  std::mutex mu;
  Rng rng{1};
  std::vector<std::string> given;  // the input's own answers (odd mode)
  int requests = 0;
  std::string last;  // the last answer body
  int last_status = 200;
  bool wrong_item_count = false;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

nta::http::Response Answer(Run& run, const nta::http::Request& req, const std::string& question) {
  std::lock_guard lock(run.mu);
  Rng& rng = run.rng;
  int k = run.requests++;
  // The loop detector: still asking long after the engine began repeating itself.
  NTA_FUZZ_CHECK(k < kLoopAfter, "LOOP: the question keeps asking a search engine that repeats itself: " + question);
  if (!run.given.empty()) {
    const std::string& body = run.given[std::min<size_t>(static_cast<size_t>(k), run.given.size() - 1)];
    return es::testing::Answer(200, body);
  }
  if (k >= kFreshAnswers && !run.last.empty()) return es::testing::Answer(run.last_status, run.last);
  std::string path = es::testing::RequestPath(req);
  int status = 200;
  std::string body;
  if (rng.OneIn(40)) {
    status = rng.OneIn(2) ? 404 : (rng.OneIn(2) ? 400 : 500);
    body = status == 404 && rng.OneIn(2) ? es::testing::NoSuchIndex("x").body : R"({"error":"Not Found"})";
  } else if (path.ends_with("/_mapping")) {
    std::string index = path.substr(1, path.find('/', 1) - 1);
    Value m = {{index, {{"mappings", {{"properties", {{"values", {{"properties", {{"os", {{"properties", {{"family", {{"type", "keyword"}}}}}}}, {"cpus", {{"type", "long"}}}}}}}}}}}}}};
    body = Mutated(m, rng);
  } else if (path.ends_with("/_msearch")) {
    auto lines = SplitLines(req.body);
    Value responses = Value::array();
    for (size_t i = 1; i < lines.size(); i += 2) {
      auto parsed = nta::json::Parse(lines[i]);
      Value item = SearchSeed(parsed ? *parsed : Value(), lines[i], rng, k);
      item["status"] = 200;
      if (rng.OneIn(20)) item = {{"error", {{"type", "search_phase_execution_exception"}}}, {"status", 500}};
      responses.push_back(std::move(item));
    }
    size_t asked = responses.size();
    switch (rng.Below(12)) {
      case 0: if (!responses.empty()) responses.erase(responses.end() - 1); break;
      case 1: responses.push_back(responses.empty() ? Value::object() : responses.back()); break;
      default: break;
    }
    Value whole = {{"took", 1}, {"responses", responses}};
    body = Mutated(whole, rng);
    // Whether the answer that arrives holds another number of items than asked.
    auto back = nta::json::Parse(body);
    if (back && back->is_object() && back->contains("responses") && (*back)["responses"].is_array() &&
        (*back)["responses"].size() != asked)
      run.wrong_item_count = true;
  } else {
    auto parsed = nta::json::Parse(req.body);
    body = Mutated(SearchSeed(parsed ? *parsed : Value(), req.body, rng, k), rng);
  }
  run.last = body;
  run.last_status = status;
  return es::testing::Answer(status, std::move(body));
}

struct Engine {
  es::testing::FakeEngine fake{[](const nta::http::Request&) { return es::testing::Answer(500, "{}"); }};
  std::unique_ptr<nta::graphql::graph::testing::FakeSearchResolver> root;
  std::shared_ptr<const nta::graphql::Engine> engine;
  std::vector<std::string> questions = Questions();
  Run run;
};

Engine& Shared() {
  static Engine* e = [] {
    nta::log::SetLevel(nta::log::Level::fatal);
    auto* made = new Engine;
    made->root = std::make_unique<nta::graphql::graph::testing::FakeSearchResolver>(made->fake.NewClient());
    if (!made->root->Error().empty()) {
      std::fprintf(stderr, "services: %s\n", made->root->Error().c_str());
      std::abort();
    }
    auto engine = nta::graphql::NewAnalyticsEngine(made->root->Get());
    if (!engine) {
      std::fprintf(stderr, "engine: %s\n", engine.error().Text().c_str());
      std::abort();
    }
    made->engine = std::move(*engine);
    return made;
  }();
  return *e;
}

}  // namespace

NTA_FUZZ_TARGET(nta::stack::kPoolThreadBytes) {
  if (size < 2) return 0;
  Engine& e = Shared();
  const std::string& q = e.questions[data[0] % e.questions.size()];
  const std::string_view rest = nta::fuzz::Text(data + 2, size - 2);
  {
    std::lock_guard lock(e.run.mu);
    e.run.given.clear();
    if (data[1] % 2 == 1) {
      size_t pos = 0;
      while (true) {
        size_t nul = rest.find('\0', pos);
        e.run.given.emplace_back(rest.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos));
        if (nul == std::string_view::npos) break;
        pos = nul + 1;
      }
    }
    uint64_t seed = 0xcbf29ce484222325ull;  // FNV-1a of the rest: the mutations' sequence
    for (char c : rest) seed = (seed ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    e.run.rng.s = seed | 1;
    for (int w = 0; w < 4; ++w) e.run.rng.Next();
    e.run.requests = 0;
    e.run.last.clear();
    e.run.wrong_item_count = false;
  }
  e.fake.Clear();
  const nta::types::ID org("0b9c1c0e-5f1a-4f0e-9d61-2a7b3c4d5e6f"), region("7a1e2d3c-4b5a-4968-8776-655443322110");
  auto ctx = nta::requestvalues::WithOrgAndRegion(nta::Context::Background(), org, region);
  e.fake.SetAnswer([&e, &q](const nta::http::Request& req) { return Answer(e.run, req, q); });
  nta::graphql::Request req;
  req.query = q;
  req.tenant = {org.String(), region.String()};
  auto resp = nta::graphql::Execute(*e.engine, req, ctx);
  auto parsed = nta::json::Parse(resp.body);
  NTA_FUZZ_CHECK(parsed && parsed->is_object(), "BAD ANSWER: the GraphQL answer is not a JSON object: " + resp.body);
  const bool failed = parsed->contains("errors") && !(*parsed)["errors"].empty();
  NTA_FUZZ_CHECK(!e.run.wrong_item_count || failed,
                 "NEIGHBOUR: an _msearch answer with the wrong number of items was used: " + q);
  return 0;
}
