#include "platform/graphql/cost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/graphql/execution.h"
#include "platform/graphql/parser.h"
#include "platform/json/charge.h"
#include "platform/json/json.h"

namespace nta::graphql {
namespace cost_test {

constexpr std::string_view kSDL = R"(
type Query {
  items(n: Int): [Item]!
  big(n: Int): String
  raw(n: Int): Blob
  json(n: Int): Blob
  deep: Item
}
type Item {
  id: String!
  child: Item
  kids(n: Int): [Item]!
}
scalar Blob
)";

struct Item {
  int64_t id = 0;
};

// Resolvers that count their calls; `items` and `kids` cost their rows and a search each.
struct Fixture {
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> ids{0};
  // When set, reading an id past this many cancels the context (a client going away).
  std::function<void()> on_id;
  // The JSON values `json` answers, kept as a model's records are.
  std::mutex kept_mu;
  std::deque<json::Value> kept;

  std::shared_ptr<Engine> NewEngine(ExecutionLimits limits = {}) {
    auto schema = BuildSchema({{"cost.graphql", kSDL}});
    EXPECT_TRUE(schema.has_value());
    Bindings b;
    auto n_of = [](const FieldCall& c, int64_t fallback) {
      const Value* n = c.Arg("n");
      return n ? *CoerceInt(*n) : fallback;
    };
    auto list = [this, n_of](const FieldCall& c) -> FieldResult {
      ++calls;
      std::vector<Out> out;
      for (int64_t i = 0; i < n_of(c, 3); ++i) out.push_back(Out::Object(Item{i}));
      return Out::List(std::move(out));
    };
    b.Bind("Query", "items", list);
    b.Bind("Item", "kids", list);
    b.Bind("Query", "big", [this, n_of](const FieldCall& c) -> FieldResult {
      ++calls;
      return Out::String(std::string(n_of(c, 1), 'x'));
    });
    b.Bind("Query", "raw", [this, n_of](const FieldCall& c) -> FieldResult {
      ++calls;
      return Out::Raw(json::Quote(std::string(n_of(c, 1), 'y')));
    });
    b.Bind("Query", "json", [this, n_of](const FieldCall& c) -> FieldResult {
      ++calls;
      std::lock_guard lock(kept_mu);
      kept.push_back(json::Value{{"k", "<" + std::string(n_of(c, 1), 'z')}, {"n", 1}});
      return Out::JsonRef(&kept.back());
    });
    b.Bind("Query", "deep", [this](const FieldCall&) -> FieldResult {
      ++calls;
      return Out::Object(Item{0});
    });
    b.Bind("Item", "id", [this](const FieldCall& c) -> FieldResult {
      ++ids;
      if (on_id) on_id();
      return Out::String(std::to_string(c.parent.As<Item>().id));
    });
    b.Bind("Item", "child", [](const FieldCall& c) -> FieldResult { return Out::Object(Item{c.parent.As<Item>().id}); });
    auto rows = [](const Value& args) {
      const Value* n = args.Field("n");
      return FieldCost{.rows = n ? *CoerceInt(*n) : 3, .searches = 1};
    };
    b.BindCost("Query", "items", rows);
    b.BindCost("Item", "kids", rows);
    return std::make_shared<Engine>(*schema, std::move(b), limits);
  }
};

Response RunQuery(const Engine& e, const std::string& q, const std::string& vars = "",
             const Context& ctx = Context::Background()) {
  Request r;
  r.query = q;
  if (!vars.empty()) r.variables = *ParseJSON(vars);
  return Execute(e, r, ctx);
}

OperationCost CostOfText(const Engine& e, const std::string& q, const std::string& vars = "{}") {
  auto doc = e.Prepare(q);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().body);
  const OperationDefinition& op = (*doc)->operations[0];
  auto coerced = CoerceVariables(e.schema(), op, *ParseJSON(vars));
  EXPECT_TRUE(coerced.has_value());
  return CostOf(e.schema(), e.costs(), e.limits().cost, **doc, op, *coerced, e.limits().max_collection_steps);
}

TEST(CostTest, CountsWhatEachFieldCanAnswer) {
  Fixture f;
  auto e = f.NewEngine();
  struct Case {
    std::string query;
    std::string vars;
    int64_t nodes;
    int64_t searches;
  } cases[] = {
      // No field with a rule: the cost is at most the collection's steps, not walked.
      {"{ deep { id } }", "", 0, 0},
      // A field is a node; a list multiplies what it selects by its rows.
      {"{ deep { id } items(n: 1) { id } }", "", 2 + 2, 1},
      {"{ items(n: 10) { id } }", "", 11, 1},
      {"{ items { id } }", "", 4, 1},  // the rule's default
      // Aliases count each; the same key written twice is one field, as it is executed.
      {"{ a: items(n: 10) { id } b: items(n: 10) { id } }", "", 22, 2},
      {"{ items(n: 10) { id } items(n: 10) { id } }", "", 11, 1},
      // Nested lists multiply, searches too.
      {"{ items(n: 10) { kids(n: 5) { id } } }", "", 1 + 10 * (1 + 5), 1 + 10},
      // Fragments count where they are spread; a spread repeated on one level merges.
      {"{ items(n: 10) { ...F } a: deep { ...F } } fragment F on Item { id child { id } }", "", 1 + 10 * 3 + 1 + 3, 1},
      {"{ items(n: 10) { ...F ...F } } fragment F on Item { id }", "", 11, 1},
      {"{ items(n: 2) { ... on Item { id x: id } } }", "", 1 + 2 * 2, 1},
      // Arguments from variables.
      {"query($n: Int) { items(n: $n) { id } }", R"({"n": 1000})", 1001, 1},
      // @skip is not looked at: the cost is a bound.
      {"{ items(n: 10) @skip(if: true) { id } }", "", 11, 1},
  };
  for (const auto& c : cases) {
    OperationCost got = CostOfText(*e, c.query, c.vars.empty() ? "{}" : c.vars);
    EXPECT_EQ(got.nodes, c.nodes) << c.query;
    EXPECT_EQ(got.searches, c.searches) << c.query;
    EXPECT_EQ(got.total, c.nodes + 10 * c.searches) << c.query;
  }
}

TEST(CostTest, SaturatesInsteadOfOverflowing) {
  Fixture f;
  auto e = f.NewEngine();
  OperationCost got = CostOfText(
      *e, "{ items(n: 2147483647) { kids(n: 2147483647) { kids(n: 2147483647) { kids(n: 2147483647) { id } } } } }");
  EXPECT_EQ(got.nodes, INT64_MAX);
  EXPECT_EQ(got.total, INT64_MAX);
  EXPECT_EQ(CostMul(INT64_MAX, 2), INT64_MAX);
  EXPECT_EQ(CostAdd(INT64_MAX, 1), INT64_MAX);
}

// The walk keeps its own stack: a document nested as deep as the parser takes costs
// without recursion, and a fan-out of fragments is walked at most max_steps selections.
TEST(CostTest, WalkIsBoundedByTheDocument) {
  Fixture f;
  ExecutionLimits limits;
  limits.max_collection_steps = 1000;
  auto e = f.NewEngine(limits);
  std::string q = "{ items(n: 1) { ...F0 } }";
  for (int i = 0; i < 40; ++i)
    q += fmt::format(" fragment F{} on Item {{ child {{ ...F{} }} c2: child {{ ...F{} }} }}", i, i + 1, i + 1);
  q += " fragment F40 on Item { id }";
  auto doc = ParseDocument(q);
  ASSERT_TRUE(doc.has_value());
  OperationCost got = CostOf(e->schema(), e->costs(), limits.cost, *doc, doc->operations[0], {}, 1000);
  EXPECT_TRUE(got.too_long);
  Response r = RunQuery(*e, q);
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("collected selections"), std::string::npos) << r.body;
  EXPECT_EQ(f.calls.load(), 0);
}

// What the walk charges for its nodes (and what it would have, had it been asked).
class Counting final : public json::ByteCharge {
 public:
  explicit Counting(bool full = false, uint64_t cap = UINT64_MAX) : full_(full), cap_(cap) {}
  json::Charged Take(uint64_t bytes) override {
    if (full_) return json::Charged::kNoRoom;
    if (bytes > cap_ - std::min(cap_, taken)) return json::Charged::kOverCap;
    taken += bytes;
    return json::Charged::kTaken;
  }
  void Give(uint64_t) override {}
  uint64_t taken = 0;

 private:
  const bool full_;
  const uint64_t cap_;
};

// The walk alone, under `charge` (the document is read and validated outside it).
OperationCost WalkCharged(const Engine& e, const std::string& q, json::ByteCharge* charge) {
  auto doc = e.Prepare(q);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().body);
  const OperationDefinition& op = (*doc)->operations[0];
  json::ChargeScope scope(charge);
  return CostOf(e.schema(), e.costs(), e.limits().cost, **doc, op, {}, e.limits().max_collection_steps);
}

// The walk holds a node per field that selects more, none per leaf, and counts them in
// the request's charge: a thousand aliased leaves under each of 900 list aliases cost
// what they answer with a few nodes held, while fields that select more are charged one
// each; a full budget refuses the walk itself.
TEST(CostTest, TheWalkChargesItsNodesAndHoldsNoneForLeaves) {
  Fixture f;
  auto e = f.NewEngine();
  std::string leaves;
  for (int i = 0; i < 1000; ++i) leaves += fmt::format(" c{}: id", i);
  std::string wide = "{";
  for (int i = 0; i < 900; ++i) wide += fmt::format(" a{}: items(n: 1) {{ ...F }}", i);
  wide += " } fragment F on Item {" + leaves + " }";
  Counting leafy;
  OperationCost got = WalkCharged(*e, wide, &leafy);
  EXPECT_EQ(got.nodes, 900 * (1 + 1000));
  EXPECT_EQ(got.searches, 900);
  EXPECT_GT(leafy.taken, 0u);
  EXPECT_LT(leafy.taken, uint64_t{1} << 20) << "charged " << leafy.taken;
  std::string branches = "{";
  for (int i = 0; i < 20000; ++i) branches += fmt::format(" b{}: items(n: 1) {{ id }}", i);
  branches += " }";
  Counting branchy;
  EXPECT_EQ(WalkCharged(*e, branches, &branchy).nodes, 20000 * 2);
  EXPECT_GT(branchy.taken, uint64_t{20000} * 64) << "charged " << branchy.taken;
  // A full budget stops the walk with the budget's refusal.
  Counting full(true);
  EXPECT_THROW(WalkCharged(*e, wide, &full), json::ChargeRefused);
  EXPECT_EQ(f.calls.load(), 0);
}

// The client that escapes the charges by the least: a query of fragment leaves under list
// aliases whose walk, collected fields and answer take exactly its cap is served, 1,000
// times; under half that cap it is refused 413 before it completes, 1,000 times.
TEST(CostTest, AQueryAtItsCapIsServedAndUnderHalfOfItRefused) {
  Fixture f;
  auto e = f.NewEngine();
  std::string q = "{";
  for (int i = 0; i < 50; ++i) q += fmt::format(" a{}: items(n: 1) {{ ...F }}", i);
  q += " } fragment F on Item {";
  for (int i = 0; i < 100; ++i) q += fmt::format(" c{}: id", i);
  q += " }";
  Counting wide;
  {
    json::ChargeScope scope(&wide);
    ASSERT_EQ(RunQuery(*e, q).status, 200);
  }
  int served = 0, refused = 0;
  for (int i = 0; i < 1000; ++i) {
    Counting exact(false, wide.taken);
    json::ChargeScope scope(&exact);
    served += RunQuery(*e, q).status == 200;
  }
  for (int i = 0; i < 1000; ++i) {
    Counting half(false, wide.taken / 2);
    json::ChargeScope scope(&half);
    refused += RunQuery(*e, q).status == 413;
  }
  EXPECT_EQ(served, 1000);
  EXPECT_EQ(refused, 1000);
}

TEST(CostTest, RefusedBeforeAnyResolverRuns) {
  Fixture f;
  ExecutionLimits limits;
  limits.cost.max_cost = 1000;
  limits.cost.max_searches = 5;
  auto e = f.NewEngine(limits);
  struct Case {
    std::string query;
    std::string body;  // empty: answered
  } cases[] = {
      {"{ items(n: 10) { id } }", ""},
      // 1 + 1000 * 1 + 10 (one search) = 1011
      {"{ items(n: 1000) { id } }",
       R"({"errors":[{"message":"operation cost 1011 exceeds the limit of 1000","extensions":{"code":"COMPLEXITY_LIMIT_EXCEEDED","cost":1011,"limit":1000}}],"data":null})"},
      {"{ a: items(n: 400) { id } b: items(n: 400) { id } }", ""},
      {"{ a: items(n: 500) { id } b: items(n: 500) { id } }",
       R"({"errors":[{"message":"operation cost 1022 exceeds the limit of 1000","extensions":{"code":"COMPLEXITY_LIMIT_EXCEEDED","cost":1022,"limit":1000}}],"data":null})"},
      {"{ a: items(n: 1) { id } b: items(n: 1) { id } c: items(n: 1) { id } d: items(n: 1) { id } e: items(n: 1) { id } "
       "f: items(n: 1) { id } }",
       R"({"errors":[{"message":"operation may make 6 searches, over the limit of 5","extensions":{"code":"COMPLEXITY_LIMIT_EXCEEDED","searches":6,"limit":5}}],"data":null})"},
  };
  for (const auto& c : cases) {
    f.calls = 0;
    Response r = RunQuery(*e, c.query);
    if (c.body.empty()) {
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
      EXPECT_GT(f.calls.load(), 0);
    } else {
      EXPECT_EQ(r.status, 422);
      EXPECT_EQ(r.body.substr(0, 1000), c.body);
      EXPECT_EQ(f.calls.load(), 0) << c.query;
    }
  }
  // The cost follows the variables of each run of a kept document.
  std::string q = "query($n: Int) { items(n: $n) { id } }";
  for (auto [n, status] : {std::pair{10, 200}, {1000, 422}, {10, 200}}) {
    Response r = RunQuery(*e, q, fmt::format(R"({{"n": {}}})", n));
    EXPECT_EQ(r.status, status) << n << r.body.substr(0, 300);
  }
}

// A kept plan's cost is worked out once when no rule reads a variable, and again for each
// change of the variables that a rule reads.
TEST(CostTest, AKeptPlanCostsWhatItsVariablesMake) {
  Fixture f;
  ExecutionLimits limits;
  limits.cost.max_cost = 1000;
  auto e = f.NewEngine(limits);
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, int>> runs;  // variables, status
  } cases[] = {
      {"query($m: Int) { items(n: 500) { id } big(n: $m) }",
       {{R"({"m": 1})", 200}, {R"({"m": 2})", 200}, {R"({"m": 3})", 200}}},
      {"query($m: Int) { items(n: 1000) { id } big(n: $m) }",
       {{R"({"m": 1})", 422}, {R"({"m": 2})", 422}, {R"({"m": 3})", 422}}},
      {"query($m: Int, $n: Int) { items(n: $n) { id } big(n: $m) }",
       {{R"({"m": 1, "n": 10})", 200}, {R"({"m": 1, "n": 1000})", 422}, {R"({"m": 2, "n": 10})", 200},
        {R"({"m": 2, "n": 1000})", 422}}},
      // Inside a list argument too.
      {"query($n: Int) { items(n: 10) { kids(n: $n) { id } } }",
       {{R"({"n": 5})", 200}, {R"({"n": 200})", 422}, {R"({"n": 5})", 200}}},
  };
  for (const auto& c : cases) {
    auto doc = e->Prepare(c.query);
    ASSERT_TRUE(doc.has_value()) << c.query;
    for (const auto& [vars, status] : c.runs) {
      Request r;
      r.variables = *ParseJSON(vars);
      Response answer = e->ExecutePrepared(**doc, r, Context::Background());
      EXPECT_EQ(answer.status, status) << c.query << " " << vars << " " << answer.body.substr(0, 300);
    }
  }
}

TEST(AnswerLimitTest, EndsTheOperationWithoutAPartialAnswer) {
  Fixture f;
  ExecutionLimits limits;
  limits.max_answer_bytes = 1 << 20;
  auto e = f.NewEngine(limits);
  std::string over_message = R"("operation exceeds the limit of 1048576 answer bytes")";
  struct Case {
    std::string query;
    bool over;
  } cases[] = {
      // One large leaf, charged before it is written.
      {"{ big(n: 900000) }", false},
      {"{ big(n: 1100000) }", true},
      {"{ raw(n: 1100000) }", true},
      // A JSON value: its long text is charged where the writer grows, before it is copied.
      {"{ json(n: 900000) }", false},
      {"{ json(n: 1100000) }", true},
      {"{ a: json(n: 600000) b: json(n: 600000) }", true},
      // Large leaves under aliases: the second goes over.
      {"{ a: big(n: 600000) b: big(n: 600000) }", true},
      {"{ a: raw(n: 600000) b: raw(n: 600000) c: raw(n: 600000) }", true},
      // Many small fields: charged a chunk at a time.
      {"{ items(n: 40000) { id } }", false},
      {"{ items(n: 200000) { id } }", true},
  };
  for (const auto& c : cases) {
    Response r = RunQuery(*e, c.query);
    if (c.over) {
      EXPECT_EQ(r.status, 422) << c.query;
      EXPECT_NE(r.body.find(over_message), std::string::npos) << c.query << r.body.substr(0, 200);
      EXPECT_LT(r.body.size(), 1024u) << c.query;
    } else {
      EXPECT_EQ(r.status, 200) << c.query << r.body.substr(0, 200);
      EXPECT_LT(r.body.size(), size_t{1} << 20);
    }
  }
}

// A JSON value is written as its model marshals it: compact, no HTML escaping, no line feed.
TEST(AnswerLimitTest, AJsonValueIsWrittenAsItIs) {
  Fixture f;
  auto e = f.NewEngine();
  Response r = RunQuery(*e, "{ a: json(n: 2) b: json(n: 0) }");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"a":{"k":"<zz","n":1},"b":{"k":"<","n":1}}})");
}

// A client that goes away ends the completion within a chunk of fields, and the run
// answers no more root fields.
TEST(CancellationTest, CompletionStopsWhenTheContextEnds) {
  Fixture f;
  ExecutionLimits limits;
  limits.root_parallelism = 1;
  auto e = f.NewEngine(limits);
  Context ctx = Context::Background().WithCancel();
  f.on_id = [&] {
    if (f.ids.load() == 100) ctx.Cancel();
  };
  Response r = RunQuery(*e, "{ a: items(n: 100000) { id } b: items(n: 100000) { id } }", "", ctx);
  EXPECT_EQ(r.status, 503) << r.body.substr(0, 200);
  EXPECT_LT(f.ids.load(), 100 + 64);
  EXPECT_EQ(f.calls.load(), 1);  // the second root field never ran
}

TEST(WorkMeterTest, ChargesUpToItsLimitsFromManyThreads) {
  WorkMeter meter(1000, 10);
  std::vector<std::thread> threads;
  std::atomic<int64_t> refused{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (!meter.ChargeSearches(1)) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(meter.searches(), 1000);
  EXPECT_EQ(refused.load(), 600);
  EXPECT_TRUE(meter.ChargeReads(10).has_value());
  auto over = meter.ChargeReads(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "request exceeds the limit of 10 archive reads");
  // Through a context, and nothing without a meter in it.
  Context ctx = WithWorkMeter(Context::Background(), &meter);
  EXPECT_FALSE(ChargeSearches(ctx, 1).has_value());
  EXPECT_TRUE(ChargeSearches(Context::Background(), 1'000'000).has_value());
}

}  // namespace cost_test
}  // namespace nta::graphql
