/*
 * Runs the CUSUM job against a stub resolver, an in-memory store and a local webhook receiver, and
 * judges it by the messages that arrive there. The CusumRun fixture wires these together under a
 * fixed clock; a test sets the resolver's baseline and evaluation series, calls Run and reads
 * Messages. The plain tests at the end check prepURL and extractFloat without the fixture.
 */
#include "jobs/cusum/cusum.h"

#include <gtest/gtest.h>

#include "jobs/change_detection/testing/memory_kv.h"
#include "jobs/testing/stub_resolver.h"
#include "platform/log/log.h"
#include "webhooks/testing/standin.h"

namespace nta::jobs::cusum {
namespace {

using configmanager::ConfigManager;
using jobs::testing::StubResolver;
namespace model = graphql::model;

const ID kCusumOrg("org_Acme");
const ID kCusumRegion("0d9a2b8e-5d6f-4a43-8f55-7a0f9e0d1c33");

// Points get a default time stamp: the job works on values alone and leaves the choice of window
// to the resolver, so the stub's series need no real times.
std::shared_ptr<model::TimeseriesResponse> Series(std::string name, std::vector<json::Value> values) {
  auto s = std::make_shared<model::TimeseriesResponse>();
  s->name = std::move(name);
  for (auto& v : values) s->values.push_back(std::make_shared<model::TimeseriesPoint>(model::TimeseriesPoint{{}, v}));
  return s;
}

class CusumRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hook_.Start().empty());
    auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), std::make_shared<jobs::testing::MemoryKV>(),
                                            configmanager::ManagerOptions{});
    ASSERT_TRUE(st);
    manager_ = m;
    manager_.Write()->Jobs.DashboardURL = "http://d/app?a=1";
    resolver_ = std::make_shared<StubResolver>();
    // The manager is copied into deps_ before the region's configuration is cached below, and the
    // job still sees it, so copies share their state. The clock lambda reads now_ at each call,
    // not once here.
    deps_ = Deps{manager_, resolver_, std::make_shared<http::Client>(), {}, [this] { return now_; }};
    deps_.webhook.pause = std::chrono::milliseconds(10);
    config::RegionConfig cfg = config::BlankRegionConfig();
    cfg.Jobs.ChangeDetection.WebhookDestination = hook_.URL() + "/cd";
    // Write access is held across the caching call and released when SetUp returns, before a test
    // body starts its run.
    auto w = manager_.Write();
    manager_.CacheRegionConfig(kCusumRegion, std::move(cfg));
  }

  Status Run() { return CusumDetectionJob(Context::Background(), kCusumOrg, kCusumRegion, deps_); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // Each recorded request carries its body as text, which is parsed again to reach the message.
    for (const auto& r : hook_.Requests()) out.push_back(json::Value::parse(r["body"].get<std::string>())["message"]);
    return out;
  }

  webhooks::testing::Standin hook_;
  ConfigManager manager_;
  std::shared_ptr<StubResolver> resolver_;
  Deps deps_;
  time::Time now_ = *time::Time::Parse("2026-03-04T10:20:30Z");
};

// The mean is 1000 and the limit 250, so the first reading of 2000 is already 1000 away. web2 has
// no baseline and would raise an alert too, but the job returned at web1, hence a single message.
TEST_F(CusumRun, DriftFromItselfRaisesOneAlert) {
  resolver_->baseline = {Series("web1", {1000, 1000, 1000})};
  resolver_->evaluation = {Series("web1", {2000, 2000}), Series("web2", {5000})};
  auto st = Run();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "memoryfree_mb anomaly detected when compared to self - http://d/app/node-insights?a=1&certname=web1"});
  // Both windows were asked for under the organization and the region.
  ASSERT_EQ(resolver_->scopes.size(), 2u);
  EXPECT_EQ(resolver_->scopes[0], std::make_pair(kCusumOrg, kCusumRegion));
  const auto& base = *(*resolver_->filters_seen[0]->And)[0]->Timestamp;
  // The baseline's bounds are exclusive at both ends, and its upper one equals the evaluation's
  // inclusive lower one, so the windows meet without sharing a point.
  EXPECT_EQ(*base.GreaterThan, now_.Add(-std::chrono::hours(24 * 365)));
  EXPECT_EQ(*base.LessThan, now_.Add(-std::chrono::hours(24)));
  const auto& eval = *(*resolver_->filters_seen[1]->And)[0]->Timestamp;
  EXPECT_EQ(*eval.GreaterThanOrEqualTo, now_.Add(-std::chrono::hours(24)));
  EXPECT_FALSE(eval.LessThan);
}

TEST_F(CusumRun, LimitsAndTheFleet) {
  struct Case {
    std::string name;
    graphql::graph::RefList<model::TimeseriesResponse> baseline, evaluation;
    std::string message;  // empty: no alert
  };
  // Worked limits: 125 against a mean of 100 is off by exactly 25, which is not beyond it. In the
  // fleet case the self sum is 20 of 25 allowed, while the fleet sum is 120 - 200 = -80, past -50.
  // In the bad-points case "y" is skipped and 60 - 50 = 10 stays under 12.5.
  std::vector<Case> cases = {
      {"within 25 % of both", {Series("a", {100}), Series("b", {100})}, {Series("a", {110, 90, 105})}, ""},
      {"exactly 25 % is not beyond", {Series("a", {100})}, {Series("a", {125})}, ""},
      {"no baseline: mean 0", {Series("x", {100})}, {Series("new", {1})}, "compared to self"},
      // a: mean 100 alone; the fleet mean is (100 + 300) / 2 = 200.
      {"fleet only", {Series("a", {100, 100}), Series("b", {300, 300})}, {Series("a", {120})}, "compared to fleet - "},
      {"both at once: self", {Series("a", {100}), Series("b", {100})}, {Series("a", {200})}, "compared to self - "},
      {"bad points count in the divisors",
       {Series("a", {100, "x"})},  // mean 50
       {Series("a", {"y", 60})},
       ""},
      {"no evaluation series", {Series("a", {100})}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The receiver lives as long as the fixture, so requests from the previous case have to go
    // before this one is counted.
    hook_.Clear();
    resolver_->baseline = c.baseline;
    resolver_->evaluation = c.evaluation;
    log::Capture capture;
    ASSERT_TRUE(Run());
    auto got = Messages();
    if (c.message.empty()) {
      // The streamed text is evaluated just when the expectation fails, so got[0] is not touched
      // on an empty list.
      EXPECT_TRUE(got.empty()) << got[0];
    } else {
      // Has to be an ASSERT: the next line indexes got[0], which an empty list does not have.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].find(c.message), std::string::npos) << got[0];
    }
    if (c.name.starts_with("bad")) {
      EXPECT_TRUE(capture.Contains("Found non-integer type during cusum - Data in database in invalid format"));
    }
  }
}

// Replaces the configuration from SetUp with a blank one, then removes the resolver. The order
// matters, since the first failure needs a working resolver to find the anomaly: 1000 against a
// mean of 100.
TEST_F(CusumRun, FailuresOfTheRun) {
  resolver_->baseline = {Series("a", {100})};
  resolver_->evaluation = {Series("a", {1000})};
  config::RegionConfig cfg = config::BlankRegionConfig();
  {
    auto w = manager_.Write();
    manager_.CacheRegionConfig(kCusumRegion, cfg);
  }
  EXPECT_FALSE(Run()) << "an anomaly without a destination fails with the sender's error";
  deps_.resolver = nullptr;
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Failed to create data resolver for cusum: ")) << st.error().Text();
}

TEST(PrepURL, JoinsThePathAndSortsTheQuery) {
  struct Case {
    std::string dashboard, certname, want;
  };
  // The cases cover an empty path, escaping of a space and an ampersand inside the certname, a
  // trailing slash, keys sorted around the added certname, and a ".." that is resolved before the
  // link is built.
  for (const auto& c : std::vector<Case>{
           {"http://d/app?a=1", "web1", "http://d/app/node-insights?a=1&certname=web1"},
           {"http://d", "web 1&x", "http://d/node-insights?certname=web+1%26x"},
           {"https://d/app/?z=2&b=x+y", "n", "https://d/app/node-insights?b=x+y&certname=n&z=2"},
           {"https://d/a/../b", "n", "https://d/b/node-insights?certname=n"},
       }) {
    auto got = prepURL(c.certname, c.dashboard);
    ASSERT_TRUE(got) << c.dashboard << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.dashboard;
  }
  // An address the parser rejects fails the call instead of giving a partial link.
  EXPECT_FALSE(prepURL("n", "://x"));
}

// Text that looks like a number, null and booleans all give no value; the job logs such points and
// skips them.
TEST(ExtractFloat, NumbersOnly) {
  EXPECT_EQ(extractFloat(json::Value(1.5)), 1.5);
  EXPECT_EQ(extractFloat(json::Value(7)), 7.0);
  EXPECT_EQ(extractFloat(json::Value(uint64_t{9})), 9.0);
  EXPECT_FALSE(extractFloat(json::Value("1")));
  EXPECT_FALSE(extractFloat(json::Value(nullptr)));
  EXPECT_FALSE(extractFloat(json::Value(true)));
}

}  // namespace
}  // namespace nta::jobs::cusum
