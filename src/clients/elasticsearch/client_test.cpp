#include "clients/elasticsearch/client.h"

#include <gtest/gtest.h>

#include "clients/elasticsearch/testing/fake.h"
#include "clients/elasticsearch/testing/standin.h"
#include "error_utils/error_utils.h"

namespace nta::clients::elasticsearch {
namespace {

// One setting has a dotted key with the "index." prefix and a number, the other is nested and has
// no prefix. Comparing them with what an index holds therefore needs both flattening and
// conversion to strings. The limit can change on an open index, while the analyzer is static and
// needs a closed one.
const json::Value kSettings = {{"index.mapping.total_fields.limit", 10000},
                               {"analysis", {{"analyzer", {{"default", {{"type", "keyword"}}}}}}}};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = es_.Start();
    ASSERT_TRUE(why.empty()) << why;
    // The extra "/" is deliberate: the base URL must lose it, or the paths compared below would
    // start with "//".
    auto c = InitElasticSearchClient({.host = es_.URL() + "/"});
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }

  // Gives method and path in the order of arrival, without bodies. Requests a test makes itself
  // through `es_.Call` appear here too.
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    for (const auto& r : es_.Requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  testing::Standin es_;
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, CreateSendsDefaultMappingThenSettings) {
  ASSERT_TRUE(client_->CreateIndex("t-fact", kSettings).has_value());
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/t-fact");
  // The text is compared byte for byte, so it also pins the key order of the encoder: "analysis"
  // comes before "index.mapping.total_fields.limit", although kSettings lists them the other way
  // round.
  EXPECT_EQ(reqs[0]["body"],
            R"({"mappings":{"dynamic":true},"settings":{"analysis":{"analyzer":{"default":{"type":"keyword"}}},)"
            R"("index.mapping.total_fields.limit":10000}})");
  // Settings are read back in the engine's stored form, nested under "index" and with scalars as
  // strings, so the number 10000 returns as "10000".
  auto settings = es_.JSON("GET", "/t-fact/_settings")["t-fact"]["settings"]["index"];
  EXPECT_EQ(settings["analysis"]["analyzer"]["default"]["type"], "keyword");
  EXPECT_EQ(settings["mapping"]["total_fields"]["limit"], "10000");
}

TEST_F(ClientTest, ExistingIndexWithSameSettingsIsNotClosed) {
  ASSERT_TRUE(client_->CreateIndex("same", kSettings).has_value());
  // Empties the request record, so that the log below holds the second creation alone.
  es_.Call("DELETE", "/_standin/requests");
  ASSERT_TRUE(client_->CreateIndex("same", kSettings).has_value());
  // The refused PUT leads to one read of the settings and nothing more. Were 10000 and the stored
  // "10000" taken as different, a further PUT would show up here.
  EXPECT_EQ(Log(), (std::vector<std::string>{"PUT /same", "GET /same/_settings"}));
}

TEST_F(ClientTest, ExistingIndexWithOtherAnalysisIsClosedUpdatedAndReopened) {
  // This index has no analyzer setting, so the static part of kSettings differs and cannot be
  // applied while the index is open.
  es_.Call("PUT", "/other", R"({"settings":{"index.mapping.total_fields.limit":1000}})");
  es_.Call("PUT", "/other/_doc/1", R"({"a":"x"})");
  ASSERT_TRUE(client_->CreateIndex("other", kSettings).has_value());
  // The first two entries are the test's own setup. The client's work starts at the second "PUT
  // /other", and the settings must go between close and open.
  EXPECT_EQ(Log(), (std::vector<std::string>{"PUT /other", "PUT /other/_doc/1", "PUT /other", "GET /other/_settings",
                                             "POST /other/_close", "PUT /other/_settings", "POST /other/_open"}));
  auto settings = es_.JSON("GET", "/other/_settings")["other"]["settings"]["index"];
  EXPECT_EQ(settings["analysis"]["analyzer"]["default"]["type"], "keyword");
  EXPECT_EQ(settings["mapping"]["total_fields"]["limit"], "10000");
  // The mapping is kept and the index takes writes again.
  EXPECT_TRUE(es_.JSON("GET", "/other/_mapping")["other"]["mappings"]["properties"].contains("a"));
  EXPECT_EQ(es_.Call("PUT", "/other/_doc/2", R"({"a":"y"})").status, 201);
}

TEST_F(ClientTest, OnlyTheFieldLimitDiffersAppliedOnOpenIndex) {
  json::Value old = kSettings;
  // Only the dynamic setting differs (50 against 10000), so no close may appear among the
  // requests.
  old["index.mapping.total_fields.limit"] = 50;
  ASSERT_TRUE(client_->CreateIndex("lim", old).has_value());
  es_.Call("DELETE", "/_standin/requests");
  ASSERT_TRUE(client_->CreateIndex("lim", kSettings).has_value());
  auto reqs = es_.Requests();
  // The three are the refused creation, the read of the settings and the update.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]["method"], "PUT");
  EXPECT_EQ(reqs[2]["path"], "/lim/_settings");
  // The update carries just the differing key, in flattened form with a string value; the
  // unchanged analyzer is left out.
  EXPECT_EQ(reqs[2]["body"], R"({"index.mapping.total_fields.limit":"10000"})");
  EXPECT_EQ(es_.JSON("GET", "/lim/_settings")["lim"]["settings"]["index"]["mapping"]["total_fields"]["limit"],
            "10000");
}

// Elasticsearch answers 400 for an existing index as well as for an invalid name, so the status
// alone cannot decide. Taking this refusal for an existing index would add a settings request to
// the log.
TEST_F(ClientTest, OtherBadRequestIsARefusalNotAnExistingIndex) {
  auto st = client_->CreateIndex("Upper", kSettings);
  ASSERT_FALSE(st.has_value());
  auto http = error_utils::IsHttpError(st.error());
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->Code(), 400);
  EXPECT_NE(st.error().Text().find("invalid_index_name_exception"), std::string::npos);
  EXPECT_EQ(Log(), (std::vector<std::string>{"PUT /Upper"}));
}

TEST_F(ClientTest, CloseAnsweredNotFoundStopsTheUpdate) {
  auto st = client_->UpdateSettingsContext(Context::Background(), "missing", kSettings);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(error_utils::IsHttpError(st.error())->Code(), 404);
  // Nothing was closed, so neither the settings nor a reopening request may follow.
  EXPECT_EQ(Log(), (std::vector<std::string>{"POST /missing/_close"}));
}

TEST_F(ClientTest, DocumentsRoundTripUnderEscapedIds) {
  ASSERT_TRUE(client_->CreateIndex("docs", kSettings).has_value());
  // The id holds "/", ":" and "+", which would split or alter the path if sent raw. Encoded,
  // "../x" becomes "..%2Fx" and stays inside one segment.
  const std::string id = "../x/y_2024-01-02T03:04:05.678+02:00";
  ASSERT_TRUE(client_->WriteDocument("docs", id, {{"v", "<a&b>"}}).has_value());
  json::Value got;
  ASSERT_TRUE(client_->GetDocument(Context::Background(), "docs", id, got).has_value());
  EXPECT_EQ(got, json::Value({{"v", "<a&b>"}}));
  EXPECT_EQ(Log().back(), "GET /docs/_doc/..%2Fx%2Fy_2024-01-02T03%3A04%3A05.678%2B02%3A00");

  auto missing = client_->GetDocument(Context::Background(), "docs", "nope", got);
  ASSERT_FALSE(missing.has_value());
  auto http = error_utils::IsHttpError(missing.error());
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->Code(), 404);
  // The detail is the general text for the status; the engine's own body is found one level down,
  // in the cause.
  EXPECT_EQ(http->Detail(), "Resource not found");
  ASSERT_TRUE(http->Unwrap().has_value());
  EXPECT_TRUE(http->Unwrap()->Text().starts_with("Failed to load document: {"));
}

TEST_F(ClientTest, RequestsOnOneIndexRefuseWideNames) {
  // Each name is a wildcard, a list, a name with a reserved first character or empty.
  for (const char* bad : {"*", "a*", "a,b", "a?", "-a", "_all", "+a", ""}) {
    EXPECT_FALSE(client_->Refresh(Context::Background(), bad).has_value()) << bad;
    EXPECT_FALSE(client_->DeleteByQuery(Context::Background(), bad, {{"query", {{"match_all", json::Value::object()}}}})
                     .has_value())
        << bad;
  }
  // The refusals happen before sending. A "-" inside a name, as in "abc-fact" below, is allowed.
  EXPECT_TRUE(Log().empty());
  ASSERT_TRUE(client_->CreateIndex("abc-fact", kSettings).has_value());
  auto r = client_->Refresh(Context::Background(), "abc-fact");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// The multi-search over a fake engine that answers each search of a request with the
// item `answer(i)` (i counted over every request).
class MultiSearchTest : public ::testing::Test {
 protected:
  // Runs `count` searches and stores each item as "status json" in `got_`. A slot that stays ""
  // was never handed to `read`.
  Status Run(size_t count, bool text_reader) {
    got_.assign(count, "");
    Client::MultiSearchSpec spec{
        .count = count,
        .write = [](std::string& out, size_t i) { out += "{\"q\":" + std::to_string(i) + "}"; },
        .read = [&](size_t i, int status, json::Value item) -> Status {
          got_[i] = std::to_string(status) + " " + json::Encode(item);
          return {};
        }};
    if (text_reader) {
      // Logs the range offered as "first+n" and accepts the whole answer if "keep" occurs anywhere
      // in its text.
      spec.read_text = [&](const std::shared_ptr<const std::string>& answer, size_t first, size_t n) {
        texts_.push_back(std::to_string(first) + "+" + std::to_string(n));
        return answer->find("\"keep\"") != std::string::npos;
      };
    }
    return engine_.NewClient()->MultiSearch(ctx_, "t-fact", spec);
  }
  void Answer(std::function<std::string(size_t)> item) {
    engine_.SetAnswer([this, item](const http::Request& req) {
      // Two lines per search.
      const size_t n = std::count(req.body.begin(), req.body.end(), '\n') / 2;
      std::string body = R"({"took":1,"responses":[)";
      // `next_` runs on across requests, so the first item of a second batch after 100 searches is
      // `item(100)`.
      for (size_t k = 0; k < n; ++k) body += (k ? "," : "") + item(next_++);
      return testing::Answer(200, body + "]}");
    });
  }

  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  // Until a test calls `Answer` or `SetAnswer`, requests get a 500.
  testing::FakeEngine engine_{[](const http::Request&) { return testing::Answer(500, "{}"); }};
  size_t next_ = 0;
  std::vector<std::string> got_, texts_;
};

TEST_F(MultiSearchTest, BatchesOfAHundredWithEmptyHeaders) {
  Answer([](size_t i) { return R"({"status":200,"n":)" + std::to_string(i) + "}"; });
  ASSERT_TRUE(Run(150, false));
  auto reqs = engine_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(testing::RequestPath(reqs[0]), "/t-fact/_msearch");
  // Each search takes a header line and a body line: 100 searches give 200 newlines, and the
  // remaining 50 give 100.
  EXPECT_EQ(std::count(reqs[0].body.begin(), reqs[0].body.end(), '\n'), 200);
  EXPECT_EQ(std::count(reqs[1].body.begin(), reqs[1].body.end(), '\n'), 100);
  EXPECT_TRUE(reqs[0].body.starts_with("{}\n{\"q\":0}\n{}\n{\"q\":1}\n"));
  EXPECT_TRUE(reqs[1].body.starts_with("{}\n{\"q\":100}\n"));
  EXPECT_EQ(got_[0], R"(200 {"n":0,"status":200})");
  EXPECT_EQ(got_[149], R"(200 {"n":149,"status":200})");
}

TEST_F(MultiSearchTest, OneStatusRuleForEveryItem) {
  struct Case {
    const char* item;
    int status;
  };
  // The status counts only as an integer, so the string "404" falls back to 200. An "error" beside
  // status 200, or with no status, yields 500, while an error with status 404 keeps it.
  const Case cases[] = {
      {R"({"hits":{}})", 200},
      {R"({"status":200,"hits":{}})", 200},
      {R"({"status":404,"error":{"type":"index_not_found_exception"}})", 404},
      {R"({"status":200,"error":{"type":"x"}})", 500},
      {R"({"error":{"type":"x"}})", 500},
      {R"({"status":"404","hits":{}})", 200},
      {R"({"status":429})", 429},
  };
  for (const auto& c : cases) EXPECT_EQ(MultiSearchItemStatus(*json::Parse(c.item)), c.status) << c.item;
  Answer([&](size_t i) { return std::string(cases[i].item); });
  ASSERT_TRUE(Run(std::size(cases), false));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got_[i], std::to_string(cases[i].status) + " " + json::Encode(*json::Parse(cases[i].item)));
  }
  auto refusal = SearchFailure(404, R"({"error":{"type":"index_not_found_exception"}})");
  EXPECT_EQ(refusal.Code(), 404);
  EXPECT_TRUE(Is(refusal, ErrIndexNotFound));
  EXPECT_NE(refusal.Text().find("Got error message from ES: "), std::string::npos) << refusal.Text();
}

TEST_F(MultiSearchTest, TheTextReaderTakesAnAnswerOrLeavesItToTheTree) {
  Answer([](size_t i) { return i < 100 ? std::string(R"({"keep":1})") : std::string(R"({"other":1})"); });
  ASSERT_TRUE(Run(120, true));
  // The 120 searches are offered as 100 and 20. The second answer lacks "keep", so its items go
  // through `read`, numbered from 100 rather than from 0.
  EXPECT_EQ(texts_, (std::vector<std::string>{"0+100", "100+20"}));
  EXPECT_EQ(got_[0], "");  // taken from the text
  EXPECT_EQ(got_[100], R"(200 {"other":1})");
}

TEST_F(MultiSearchTest, WholeRequestFailures) {
  engine_.SetAnswer([](const http::Request&) { return testing::Answer(503, "busy"); });
  auto refused = Run(1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), 503);
  EXPECT_NE(refused.error().Text().find("Got error message from ES: busy"), std::string::npos);
  // For one search these are too few responses, too many, text that is not JSON, and an object
  // without "responses".
  for (const char* body : {R"({"responses":[]})", R"({"responses":[{},{}]})", "{", R"({"other":[{}]})"}) {
    engine_.SetAnswer([body](const http::Request&) { return testing::Answer(200, body); });
    auto st = Run(1, false);
    ASSERT_FALSE(st) << body;
    EXPECT_TRUE(st.error().Text().starts_with("Failed to decode search answer: ")) << st.error().Text();
  }
  // Neither spec sets `write`, and calling an empty std::function would throw. The wildcard name
  // must be refused before any body is written, and zero searches must succeed although the engine
  // is still set to a failing answer.
  EXPECT_FALSE(engine_.NewClient()->MultiSearch(ctx_, "t-*", Client::MultiSearchSpec{.count = 1}));
  EXPECT_TRUE(engine_.NewClient()->MultiSearch(ctx_, "t-fact", Client::MultiSearchSpec{.count = 0}));
}

// An answer that came after its caller went away is not parsed: the caller's context error
// comes back and nothing is read into the destination.
TEST(ClientCancel, AnAnswerAfterTheCallerWentAwayIsNotParsed) {
  Context ctx = Context::Background().WithCancel();
  testing::FakeEngine engine([&](const http::Request&) {
    ctx.Cancel();  // the caller hangs up while the answer is on its way
    return testing::Answer(200, R"({"_source":{"values":{"kernel":")" + std::string(3 << 20, 'k') + R"("}}})");
  });
  // A marker value: it shows that a failed read leaves the destination as it was.
  json::Value got = "untouched";
  auto st = engine.NewClient()->GetDocument(ctx, "t-fact", "id", got);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().Text();
  EXPECT_EQ(got, "untouched");
  // The parse itself stops on the context; a live one parses as Parse does.
  const std::string text = R"({"a":[1,"x"]})";
  // `ctx` is still cancelled from the request above, so even this tiny text must fail with the
  // context's error.
  auto stopped = ParseAnswer(ctx, text);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled));
  auto parsed = ParseAnswer(Context::Background(), text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *json::Parse(text));
}

TEST(ClientInit, RefusesHostThatIsNotHttp) {
  // Host and port without a scheme are not enough.
  EXPECT_FALSE(InitElasticSearchClient({.host = "localhost:9200"}).has_value());
  EXPECT_TRUE(InitElasticSearchClient({.host = "https://es.example:9200"}).has_value());
}

}  // namespace
}  // namespace nta::clients::elasticsearch
