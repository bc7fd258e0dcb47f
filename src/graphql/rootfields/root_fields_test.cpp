/*
 * Sends GraphQL requests through an engine built from the schema and the root field bindings, with
 * recording resolvers standing where the backends would be. The fixture stubs the result types'
 * fields, so a response shows little more than whether the root field succeeded, and the tests
 * look into the recorder for the arguments that arrived. Operations the recorder does not override
 * are answered by the resolver base class, which some tests rely on for a "not implemented" error.
 * Further tests check the bindings against the schema directly, and the last one runs deeply
 * nested filters on stacks of chosen sizes.
 */
#include "graphql/rootfields/root_fields.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "graphql/schema/schema.h"
#include "platform/stack/stack.h"
#include "platform/graphql/values.h"
#include "platform/json/json.h"

namespace nta::graphql::rootfields {
namespace {

using graph::HostFilterRef;

// Keeps what the resolver operations were called with.
struct Recorder : graph::QueryResolver {
  // Held while an operation stores its arguments. The tests read the fields without it, after
  // Execute has returned.
  std::mutex mu;
  // Counts calls of the overridden operations, so a test can compare it before and after a request
  // to see that none of them ran.
  std::atomic<int> calls{0};
  // hosts
  HostFilterRef hosts_filter;
  // Kept optional so that a cursor left out can be told from one that was sent.
  std::optional<model::JSONData> hosts_after;
  std::optional<int64_t> hosts_limit;
  // Needed because a call without arguments leaves the three fields above as empty as no call at
  // all.
  bool hosts_called = false;
  // topChangedFacts
  std::vector<std::string> fact_paths{"untouched"};
  // hostCountAgainstThreshold
  std::optional<model::Any> threshold_value;

  // Stores the arguments and returns a default-made connection: non-null, so the field succeeds
  // and the engine goes on to the stubbed after.
  Result<graph::Ref<model::HostConnection>> Hosts(const graph::TenantContext&, HostFilterRef filter,
                                                  std::optional<model::JSONData> after,
                                                  std::optional<int64_t> limit) override {
    ++calls;
    std::lock_guard lock(mu);
    hosts_called = true;
    hosts_filter = std::move(filter);
    hosts_after = std::move(after);
    hosts_limit = limit;
    return std::make_shared<model::HostConnection>();
  }
  // Only the path list is kept; the other parameters stay unnamed because no test looks at them.
  Result<graph::Ref<model::FactChangeList>> TopChangedFacts(const graph::TenantContext&, HostFilterRef, std::optional<model::Time>,
                                                            std::optional<model::Duration>,
                                                            std::vector<std::string> paths,
                                                            std::optional<int64_t>) override {
    ++calls;
    std::lock_guard lock(mu);
    fact_paths = std::move(paths);
    return std::make_shared<model::FactChangeList>();
  }
  // The fixed 7 lets a test recognise in the response that the value came from here.
  Result<int64_t> HostCountAgainstThreshold(const graph::TenantContext&, HostFilterRef, model::Time, std::string,
                                            std::optional<model::Any> value, std::optional<model::Comparison>,
                                            model::IndexType) override {
    ++calls;
    std::lock_guard lock(mu);
    threshold_value = std::move(value);
    return 7;
  }
  // Records no filter. It also serves the deep nesting test, where an answer from here means that
  // the filter was decoded.
  Result<int64_t> HostCount(const graph::TenantContext&, HostFilterRef) override {
    ++calls;
    return 3;
  }
};

// Echoes its input, so one request covers both the decoding of the list and its conversion back
// into a response.
struct MutationRecorder : graph::MutationResolver {
  Result<std::vector<std::string>> LostHostAcknowledgements(const graph::TenantContext&, std::vector<std::string> c) override {
    return c;
  }
};

// GoogleTest builds a new fixture for every test, so the recorder starts with zero calls and
// untouched fields each time.
class RootFieldsTest : public ::testing::Test {
 protected:
  RootFieldsTest()
      : query_(std::make_shared<Recorder>()),
        engine_(schema::Get(), MakeBindings(query_, std::make_shared<MutationRecorder>())) {}

  // Static because the constructor calls it while engine_ is still being initialised. The
  // self-check test uses it as well, to get a full set of bindings it can hold against a changed
  // schema.
  static Bindings MakeBindings(std::shared_ptr<Recorder> q, std::shared_ptr<MutationRecorder> m) {
    Bindings b;
    BindRootFields(b, q, m);
    // The result types' own bindings belong to the response side; these tests read only
    // the root fields' values.
    b.Bind("HostConnection", "after", [](const FieldCall&) -> FieldResult { return Out(); });
    // An empty list rather than null, which is why the fact path tests expect "facts":[] whatever
    // paths they send.
    b.Bind("FactChangeList", "facts", [](const FieldCall&) -> FieldResult { return Out::List({}); });
    // Comes last so that the root fields and the two stubs above are already in place and only the
    // remaining fields are filled.
    b.BindMissing(*schema::Get(), "not bound in this test");
    return b;
  }

  // Executes one request on the caller's thread and returns the parsed response body. Variables
  // are JSON text, with an empty string meaning none. Text that does not parse marks the test as
  // failed, but the request is still sent, without variables.
  json::Value Run(const std::string& query, const std::string& variables = "") {
    Request req;
    req.query = query;
    if (!variables.empty()) {
      auto v = ParseJSON(variables);
      EXPECT_TRUE(v.has_value());
      if (v) req.variables = *v;
    }
    Response r = Execute(engine_, req, Context::Background());
    auto parsed = json::Parse(r.body);
    EXPECT_TRUE(parsed.has_value()) << r.body;
    // A body that is not JSON has already been reported above; the null value lets the calling
    // test carry on to its own checks.
    return parsed ? *parsed : json::Value();
  }

  // Has to stay declared above engine_: members are initialised in declaration order, and the
  // engine's bindings are made from this pointer.
  std::shared_ptr<Recorder> query_;
  Engine engine_;
};

TEST_F(RootFieldsTest, EveryFieldOfBothRootsIsBound) {
  // Bound directly instead of through MakeBindings, whose stubs would add to the count.
  Bindings b;
  BindRootFields(b, query_, std::make_shared<MutationRecorder>());
  // 36 Query fields and one Mutation field; adding or removing a row in BindRootFields changes
  // this number.
  EXPECT_EQ(b.size(), 37u);
  for (const char* f : {"hosts", "valueHistogramsByGroup", "lostHostAcknowledgements", "fetchArchivedReports"})
    EXPECT_TRUE(b.IsBlocking("Query", f)) << f;
  EXPECT_NE(b.Find("Mutation", "lostHostAcknowledgements"), nullptr);
  // The engine's self-check passes once the response side is bound too.
  EXPECT_TRUE(engine_.SelfCheck().has_value());
}

// Every argument name a row reads is held to the schema: against sources whose groupKey
// is spelt otherwise, exactly the seven rows that read it fail the self-check.
TEST_F(RootFieldsTest, SelfCheckHoldsEveryRowsArgumentNamesToTheSchema) {
  std::vector<std::string> texts;
  std::vector<SchemaSource> sources = schema::Sources();
  // texts owns the edited sources. With the room reserved, push_back does not reallocate, so
  // earlier strings stay where src.text was pointed at them.
  texts.reserve(sources.size());
  for (auto& src : sources) {
    std::string t(src.text);
    // Offset 5 in "groupKey:" is the capital K, so the name becomes "groupkey:" with its length
    // unchanged. The colon limits the match to places where the name is directly followed by one,
    // and moving one character on lets the search find the next.
    for (size_t at = 0; (at = t.find("groupKey:", at)) != std::string::npos; ++at) t[at + 5] = 'k';
    texts.push_back(std::move(t));
    src.text = texts.back();
  }
  auto renamed = BuildSchema(sources);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Text();
  Bindings b = MakeBindings(query_, std::make_shared<MutationRecorder>());
  // Passing against the real schema first shows that the failure below comes from the renaming
  // alone.
  ASSERT_TRUE(b.Check(*schema::Get()).has_value());
  auto st = b.Check(**renamed);
  ASSERT_FALSE(st.has_value());
  std::string want = "GraphQL bindings do not match the schema: ";
  // In alphabetical order, as the message lists them, and not in the order of the rows:
  // topChangedFactsByGroup comes before the value histograms here but after them in the table.
  const char* fields[] = {"changeHistogramByGroup", "changeHistogramsByGroup", "histogramByGroup", "histogramsByGroup",
                          "topChangedFactsByGroup", "valueHistogramByGroup",   "valueHistogramsByGroup"};
  // The separator goes before each entry except the first, so the text ends without one.
  for (size_t i = 0; i < std::size(fields); ++i)
    want += fmt::format("{}binding Query.{} reads argument groupKey, which the field does not declare", i ? "; " : "",
                        fields[i]);
  EXPECT_EQ(st.error().Text(), want);
}

// Decoding failures: the error on its path, data null, the resolver never called.
TEST_F(RootFieldsTest, DecodingFailuresAreReportedOnTheirPathWithoutCallingTheResolver) {
  struct Case {
    const char* name;
    std::string query;
    std::string variables;
    // Left empty where the message comes from another parser; those cases are checked for a single
    // error in the loop and for their path after it.
    std::string want_error;  // the whole errors list
  };
  // List positions in paths count from zero: in AND:[{},{timestamp:...}] the bad time sits at 1.
  // For certnames ["a",2,3] both numbers are wrong, yet only position 1 is reported, because
  // decoding stops there.
  const Case cases[] = {
      {"enum through a variable compared exactly",
       R"(query($t: IndexType!){hostCountAgainstThreshold(since:"2021-01-01T00:00:00Z",target:"x",value:1,type:$t)})",
       R"({"t":"facts"})",
       R"([{"message":"facts is not a valid IndexType","path":["hostCountAgainstThreshold","type"]}])"},
      {"nested filter error path",
       R"({hosts(filter:{AND:[{},{timestamp:{equalTo:"nope"}}]}){after}})", "",
       R"([{"message":"parsing time \"nope\": not RFC 3339","path":["hosts","filter","AND",1,"timestamp","equalTo"]}])"},
      {"limit as a fractional number text",
       R"(query($l: Int){hosts(limit:$l){after}})", R"({"l":1.5})",
       R"([{"message":"parsing \"1.5\": invalid syntax","path":["hosts","limit"]}])"},
      {"cursor that is no JSON",
       R"({hosts(after:"{nope"){after}})", "", ""},
      {"alias is the first path step",
       R"(query($l: Int){h: hosts(limit:$l){after}})", R"({"l":"x"})",
       R"([{"message":"parsing \"x\": invalid syntax","path":["h","limit"]}])"},
      {"second list element of certnames",
       R"(query($c:[String!]!){fetchArchivedFacts(certnames:$c){certname}})", R"({"c":["a",2,3]})",
       R"([{"message":"number is not a string","path":["fetchArchivedFacts","certnames",1]}])"},
      {"the earlier argument's error wins",
       R"({lostHosts(filter:{timestamp:{lessThan:"bad"}}, since:"worse"){after}})", "", ""},
      {"histogram request change type",
       R"(query($r:[HistogramRequest]!){changeHistograms(requests:$r){name}})",
       R"({"r":[{"binSize":"1d","target":"t"},{"binSize":"1d","target":"t","changeType":"facts"}]})",
       R"([{"message":"facts is not a valid ChangeType","path":["changeHistograms","requests",1,"changeType"]}])"},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all cases of this test, so the count is compared with its value
    // just before the request rather than with zero.
    int before = query_->calls.load();
    json::Value out = Run(c.query, c.variables);
    EXPECT_TRUE(out["data"].is_null()) << c.name << ": " << out.dump();
    // Stops the test on any other number, since the checks that follow are written for exactly one
    // error, even where two arguments are bad.
    ASSERT_EQ(out["errors"].size(), 1u) << c.name << ": " << out.dump();
    if (!c.want_error.empty()) {
      EXPECT_EQ(out["errors"], json::Value::parse(c.want_error)) << c.name;
    }
    EXPECT_EQ(query_->calls.load(), before) << c.name;
  }
  // Paths of the cases whose message comes from a parser of its own.
  EXPECT_EQ(Run(R"({hosts(after:"{nope"){after}})")["errors"][0]["path"], json::Value::parse(R"(["hosts","after"])"));
  // Both filter and since are invalid here. The row lists filter first, so its path is the one
  // that appears.
  EXPECT_EQ(Run(R"({lostHosts(filter:{timestamp:{lessThan:"bad"}}, since:"worse"){after}})")["errors"][0]["path"],
            json::Value::parse(R"(["lostHosts","filter","timestamp","lessThan"])"));
}

TEST_F(RootFieldsTest, HostsWithoutArgumentsPassesThreeAbsentValues) {
  json::Value out = Run("{hosts{after}}");
  EXPECT_EQ(out["data"], json::Value::parse(R"({"hosts":{"after":null}})")) << out.dump();
  EXPECT_TRUE(query_->hosts_called);
  // The filter is a pointer-like reference, so an absent one arrives as null, while the cursor and
  // the limit arrive as empty optionals.
  EXPECT_EQ(query_->hosts_filter, nullptr);
  EXPECT_FALSE(query_->hosts_after.has_value());
  EXPECT_FALSE(query_->hosts_limit.has_value());
}

TEST_F(RootFieldsTest, HostsArgumentsArriveDecoded) {
  // Mixes the ways a value can arrive: literals for the filter and the cursor, a variable for the
  // limit, an explicit null for OR and a bare object where AND takes a list.
  Run(R"(query($l: Int){hosts(filter:{certname:{equalTo:"web1"}, OR:null, AND:{}}, after:{a:1}, limit:$l){after}})",
      R"({"l":"10"})");
  ASSERT_NE(query_->hosts_filter, nullptr);
  ASSERT_TRUE(query_->hosts_filter->Certname.has_value());
  EXPECT_EQ(query_->hosts_filter->Certname->EqualTo, "web1");
  EXPECT_FALSE(query_->hosts_filter->Or.has_value());  // null is the same as leaving it out
  ASSERT_TRUE(query_->hosts_filter->And.has_value());  // a single object is a list of one
  ASSERT_EQ(query_->hosts_filter->And->size(), 1u);
  // The empty object sent for AND is still a filter, only without conditions, so the element must
  // not be null.
  EXPECT_NE((*query_->hosts_filter->And)[0], nullptr);
  ASSERT_TRUE(query_->hosts_after.has_value());
  // The literal {a:1} has an unquoted key, as GraphQL writes it, and arrives as the JSON object
  // with the key "a".
  EXPECT_EQ(query_->hosts_after->GetData(), json::Value::parse(R"({"a":1})"));
  // The variable was the text "10", which the Int decoder reads as a number; the failure cases
  // above show "x" and 1.5 being refused.
  EXPECT_EQ(query_->hosts_limit, 10);
}

TEST_F(RootFieldsTest, FactPathsFollowTheListRule) {
  // A single string becomes a list of one, while null and a missing argument both give an empty
  // list.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({topChangedFacts(factPaths:"a"){facts{name}}})", {"a"}},
      {R"({topChangedFacts(factPaths:null){facts{name}}})", {}},
      {R"({topChangedFacts(factPaths:["a","b"]){facts{name}}})", {"a", "b"}},
      {R"({topChangedFacts{facts{name}}})", {}},
  };
  for (const auto& [q, want] : cases) {
    // Set again before each request: an expected empty list then proves that the resolver was
    // called and stored it, not that the field was empty all along.
    query_->fact_paths = {"untouched"};
    json::Value out = Run(q);
    EXPECT_EQ(out["data"], json::Value::parse(R"({"topChangedFacts":{"facts":[]}})")) << q << out.dump();
    EXPECT_EQ(query_->fact_paths, want) << q;
  }
}

TEST_F(RootFieldsTest, ThresholdValueArrivesAsTheRequestWroteIt) {
  // The value is picked to show any rewriting: 1.50 would lose its zero as a parsed number, the
  // 23-digit integer does not fit 64 bits, and b before a would be swapped by a sorting map.
  json::Value out = Run(
      R"(query($v: Any!){hostCountAgainstThreshold(since:"2021-01-01T00:00:00Z",target:"x",value:$v,type:Facts)})",
      R"({"v":{"b":[1.50,"x"],"a":12345678901234567890123}})");
  EXPECT_EQ(out["data"], json::Value::parse(R"({"hostCountAgainstThreshold":7})")) << out.dump();
  ASSERT_TRUE(query_->threshold_value.has_value());
  std::string written;
  WriteJSON(written, *query_->threshold_value);
  // Member order and number text exactly as sent.
  EXPECT_EQ(written, R"({"b":[1.50,"x"],"a":12345678901234567890123})");
}

TEST_F(RootFieldsTest, ResolverErrorsAndDefaultsBecomeFieldErrors) {
  // hostCount succeeds with 3, while the other field falls to the base class and fails. The
  // failure empties data as a whole, so the successful count is lost with it and one error
  // remains.
  json::Value out = Run("{hostCount valueHistogramByGroup(groupKey:\"k\", histogram:{binSize:\"1d\", target:\"t\"}){name}}");
  EXPECT_TRUE(out["data"].is_null());
  ASSERT_EQ(out["errors"].size(), 1u) << out.dump();
  EXPECT_EQ(out["errors"][0], json::Value::parse(R"({"message":"not implemented","path":["valueHistogramByGroup"]})"));
}

TEST_F(RootFieldsTest, MutationPassesTheCertnames) {
  json::Value out = Run(R"(mutation{lostHostAcknowledgements(certnames:["a","b"])})");
  // Compares the complete response, so an errors member beside the data would fail the test too.
  EXPECT_EQ(out, json::Value::parse(R"({"data":{"lostHostAcknowledgements":["a","b"]}})"));
}


// A filter nested `depth` deep through one of its recursive members: `open` starts a
// level ("{\"AND\":" or "{\"AND\":[" in JSON, "{AND:" in a literal), `close` ends one.
std::string Nested(int depth, std::string_view open, std::string_view leaf, std::string_view close) {
  // With depth 2, open {"AND": and leaf {} the result is {"AND":{"AND":{}}}. Depth 0 gives the
  // leaf alone.
  std::string out;
  // At 300,000 levels of {"AND": and } this is 8 characters a level, about 2.4 million in all, so
  // the string is sized once instead of growing step by step.
  out.reserve(static_cast<size_t>(depth) * (open.size() + close.size()) + leaf.size());
  for (int i = 0; i < depth; ++i) out += open;
  out += leaf;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST_F(RootFieldsTest, DeepFiltersAreAnsweredOnTheStacksTheServerGives) {
  // Every recursive input type of the schema, through a variable and as a literal, at
  // the depths around each limit. An answer is one of: decoded (the resolver ran or its
  // default answered), refused by the reader's limit, or refused as nested too deeply
  // once the stack has no room for it; never a crash, on either stack the server gives.
  enum Want { kDecoded, kReaderLimit, kTooDeep, kDecodedOrTooDeep };
  struct Road {
    const char* name;
    std::string query;  // $f is the filter; {} marks where a literal goes
    const char* open;
    const char* close;
    // When set, the filter text replaces the @ in query; otherwise it is sent as the variable f.
    bool literal = false;
  };
  // hostCount is answered by the recorder, events and changeHistograms by the base class with an
  // error, so success looks different from road to road.
  const Road roads[] = {
      {"HostFilter AND", "query($f: HostFilter){ hostCount(filter:$f) }", "{\"AND\":", "}"},
      {"HostFilter OR", "query($f: HostFilter){ hostCount(filter:$f) }", "{\"OR\":", "}"},
      {"HostFilter NOT", "query($f: HostFilter){ hostCount(filter:$f) }", "{\"NOT\":", "}"},
      {"HostFilter AND list", "query($f: HostFilter){ hostCount(filter:$f) }", "{\"AND\":[", "]}"},
      {"EventFilter AND", "query($f: EventFilter){ events(filter:$f){ name } }", "{\"AND\":", "}"},
      {"EventFilter NOT", "query($f: EventFilter){ events(filter:$f){ name } }", "{\"NOT\":", "}"},
      {"HistogramRequest filter", "query($f: HostFilter){ changeHistograms(requests:[{binSize:\"1d\", target:\"t\", filter:$f}]){ name } }",
       "{\"OR\":", "}"},
      {"HostFilter literal", "{ hostCount(filter:@) }", "{AND:", "}", true},
      {"EventFilter literal", "{ events(filter:@){ name } }", "{NOT:", "}", true},
  };
  struct Depth {
    int depth;
    Want pool;   // on a pool thread's stack
    Want fiber;  // on a handler fiber's
  };
  // The variables object and the filter's own levels count towards the reader's 512;
  // a list level is two of them. A literal is held to the parser's 256. Between the
  // depths every stack decodes and those a limit refuses, the stack decides.
  const Depth object_depths[] = {{30, kDecoded, kDecoded},
                                 {100, kDecodedOrTooDeep, kDecoded},
                                 {264, kDecodedOrTooDeep, kDecodedOrTooDeep},
                                 {265, kDecodedOrTooDeep, kDecodedOrTooDeep},
                                 {510, kDecodedOrTooDeep, kDecodedOrTooDeep},
                                 {511, kReaderLimit, kReaderLimit},
                                 {300'000, kReaderLimit, kReaderLimit}};
  // A step adds an object and an array, and the variables object and the innermost {} add one
  // each: 255 steps make 2 * 255 + 2 = 512 levels and are read, 256 make 514 and are refused. The
  // object depths above turn by the same sum, 510 + 2 = 512 against 511 + 2 = 513.
  const Depth list_depths[] = {{30, kDecoded, kDecoded},
                               {255, kDecodedOrTooDeep, kDecodedOrTooDeep},
                               {256, kReaderLimit, kReaderLimit},
                               {10'000, kReaderLimit, kReaderLimit}};
  // 250 stays under the parser's 256 and 300 goes over it. The parser's refusal is worded as too
  // deep nesting, hence kTooDeep here and not kReaderLimit.
  const Depth literal_depths[] = {{30, kDecoded, kDecoded},
                                  {100, kDecodedOrTooDeep, kDecoded},
                                  {250, kDecodedOrTooDeep, kDecodedOrTooDeep},
                                  {300, kTooDeep, kTooDeep},
                                  {10'000, kTooDeep, kTooDeep}};
  for (const auto& road : roads) {
    // List roads close a level with two characters, "]}", and the others with one.
    bool list = std::string_view(road.close).size() > 1;
    // The arrays differ in length and so in type; the spans give the branches of the conditional a
    // common one.
    std::span<const Depth> depths = road.literal ? std::span<const Depth>(literal_depths)
                                    : list       ? std::span<const Depth>(list_depths)
                                                 : std::span<const Depth>(object_depths);
    for (const auto& d : depths) {
      for (size_t bytes : {stack::kPoolThreadBytes, stack::kFiberBytes}) {
        // The byte count alone selects the column, so the two stack sizes have to differ for the
        // fiber expectations to be used.
        Want want = bytes == stack::kPoolThreadBytes ? d.pool : d.fiber;
        // Instrumented frames hold far fewer levels: any depth may be refused as too deep.
        if (stack::Instrumented() && want == kDecoded) want = kDecodedOrTooDeep;
        std::string filter = Nested(d.depth, road.open, "{}", road.close);
        Request req;
        req.query = road.query;
        // Declared outside the branch so that the text is still there when Execute runs.
        std::string variables;
        if (road.literal) {
          req.query.replace(req.query.find('@'), 1, filter);
        } else {
          variables = "{\"f\":" + filter + "}";
          // Given as text, where Run passes a parsed value, so that reading the JSON and its depth
          // limit belong to the work done on the chosen stack.
          req.variables_text = variables;
        }
        Response r;
        bool ran = false;
        // The return value tells whether the stack run itself worked, and ran whether the function
        // got to its end. The response is written through a reference and inspected back on the
        // test's own stack.
        ASSERT_TRUE(stack::RunOnStack(bytes, [&] {
          r = Execute(engine_, req, Context::Background());
          ran = true;
        }));
        std::string where = fmt::format("{} {} deep on {} KiB: {} {}", road.name, d.depth, bytes / 1024, r.status,
                                        r.body.substr(0, 300));
        ASSERT_TRUE(ran) << where;
        // Two wordings count: "nested too deeply" with whatever status, and "nesting too deep"
        // only with a 400. The reader's own message about 512 levels contains neither, so the two
        // outcomes stay apart.
        bool too_deep = r.body.find("nested too deeply") != std::string::npos ||
                        (r.status == 400 && r.body.find("nesting too deep") != std::string::npos);
        bool reader_limit = r.status == 400 && r.body.find("nesting deeper than 512 levels") != std::string::npos;
        bool decoded = !too_deep && !reader_limit && r.body.find("\"data\":null") == std::string::npos;
        // These answers may carry null data like a decoding failure, but the resolver is reached
        // only after its arguments were decoded, so they count as decoded.
        if (r.body.find("not implemented") != std::string::npos) decoded = !too_deep;  // the default resolver ran
        switch (want) {
          case kDecoded: EXPECT_TRUE(decoded) << where; break;
          // On an instrumented build the stack may run out before the reader has counted to its
          // limit, so that refusal is accepted as well.
          case kReaderLimit: EXPECT_TRUE(reader_limit || (stack::Instrumented() && too_deep)) << where; break;
          case kTooDeep: EXPECT_TRUE(too_deep) << where; break;
          case kDecodedOrTooDeep: EXPECT_TRUE(decoded || too_deep) << where; break;
        }
        // Too deep for the reader is the body's fault (400), for coercion or validation
        // the document's (422), for a decoder the field's (200 with the field's error).
        if (too_deep) {
          EXPECT_TRUE(r.status == 200 || r.status == 400 || r.status == 422) << where;
        }
        // Setting this environment variable prints the outcome of every road, depth and stack,
        // passing ones included, which shows where a stack starts to refuse.
        if (getenv("NTA_DEEP_TRACE")) fprintf(stderr, "%s\n", where.c_str());
      }
    }
  }
}

}  // namespace
}  // namespace nta::graphql::rootfields
