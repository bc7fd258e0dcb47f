#include "clients/elasticsearch/client.h"

#include <gtest/gtest.h>

#include "clients/elasticsearch/testing/standin.h"
#include "error_utils/error_utils.h"

namespace nta::clients::elasticsearch {
namespace {

const json::Value kSettings = {{"index.mapping.total_fields.limit", 10000},
                               {"analysis", {{"analyzer", {{"default", {{"type", "keyword"}}}}}}}};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = es_.Start();
    ASSERT_TRUE(why.empty()) << why;
    auto c = InitElasticSearchClient({.host = es_.URL() + "/"});
    ASSERT_TRUE(c.has_value());
    client_ = *c;
  }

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
  EXPECT_EQ(reqs[0]["body"],
            R"({"mappings":{"dynamic":true},"settings":{"analysis":{"analyzer":{"default":{"type":"keyword"}}},)"
            R"("index.mapping.total_fields.limit":10000}})");
  auto settings = es_.JSON("GET", "/t-fact/_settings")["t-fact"]["settings"]["index"];
  EXPECT_EQ(settings["analysis"]["analyzer"]["default"]["type"], "keyword");
  EXPECT_EQ(settings["mapping"]["total_fields"]["limit"], "10000");
}

TEST_F(ClientTest, ExistingIndexWithSameSettingsIsNotClosed) {
  ASSERT_TRUE(client_->CreateIndex("same", kSettings).has_value());
  es_.Call("DELETE", "/_standin/requests");
  ASSERT_TRUE(client_->CreateIndex("same", kSettings).has_value());
  EXPECT_EQ(Log(), (std::vector<std::string>{"PUT /same", "GET /same/_settings"}));
}

TEST_F(ClientTest, ExistingIndexWithOtherAnalysisIsClosedUpdatedAndReopened) {
  es_.Call("PUT", "/other", R"({"settings":{"index.mapping.total_fields.limit":1000}})");
  es_.Call("PUT", "/other/_doc/1", R"({"a":"x"})");
  ASSERT_TRUE(client_->CreateIndex("other", kSettings).has_value());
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
  old["index.mapping.total_fields.limit"] = 50;
  ASSERT_TRUE(client_->CreateIndex("lim", old).has_value());
  es_.Call("DELETE", "/_standin/requests");
  ASSERT_TRUE(client_->CreateIndex("lim", kSettings).has_value());
  auto reqs = es_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]["method"], "PUT");
  EXPECT_EQ(reqs[2]["path"], "/lim/_settings");
  EXPECT_EQ(reqs[2]["body"], R"({"index.mapping.total_fields.limit":"10000"})");
  EXPECT_EQ(es_.JSON("GET", "/lim/_settings")["lim"]["settings"]["index"]["mapping"]["total_fields"]["limit"],
            "10000");
}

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
  EXPECT_EQ(Log(), (std::vector<std::string>{"POST /missing/_close"}));
}

TEST_F(ClientTest, DocumentsRoundTripUnderEscapedIds) {
  ASSERT_TRUE(client_->CreateIndex("docs", kSettings).has_value());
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
  EXPECT_EQ(http->Detail(), "Resource not found");
  ASSERT_TRUE(http->Unwrap().has_value());
  EXPECT_TRUE(http->Unwrap()->Text().starts_with("Failed to load document: {"));
}

TEST_F(ClientTest, RequestsOnOneIndexRefuseWideNames) {
  for (const char* bad : {"*", "a*", "a,b", "a?", "-a", "_all", "+a", ""}) {
    EXPECT_FALSE(client_->Refresh(Context::Background(), bad).has_value()) << bad;
    EXPECT_FALSE(client_->DeleteByQuery(Context::Background(), bad, {{"query", {{"match_all", json::Value::object()}}}})
                     .has_value())
        << bad;
  }
  EXPECT_TRUE(Log().empty());
  ASSERT_TRUE(client_->CreateIndex("abc-fact", kSettings).has_value());
  auto r = client_->Refresh(Context::Background(), "abc-fact");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST(ClientInit, RefusesHostThatIsNotHttp) {
  EXPECT_FALSE(InitElasticSearchClient({.host = "localhost:9200"}).has_value());
  EXPECT_TRUE(InitElasticSearchClient({.host = "https://es.example:9200"}).has_value());
}

}  // namespace
}  // namespace nta::clients::elasticsearch
