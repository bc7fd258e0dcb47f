// The transport's caches answer every request as a server that never saw another one,
// and a body is refused on its first fault whatever the transport only delimited.
#include "platform/graphql/transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/graphql/execution.h"
#include "platform/graphql/parser.h"
#include "platform/graphql/values.h"
#include "platform/json/json.h"

namespace nta::graphql {
namespace {

constexpr std::string_view kSDL = R"(
type Query { echo(s: String): Any k: Int }
scalar Any
)";

std::shared_ptr<const Engine> MakeEngine() {
  auto schema = BuildSchema({{"t.graphql", kSDL}});
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().Text());
  Bindings b;
  // The argument as the document holds it, written back: what the cached document was
  // made from shows in the answer.
  b.Bind("Query", "echo", [](const FieldCall& c) -> FieldResult {
    std::string out;
    WriteJSON(out, c.args);
    return Out::Raw(out);
  });
  b.Bind("Query", "k", [](const FieldCall&) -> FieldResult { return Out::Int(1); });
  return std::make_shared<Engine>(*schema, std::move(b));
}

const std::string kForm = "multipart/form-data; boundary=XyZ";

std::string Form(std::string_view operations) {
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"operations\"\r\n\r\n";
  body += operations;
  body += "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"map\"\r\n\r\n{}\r\n--XyZ--\r\n";
  return body;
}

// A JSON string holding `text` with its bytes as they are (invalid UTF-8 included), only
// quotes and backslashes escaped.
std::string RawString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string Persisted(std::string_view hash) {
  return R"("extensions":{"persistedQuery":{"version":1,"sha256Hash":")" + std::string(hash) + "\"}}";
}

struct Sent {
  std::string content_type;
  std::string body;
};

// Argument texts with invalid UTF-8, and with the escapes and bytes that decode to what
// the quoting of those writes.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = {
      "x\xE9y",                 // a lone Latin-1 byte
      "x\xEF\xBF\xBDy",         // U+FFFD itself, what the byte above is quoted as
      "x\\ufffdy",              // the escape of U+FFFD, in the GraphQL string
      "\xC0\xAF",               // an overlong encoding of '/'
      "/",                      // what it would stand for
      "\xED\xA0\x80",           // an encoded surrogate
      "\\ud800",                // a lone surrogate escape
      "\xF0\x9F\x98",           // a 4-byte sequence cut short
      "\xF0\x9F\x98\x80",       // the whole of it
      "a\xFF\xFE" "b",          // bytes that are never UTF-8
  };
  return texts;
}

std::string Query(std::string_view text) { return "{ m: echo(s: \"" + std::string(text) + "\") }"; }

// Every way a text reaches the document cache: a form, a persisted query registered and
// then named by its hash alone, a body holding the text's bytes, and one holding it quoted
// (invalid bytes written as \ufffd).
std::vector<Sent> Requests(std::string_view text) {
  const std::string q = Query(text);
  const std::string hash = SHA256Hex(q);
  return {
      {kForm, Form(R"({"query":)" + RawString(q) + "}")},
      {"application/json", R"({"query":)" + RawString(q) + "," + Persisted(hash) + "}"},
      {"application/json", "{" + Persisted(hash) + "}"},
      {"application/json", R"({"query":)" + RawString(q) + "}"},
      {"application/json", R"({"query":)" + json::Quote(q) + "}"},
  };
}

// The answer of a server that has seen nothing but what this request needs: for a
// persisted query named by its hash, its registration.
Response Cold(const std::shared_ptr<const Engine>& engine, const std::vector<Sent>& requests, size_t i) {
  Transport cold(engine);
  auto ctx = Context::Background();
  if (requests[i].body.starts_with(R"({"extensions")")) (void)cold.Handle(requests[i - 1].content_type, requests[i - 1].body, ctx);
  return cold.Handle(requests[i].content_type, requests[i].body, ctx);
}

// A form is a form however its media type is spelt, and a body kept as a known answer is
// never given for one: the form's own operations answer it.
TEST(TransportCacheTest, AFormIsReadAsAFormHoweverItsTypeIsSpelt) {
  auto engine = MakeEngine();
  Transport warm(engine);
  auto ctx = Context::Background();
  const std::string json_body = R"({"query":"{ __typename }"})";
  ASSERT_EQ(warm.Handle("application/json", json_body, ctx).body, R"({"data":{"__typename":"Query"}})");
  ASSERT_NE(warm.KnownAnswer("application/json", json_body), nullptr);
  for (const std::string& type : {kForm, std::string("Multipart/Form-Data; boundary=XyZ"),
                                 std::string(" MULTIPART/FORM-DATA ;boundary=XyZ")}) {
    EXPECT_EQ(warm.KnownAnswer(type, json_body), nullptr) << type;
    auto got = warm.Handle(type, Form(R"({"query":"{ k }"})"), ctx);
    EXPECT_EQ(got.status, 200) << type;
    EXPECT_EQ(got.body, R"({"data":{"k":1}})") << type;
    // The JSON body under a form type is not a form: refused, never the kept answer.
    EXPECT_NE(warm.Handle(type, json_body, ctx).status, 200) << type;
  }
}

// The crossing found: a form's text with a byte that is not UTF-8 was kept under its
// quoted form, which a later body's query member matched byte for byte.
TEST(TransportCacheTest, AFormsTextIsNeverServedForABodyThatQuotesIt) {
  auto engine = MakeEngine();
  Transport warm(engine);
  auto ctx = Context::Background();
  const std::string q = Query("x\xE9y");
  const std::string body = R"({"query":"{ m: echo(s: \"x\ufffdy\") }"})";
  ASSERT_EQ(R"({"query":)" + json::Quote(q) + "}", body);
  (void)warm.Handle(kForm, Form(R"({"query":)" + RawString(q) + "}"), ctx);
  auto got = warm.Handle("application/json", body, ctx);
  auto fresh = Transport(engine).Handle("application/json", body, ctx);
  EXPECT_EQ(got.status, fresh.status);
  EXPECT_EQ(got.body, fresh.body);
  EXPECT_NE(fresh.body.find("x\xEF\xBF\xBDy"), std::string::npos) << fresh.body;
}

TEST(TransportCacheTest, APersistedQueryNamedByItsHashIsNeverServedForABodyThatQuotesIt) {
  auto engine = MakeEngine();
  Transport warm(engine);
  auto ctx = Context::Background();
  const std::string q = Query("x\xE9y");
  const std::string hash = SHA256Hex(q);
  (void)warm.Handle("application/json", R"({"query":)" + RawString(q) + "," + Persisted(hash) + "}", ctx);
  auto by_hash = warm.Handle("application/json", "{" + Persisted(hash) + "}", ctx);
  EXPECT_EQ(by_hash.status, 200) << by_hash.body;
  const std::string body = R"({"query":)" + json::Quote(q) + "}";
  auto got = warm.Handle("application/json", body, ctx);
  auto fresh = Transport(engine).Handle("application/json", body, ctx);
  EXPECT_EQ(got.body, fresh.body);
}

// Each of the 20 bodies holding one of the texts (its bytes, or quoted), and each form and
// persisted query, answered by a transport that has seen all the others first, in both
// orders, is answered as a fresh transport answers it.
TEST(TransportCacheTest, AWarmTransportAnswersEveryTextAsAColdOne) {
  auto engine = MakeEngine();
  auto ctx = Context::Background();
  std::vector<Sent> all;
  for (const auto& text : Texts())
    for (auto& r : Requests(text)) all.push_back(std::move(r));
  std::vector<Response> cold;
  for (size_t i = 0; i < all.size(); ++i) cold.push_back(Cold(engine, all, i));
  for (bool reversed : {false, true}) {
    Transport warm(engine);
    for (size_t n = 0; n < all.size(); ++n) {
      size_t i = reversed ? all.size() - 1 - n : n;
      // A hash-only request is sent after its registration in either order.
      if (reversed && all[i].body.starts_with(R"({"extensions")"))
        (void)warm.Handle(all[i - 1].content_type, all[i - 1].body, ctx);
      auto got = warm.Handle(all[i].content_type, all[i].body, ctx);
      EXPECT_EQ(got.status, cold[i].status) << all[i].body;
      EXPECT_EQ(got.body, cold[i].body) << all[i].body;
    }
  }
}

// The four bodies the delimited reading of variables let through: each is refused as the
// reading of the whole body refuses it, whether the transport has a document for its query
// or not.
TEST(TransportVariablesTest, AMalformedVariablesMemberIsTheBodysFirstFault) {
  auto engine = MakeEngine();
  auto ctx = Context::Background();
  const std::string bad = R"("variables":{"a":"\q"})";
  const std::string two = "query A { k } query B { k }";
  const std::string hash = SHA256Hex("{ k }");
  struct Case {
    std::string warmup;  // a sound body that caches the document first (when set)
    std::string body;
  } cases[] = {
      {"", R"({"query":"{ k: ",)" + bad + "}"},
      {R"({"query":"{ k: __typename }"})", R"({"query":"{ k: __typename }","operationName":"X",)" + bad + "}"},
      {"", R"({"query":"{ k: __typename }","operationName":"X",)" + bad + "}"},
      {R"({"query":")" + two + R"(","operationName":"A"})", R"({"query":")" + two + "\"," + bad + "}"},
      {"", R"({"query":")" + two + "\"," + bad + "}"},
      {"", "{" + Persisted(hash) + "," + bad + "}"},
      // Variables ahead of a query that is not even a string: the variables' fault first.
      {"", "{" + bad + R"(,"query":"\q"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto full = ParseJSON(c.body);
    ASSERT_FALSE(full);
    const std::string message = "json request body could not be decoded: " + full.error().Text();
    Transport t(engine);
    if (!c.warmup.empty()) { ASSERT_EQ(t.Handle("application/json", c.warmup, ctx).status, 200); }
    auto r = t.Handle("application/json", c.body, ctx);
    EXPECT_EQ(r.status, 400);
    auto answer = json::Parse(r.body);
    ASSERT_TRUE(answer) << r.body;
    EXPECT_EQ((*answer)["errors"][0]["message"], message) << r.body;
  }
  // Sound variables on the same paths keep their own answers.
  Transport t(engine);
  auto ok = t.Handle("application/json", R"({"query":"{ k: __typename }","operationName":"X","variables":{"a":1}})", ctx);
  EXPECT_EQ(ok.status, 422);
  EXPECT_NE(ok.body.find("operation X not found"), std::string::npos) << ok.body;
}

// Nesting is counted from the body, whichever member holds it and whichever reading meets
// it (the whole body's, or a member's read later on its own): 512 levels are read, 513 are
// refused with the one text the whole body's reading gives.
TEST(TransportVariablesTest, NestingIsCountedFromTheBodyInEveryMember) {
  auto engine = MakeEngine();
  auto ctx = Context::Background();
  const std::string query = R"("query":"{ d: __typename }")";
  const std::string wrong_kind =
      "json request body could not be decoded: query and operationName must be strings, variables and extensions "
      "objects";
  // A list `levels` deep: the levels the member's value adds to the body's own.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::function<std::string(int)> body;  // the body nested `depth` levels deep in all
    std::string at_512;                   // the refusal at 512 levels; empty: answered 200
    bool warm = false;                    // the query's document cached first
  } cases[] = {
      {"variables", [&](int d) { return "{" + query + R"(,"variables":{"a":)" + nested(d - 2) + "}}"; }, ""},
      {"variables, document cached",
       [&](int d) { return "{" + query + R"(,"variables":{"a":)" + nested(d - 2) + "}}"; }, "", true},
      // Refused for the query after the variables were delimited: the variables are read
      // then, for the body's first fault.
      {"variables, then a query not a string",
       [&](int d) { return R"({"variables":{"a":)" + nested(d - 2) + R"(},"query":1})"; }, wrong_kind},
      {"extensions", [&](int d) { return "{" + query + R"(,"extensions":{"a":)" + nested(d - 2) + "}}"; }, ""},
      {"operationName", [&](int d) { return "{" + query + R"(,"operationName":)" + nested(d - 1) + "}"; },
       wrong_kind},
      {"an object query", [&](int d) { return R"({"query":{"a":)" + nested(d - 2) + "}}"; }, wrong_kind},
  };
  for (const auto& c : cases) {
    for (int depth : {512, 513}) {
      SCOPED_TRACE(std::string(c.name) + " at depth " + std::to_string(depth));
      const std::string body = c.body(depth);
      Transport t(engine);
      if (c.warm) { ASSERT_EQ(t.Handle("application/json", "{" + query + "}", ctx).status, 200); }
      auto r = t.Handle("application/json", body, ctx);
      auto answer = json::Parse(r.body);
      ASSERT_TRUE(answer) << r.body;
      if (depth == 512) {
        if (c.at_512.empty()) {
          EXPECT_EQ(r.status, 200);
          EXPECT_EQ(r.body, R"({"data":{"d":"Query"}})");
        } else {
          EXPECT_EQ(r.status, 400);
          EXPECT_EQ((*answer)["errors"][0]["message"], c.at_512) << r.body;
        }
        continue;
      }
      auto full = ParseJSON(body);
      ASSERT_FALSE(full);
      ASSERT_TRUE(full.error().Text().ends_with(": nesting deeper than 512 levels")) << full.error().Text();
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ((*answer)["errors"][0]["message"], "json request body could not be decoded: " + full.error().Text())
          << r.body;
    }
  }
}

// A client that went away stops the parse of its document (a long one, past the tokens
// between two looks) and its validation (a short one, whose rules walk long enough): 503,
// nothing kept, so the same text from a client still there is parsed, validated and
// answered. A live client's documents are never stopped, 1,000 times.
TEST(TransportStopTest, AClientThatLeftStopsTheParseAndTheValidation) {
  auto engine = MakeEngine();
  auto aliases = [](int n) {
    std::string q = "{";
    for (int i = 0; i < n; ++i) q += " a" + std::to_string(i) + ": k";
    return q + " }";
  };
  const std::string long_doc = aliases(100000);  // 300,000 tokens
  const std::string short_doc = aliases(5000);   // 15,000 tokens: under one look of the parse
  const Context gone = Context::Background().WithCancel();
  gone.Cancel();
  for (const std::string* doc : {&long_doc, &short_doc}) {
    auto stopped = engine->Prepare(*doc, &gone);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().status, 503);
    EXPECT_NE(stopped.error().body.find(kStoppedMessage), std::string::npos) << stopped.error().body;
  }
  Transport t(engine);
  const std::string body = R"({"query":")" + short_doc + R"("})";
  EXPECT_EQ(t.Handle("application/json", body, gone).status, 503);
  Response live = t.Handle("application/json", body, Context::Background());
  EXPECT_EQ(live.status, 200) << live.body.substr(0, 200);
  const Context here = Context::Background().WithCancel();
  int prepared = 0;
  for (int i = 0; i < 1000; ++i) prepared += engine->Prepare(short_doc, &here).has_value();
  EXPECT_EQ(prepared, 1000);
  EXPECT_TRUE(engine->Prepare(long_doc, &here).has_value());
}

}  // namespace
}  // namespace nta::graphql
