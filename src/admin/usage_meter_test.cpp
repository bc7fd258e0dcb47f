/*
 * Checks the month arithmetic and the per-region host counts behind the usage meter, with no real
 * search engine. The month cases call monthStart and addMonth directly. For the counts, a fixture
 * gives a scripted engine's client to a resolver and runs countRegionNodes on it, so the path of a
 * search request decides the region's outcome. Count errors are then sent through a router to see
 * what an HTTP caller receives.
 */
#include "admin/usage_meter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "clients/elasticsearch/testing/fake.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "graphql/graph/testing/fake_search.h"

namespace nta::admin {
namespace {

time::Time At(const char* text) { return *time::Time::Parse(text); }

// The billing month is taken in UTC whatever the process's zone, and is half-open.
TEST(BillingMonth, StartAndNextMonth) {
  struct Case {
    const char* now;
    const char* start;
    const char* next;
  } cases[] = {
      {"2024-12-31T23:59:59Z", "2024-12-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"},
      {"2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z"},
      // Just after midnight on the 1st in UTC, still the previous evening west of UTC.
      {"2024-05-01T00:30:00-00:00", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"2024-04-30T20:30:00-05:00", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    time::Time start = monthStart(At(c.now));
    EXPECT_EQ(start.Unix(), At(c.start).Unix());
    // addMonth gives the same instant from the month's start as from a moment inside it: 20:30 on
    // April 30 at -05:00 is 01:30 on May 1 in UTC, so both calls give June 1.
    EXPECT_EQ(addMonth(start).Unix(), At(c.next).Unix());
    EXPECT_EQ(addMonth(At(c.now)).Unix(), At(c.next).Unix());
  }
}

namespace es = clients::elasticsearch;

// The meter's counts over a search engine that answers per region index.
class MeterCounts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(root_.Error(), ""); }

  // Each region's index answers as its name says.
  static std::string IndexOf(const char* region) {
    // The slashes on both sides make the prefix match a whole index name in the request path. The
    // organization text has to equal that of org_, as the index name is built from it.
    auto index = types::GetNamespacedKey(types::ID("org_meter"), types::ID(region), "fact");
    EXPECT_TRUE(index) << index.error().Text();
    return index ? "/" + *index + "/" : "";
  }
  static http::Response AnswerFor(const http::Request& req) {
    std::string path = es::testing::RequestPath(req);
    if (path.starts_with(IndexOf(kEmpty))) return es::testing::NoSuchIndex(IndexOf(kEmpty));
    if (path.starts_with(IndexOf(kProxy))) return es::testing::Answer(404, R"({"error":"Not Found"})");
    // The reply carries an after key but no buckets, and is the same for each request, so paging
    // on it makes no progress.
    if (path.starts_with(IndexOf(kStuck)))
      return es::testing::Answer(200, R"({"aggregations":{"certnames":{"after_key":{"certname":"n"}}}})");
    if (path.starts_with(IndexOf(kFull)))
      return es::testing::Answer(
          200, R"({"aggregations":{"certnames":{"buckets":[{"key":{"certname":"a"}},{"key":{"certname":"b"}}]}}})");
    // An index that no case names fails with 500 instead of passing for an empty region.
    return es::testing::Answer(500, R"({"error":"unexpected path"})");
  }

  Result<json::Ordered> Count(std::vector<types::ID> regions) {
    auto filter = std::make_shared<graphql::model::HostFilter>();
    return countRegionNodes(Context::Background().WithTimeout(std::chrono::seconds(30)), *root_.Get(), org_,
                            regions, filter);
  }

  // The status and body the meter's error reply gives the error.
  static std::pair<int, std::string> Reply(const Error& err) {
    http::Router r;
    r.GET("/x", [&](http::RequestContext& c) { error_utils::sendErrorResponse(c, err); });
    http::IncomingRequest req;
    req.method = "GET";
    req.target = req.path = "/x";
    auto out = r.Serve(std::move(req));
    return {out.status, out.body};
  }

  static constexpr const char* kEmpty = "11111111-1111-4111-8111-111111111111";
  static constexpr const char* kFull = "22222222-2222-4222-8222-222222222222";
  static constexpr const char* kProxy = "33333333-3333-4333-8333-333333333333";
  static constexpr const char* kStuck = "44444444-4444-4444-8444-444444444444";

  // Declared before root_, which is built from this engine's client: members are constructed in
  // declaration order.
  es::testing::FakeEngine fake_{&MeterCounts::AnswerFor};
  ::nta::graphql::graph::testing::FakeSearchResolver root_{fake_.NewClient()};
  types::ID org_{"org_meter"};
};

TEST_F(MeterCounts, OnlyTheEnginesNoSuchIndexCountsAsNoNodes) {
  // kEmpty is asked for twice and must appear once, at its first position, so three ids give two
  // entries.
  auto ok = Count({types::ID(kEmpty), types::ID(kFull), types::ID(kEmpty)});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(json::Encode(*ok), fmt::format(R"({{"{}":{{"nodes":0}},"{}":{{"nodes":2}}}})", kEmpty, kFull));

  struct Case {
    const char* region;
    std::string cause;
  };
  const Case cases[] = {
      // A 404 that is not the engine's "no such index" (a proxy, a wrong path).
      {kProxy, "Resource not found - code 404"},
      // An engine whose after key never moves.
      {kStuck, error_utils::ErrInvalidDataFormat.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    // The failing region stands between two that succeed: its failure replaces the whole answer,
    // and the message names it alone.
    auto failed = Count({types::ID(kEmpty), types::ID(c.region), types::ID(kFull)});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), fmt::format("Failed to get node count for region {}: {}", c.region, c.cause));
    // The count's error is rebuilt from text and carries no status, so even the proxy's 404
    // reaches the caller as a 500, with neither region nor cause in the body.
    auto [status, body] = Reply(failed.error());
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, R"({"msg":"Internal server error - please be patient"})");
  }
}

}  // namespace
}  // namespace nta::admin
