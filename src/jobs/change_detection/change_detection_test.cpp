/*
 * Checks the comparison rules on small JSON pairs and then whole change-detection runs. The runs
 * talk to local search and webhook servers, with an in-memory store and a fixed clock, so windows,
 * posts and stored records can be compared exactly. Most run tests store an old record and a
 * last-run time, index newer fact sets, run the job and look at what was posted and what was kept.
 * The later ones make settings, searches or writes fail and check that the stored state still lets
 * the window be scanned again.
 */
#include "jobs/change_detection/change_detection.h"

#include <gtest/gtest.h>

#include "clients/elasticsearch/testing/standin.h"
#include "jobs/change_detection/testing/memory_kv.h"
#include "platform/log/log.h"
#include "webhooks/testing/standin.h"

namespace nta::jobs::change_detection {
namespace {

using configmanager::ConfigManager;

json::Value J(std::string_view text) { return *json::Parse(text); }

// --- the comparison rules -------------------------------------------------------------

struct Flat {
  std::string path;
  ChangeResult change;
  bool operator==(const Flat&) const = default;
};

// Unlike the job's own walk it also descends into `nested` when a result is set, so a node that
// held both would show up as an extra entry.
void Flatten(const Changes& changes, const std::string& prefix, std::vector<Flat>& out) {
  for (const auto& [k, node] : changes) {
    std::string path = prefix.empty() ? k : prefix + "." + k;
    if (node.result) out.push_back({path, *node.result});
    Flatten(node.nested, path, out);
  }
}

std::vector<Flat> Diff(std::string_view now, std::string_view before) {
  std::vector<Flat> out;
  Flatten(CalculateChanges(J(now), J(before)), "", out);
  return out;
}

// A change of type shows the old side as the new type's zero value, except for objects. Lists, new
// facts, vanished facts and a null new value give nothing. And 18446744073709551615 appears as
// 18446744073709551616, since comparison and text both go through a double, which cannot hold the
// odd number.
TEST(CalculateChanges, Rules) {
  struct Case {
    const char* name;
    const char* now;
    const char* before;
    std::vector<Flat> want;
  } cases[] = {
      {"tiny number change", R"({"n":1.0000001})", R"({"n":1})", {}},
      {"number change", R"({"n":1.5})", R"({"n":1})", {{"n", {"1", "1.5"}}}},
      {"integer kinds are numbers", R"({"n":2})", R"({"n":18446744073709551615})",
       {{"n", {"18446744073709551616", "2"}}}},
      {"text to number", R"({"n":5})", R"({"n":"five"})", {{"n", {"0", "5"}}}},
      {"number to text", R"({"n":"five"})", R"({"n":5})", {{"n", {"", "five"}}}},
      {"text change", R"({"s":"8"})", R"({"s":"7"})", {{"s", {"7", "8"}}}},
      {"same text", R"({"s":"7"})", R"({"s":"7"})", {}},
      {"bool change", R"({"b":false})", R"({"b":true})", {{"b", {"true", "false"}}}},
      {"bool from text", R"({"b":true})", R"({"b":"yes"})", {{"b", {"false", "true"}}}},
      {"object from text", R"({"o":{"a":1}})", R"({"o":"x"})", {{"o", {R"("x")", R"({"a":1})"}}}},
      {"object from null", R"({"o":{"a":1}})", R"({"o":null})", {{"o", {"null", R"({"a":1})"}}}},
      {"nested", R"({"os":{"release":{"major":"8"}}})", R"({"os":{"release":{"major":"7"}}})",
       {{"os.release.major", {"7", "8"}}}},
      {"list change", R"({"l":[1,2]})", R"({"l":[1]})", {}},
      {"new fact", R"({"new":1})", R"({})", {}},
      {"gone fact", R"({})", R"({"old":1})", {}},
      {"null now", R"({"x":null})", R"({"x":1})", {}},
      {"no exponent, large", R"({"n":1e21})", R"({"n":1})", {{"n", {"1", "1000000000000000000000"}}}},
      {"no exponent, small", R"({"n":0.0000001})", R"({"n":0.5})", {{"n", {"0.5", "0.0000001"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Diff(c.now, c.before), c.want) << c.name;
  }
}

// An unchanged object still gets a key, with no result and an empty map, so a key's presence must
// not be taken for a change.
TEST(CalculateChanges, UnchangedObjectGivesEmptyNestedMap) {
  auto changes = CalculateChanges(J(R"({"os":{"a":"1"}})"), J(R"({"os":{"a":"1"}})"));
  ASSERT_EQ(changes.count("os"), 1u);
  EXPECT_FALSE(changes["os"].result);
  EXPECT_TRUE(changes["os"].nested.empty());
}

TEST(FormatFloat64, PlainShortestText) {
  std::pair<double, const char*> cases[] = {
      {1, "1"}, {1.5, "1.5"}, {-2.25, "-2.25"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {123456789.125, "123456789.125"}, {0, "0"}};
  for (auto [v, want] : cases) EXPECT_EQ(FormatFloat64(v), want) << v;
}

TEST(IsReservedKey, ServiceKeysAreRefusedAsCertnames) {
  ID org("org_A"), region("0d9a2b8e-5d6f-4a43-8f55-7a0f9e0d1c11"), none;
  for (const char* name : {"nta-region-config", "jobs-change-detection-last-run-time", "current-autogroups.json",
                           "last-fact-time-web1", "nta-ossync-fact-checkpoints", ""}) {
    EXPECT_TRUE(IsReservedKey(org, region, name)) << name;
  }
  // The same name is allowed under an organization and refused when both ids are empty.
  EXPECT_FALSE(IsReservedKey(org, region, "nta-stored-config"));
  EXPECT_TRUE(IsReservedKey(none, none, "nta-stored-config"));
  EXPECT_TRUE(IsReservedKey(none, none, "nta-region-lock-x"));
  EXPECT_FALSE(IsReservedKey(org, region, "web1.example.com"));
}

// --- runs against the search and webhook stand-ins --------------------------------------

const ID kOrg("org_Acme");
const ID kRegion("0d9a2b8e-5d6f-4a43-8f55-7a0f9e0d1c11");
// The job derives its index name in the same way from the target index `fact` set in `SetRegion`;
// the two must match for documents to be found.
const std::string kIndex = *types::GetNamespacedKey(kOrg, kRegion, "fact");

// A test lays out the past with `Store` and `LastRun`, adds fact sets with `Index`, calls `RunJob`
// and then reads posts, searches and stored records. Times are given in minutes before `now_`.
class ChangeDetectionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = es_.Start();
    ASSERT_TRUE(why.empty()) << why;
    why = hook_.Start();
    ASSERT_TRUE(why.empty()) << why;
    auto c = clients::elasticsearch::InitElasticSearchClient({.host = es_.URL()});
    ASSERT_TRUE(c);
    kv_ = std::make_shared<testing::MemoryKV>();
    auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), kv_, configmanager::ManagerOptions{});
    ASSERT_TRUE(st);
    manager_ = m;
    manager_.Write()->Jobs.DashboardURL = "https://dash.example";
    // The job and the configuration manager share `kv_`, and the clock reads `now_` when it is
    // called, not here.
    deps_ = Deps{manager_, *c, kv_, std::make_shared<http::Client>(), {}, [this] { return now_; }};
    deps_.webhook.pause = std::chrono::milliseconds(10);
    // Mapping the timestamp as a date makes range and sort work on time rather than on text.
    es_.Call("PUT", "/" + kIndex, R"({"mappings":{"properties":{"producer_timestamp":{"type":"date"}}}})");
    SetRegion([](config::RegionConfig&) {});
  }

  // Starts from a blank configuration with working settings, so a test's change replaces the
  // previous one instead of adding to it. Caching it lets the job load it without a store access,
  // on which the test of bad settings relies.
  void SetRegion(const std::function<void(config::RegionConfig&)>& change) {
    config::RegionConfig cfg = config::BlankRegionConfig();
    auto& cd = cfg.Jobs.ChangeDetection;
    cd.MaxDuration = "1m";
    cd.ScanSize = 100;
    cd.TargetIndex = "fact";
    cd.WebhookDestination = hook_.URL() + "/alerts";
    change(cfg);
    auto w = manager_.Write();
    manager_.CacheRegionConfig(kRegion, std::move(cfg));
  }

  std::string At(int minutes_before_now) const {
    return now_.Add(-std::chrono::minutes(minutes_before_now)).FormatMillis();
  }

  // The id is built from host, minutes and `n`, so a call with the same three overwrites the
  // document. `refresh=true` makes it searchable before the call returns.
  void Index(const std::string& certname, int minutes_before_now, const std::string& values, int n = 0) {
    json::Value doc = {{"certname", certname}, {"producer_timestamp", At(minutes_before_now)}, {"values", J(values)}};
    std::string id = certname + "_" + std::to_string(minutes_before_now) + "_" + std::to_string(n);
    es_.Call("PUT", "/" + kIndex + "/_doc/" + id + "?refresh=true", json::Encode(doc));
  }

  // Writes a record in the job's own format, as if an earlier run had left it. A failed assertion
  // here ends this helper but not the calling test.
  void Store(const std::string& certname, int minutes_before_now, const std::string& values) {
    ASSERT_TRUE(kv_->Set(Context::Background(), kOrg, kRegion, certname,
                         EncodeAgentInformation(certname, *time::Time::Parse(At(minutes_before_now)), J(values))));
  }

  // `LastRun(10)` gives 10:10:30 and so a window from 10:08:30 to 10:18:30. Documents indexed 5
  // minutes before now, at 10:15:30, lie inside.
  void LastRun(int minutes_before_now) {
    ASSERT_TRUE(kv_->Set(Context::Background(), kOrg, kRegion, kLastRunKey,
                         now_.Add(-std::chrono::minutes(minutes_before_now)).FormatSeconds()));
  }

  std::string Get(const std::string& key) { return *kv_->Get(Context::Background(), kOrg, kRegion, key); }

  size_t Searches() {
    size_t n = 0;
    for (const auto& r : es_.Requests())
      if (r["path"].get<std::string>().ends_with("/_search")) ++n;
    return n;
  }

  Status RunJob() { return ChangeDetectionJob(Context::Background(), kOrg, kRegion, deps_); }

  clients::elasticsearch::testing::Standin es_;
  webhooks::testing::Standin hook_;
  std::shared_ptr<testing::MemoryKV> kv_;
  ConfigManager manager_;
  Deps deps_;
  // An offset other than UTC shows that the window bounds and stored times keep the clock's
  // offset.
  time::Time now_ = *time::Time::Parse("2026-03-04T10:20:30+01:00");
};

TEST_F(ChangeDetectionRun, ChangedFactIsPostedAndStored) {
  Store("node1", 60, R"({"os":{"release":{"major":"7"}}})");
  LastRun(10);
  Index("node1", 5, R"({"os":{"release":{"major":"8"}}})");

  ASSERT_TRUE(RunJob());
  auto posts = hook_.Requests();
  ASSERT_EQ(posts.size(), 1u);
  // Compared as text, which also pins the order of the payload's keys.
  EXPECT_EQ(posts[0]["body"],
            R"({"certname":"node1","field":"os.release.major","from":"7","message":"Detected a change for field )"
            R"(os.release.major on certname node1 - value changed from 7 to 8","to":"8","url":"https://dash.example)"
            R"(/node-insights?compareSearch=os.release.major&certname=node1&tab=compare"})");
  auto stored = J(Get("node1"));
  EXPECT_EQ(stored["values"]["os"]["release"]["major"], "8");
  EXPECT_EQ(stored["producer_timestamp"], "2026-03-04T10:15:30+01:00");
  EXPECT_EQ(Get(std::string(kLastRunKey)), "2026-03-04T10:20:30+01:00");

  // The search: the window with whole seconds and the run's offset, a tie-breaking sort.
  auto reqs = es_.Requests();
  // Takes the first search, whose body does not yet carry the `search_after` of a later page.
  json::Value first;
  for (const auto& r : reqs)
    if (r["path"].get<std::string>().ends_with("/_search")) {
      first = J(r["body"].get<std::string>());
      break;
    }
  EXPECT_EQ(first["query"]["range"]["producer_timestamp"]["gte"], "2026-03-04T10:08:30+01:00");
  EXPECT_EQ(first["query"]["range"]["producer_timestamp"]["lte"], "2026-03-04T10:18:30+01:00");
  EXPECT_EQ(first["sort"], J(R"([{"producer_timestamp":{"order":"asc"}},{"_id":{"order":"asc"}}])"));
  EXPECT_EQ(first["size"], 100);
}

TEST_F(ChangeDetectionRun, PathIsEscapedAsQueryComponent) {
  Store("web1", 60, R"({"disk size":"1"})");
  LastRun(10);
  Index("web1", 5, R"({"disk size":"2"})");
  ASSERT_TRUE(RunJob());
  auto posts = hook_.Requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(J(posts[0]["body"].get<std::string>())["url"],
            "https://dash.example/node-insights?compareSearch=disk+size&certname=web1&tab=compare");
}

// All 250 documents share one producer time, so paging by time alone would lose those beyond the
// first page; the id in the sort tells them apart. Pages of 100, 100 and 50 hits and an empty one
// make 4 searches.
TEST_F(ChangeDetectionRun, PagesThroughFactSetsSharingOneProducerTime) {
  // Alerts are logged at trace level, and with the destination cleared the log is where they can
  // be counted.
  log::SetLevel(log::Level::trace);
  log::Capture capture;
  for (int i = 0; i < 250; ++i) {
    std::string host = fmt::format("host{:03}", i);
    Store(host, 60, R"({"v":"old"})");
    Index(host, 5, R"({"v":"new"})");
  }
  LastRun(10);
  SetRegion([](config::RegionConfig& c) { c.Jobs.ChangeDetection.WebhookDestination.clear(); });
  auto st = RunJob();
  // Restored before the check of the result, which could leave the test early and keep trace
  // logging on for later tests.
  log::SetLevel(log::Level::info);
  ASSERT_TRUE(st) << st.error().Text();
  size_t alerts = 0;
  for (const auto& line : capture.Lines())
    if (line.find("Detected a change for field v on certname host") != std::string::npos) ++alerts;
  EXPECT_EQ(alerts, 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(J(Get(fmt::format("host{:03}", i)))["values"]["v"], "new") << i;
  EXPECT_EQ(Searches(), 4u);  // three pages and the empty one
  EXPECT_EQ(hook_.Requests().size(), 0u) << "no destination, no webhook";
}

// Records are written after the scan, so the second hit has to be compared with the first through
// the run's own memory: 7 to 8, then 8 to 9, not 7 to 9.
TEST_F(ChangeDetectionRun, SecondFactSetOfAHostIsComparedWithTheFirst) {
  Store("node1", 60, R"({"v":"7"})");
  LastRun(10);
  Index("node1", 6, R"({"v":"8"})");
  Index("node1", 4, R"({"v":"9"})");
  ASSERT_TRUE(RunJob());
  auto posts = hook_.Requests();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(J(posts[0]["body"].get<std::string>())["to"], "8");
  EXPECT_EQ(J(posts[1]["body"].get<std::string>())["from"], "8");
  EXPECT_EQ(J(posts[1]["body"].get<std::string>())["to"], "9");
  EXPECT_EQ(J(Get("node1"))["values"]["v"], "9");
}

// The second run finds the same document again, but its time equals the stored 10:15:30, so the
// comparison is skipped.
TEST_F(ChangeDetectionRun, RescannedWindowRaisesNothingTwice) {
  Store("node1", 60, R"({"v":"7"})");
  LastRun(10);
  Index("node1", 5, R"({"v":"8"})");
  ASSERT_TRUE(RunJob());
  ASSERT_EQ(hook_.Requests().size(), 1u);
  // As after a run that stored its hosts but not its start time.
  LastRun(10);
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(hook_.Requests().size(), 1u);
}

TEST_F(ChangeDetectionRun, NewHostIsStoredWithoutAlert) {
  LastRun(10);
  Index("fresh", 5, R"({"v":"1"})");
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(hook_.Requests().size(), 0u);
  EXPECT_EQ(J(Get("fresh"))["values"]["v"], "1");
}

// Without a last-run time the window shrinks to the instant 10:18:30, so the document from
// 10:15:30 is not found and the host gets no record.
TEST_F(ChangeDetectionRun, FirstRunStoresOnlyItsStartTime) {
  Index("node1", 5, R"({"v":"1"})");
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(Get(std::string(kLastRunKey)), "2026-03-04T10:20:30+01:00");
  EXPECT_EQ(Get("node1"), "");
}

TEST_F(ChangeDetectionRun, ChangeAlertFilterLimitsComparedPaths) {
  SetRegion([](config::RegionConfig& c) { c.Filters.ChangeAlerts.Fields = std::vector<std::string>{"kept"}; });
  Store("node1", 60, R"({"kept":"1","other":"1"})");
  LastRun(10);
  Index("node1", 5, R"({"kept":"2","other":"2"})");
  ASSERT_TRUE(RunJob());
  auto posts = hook_.Requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(J(posts[0]["body"].get<std::string>())["field"], "kept");
  // The filter also applies to what is stored, not just to what is compared.
  EXPECT_FALSE(J(Get("node1"))["values"].contains("other"));
}

// The certname equals the key of the region's configuration, so storing its record would replace
// that value. The run still goes on to handle `node1`.
TEST_F(ChangeDetectionRun, ReservedCertnameIsSkippedWithAWarning) {
  log::Capture capture;
  LastRun(10);
  ASSERT_TRUE(kv_->Set(Context::Background(), kOrg, kRegion, "nta-region-config", "{\"kept\":true}"));
  Index("nta-region-config", 5, R"({"v":"1"})");
  Index("node1", 5, R"({"v":"1"})");
  ASSERT_TRUE(RunJob());
  EXPECT_EQ(Get("nta-region-config"), "{\"kept\":true}");
  EXPECT_TRUE(capture.Contains("nta-region-config"));
  EXPECT_NE(Get("node1"), "");
}

// These failures must come before any search or key-value call, so a bad setting cannot move the
// start time past a window that was not scanned. An empty `want` leaves the wording open.
TEST_F(ChangeDetectionRun, BadSettingsFailBeforeAnyReadOrWrite) {
  struct Case {
    const char* name;
    std::function<void(config::RegionConfig&)> change;
    std::string want;
  } cases[] = {
      {"scan size 0", [](config::RegionConfig& c) { c.Jobs.ChangeDetection.ScanSize = 0; },
       "jobs.change_detection.scan_size must be at least 1"},
      {"negative scan size", [](config::RegionConfig& c) { c.Jobs.ChangeDetection.ScanSize = -5; },
       "jobs.change_detection.scan_size must be at least 1"},
      {"no index", [](config::RegionConfig& c) { c.Jobs.ChangeDetection.TargetIndex.clear(); },
       "jobs.change_detection.target_index must not be empty"},
      {"no max duration", [](config::RegionConfig& c) { c.Jobs.ChangeDetection.MaxDuration.clear(); }, ""},
      {"day unit refused", [](config::RegionConfig& c) { c.Jobs.ChangeDetection.MaxDuration = "1d"; }, ""},
  };
  LastRun(10);
  Index("node1", 5, R"({"v":"1"})");
  // Taken after the setup, so that its own write of the last-run time is not held against the job.
  uint64_t sets = kv_->sets, gets = kv_->gets;
  for (const auto& c : cases) {
    SetRegion(c.change);
    auto st = RunJob();
    ASSERT_FALSE(st) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
    }
  }
  EXPECT_EQ(Searches(), 0u);
  EXPECT_EQ(kv_->sets, sets);
  EXPECT_EQ(kv_->gets, gets);
}

// An error status ends the run without a retry, in contrast to a request that fails outright.
// Neither the host's record nor the start time is written, so the next run covers the window
// again.
TEST_F(ChangeDetectionRun, SearchRefusalStoresNothing) {
  Store("node1", 60, R"({"v":"7"})");
  LastRun(10);
  Index("node1", 5, R"({"v":"8"})");
  es_.FailOn(".*/_search", 500);
  uint64_t sets = kv_->sets;
  auto st = RunJob();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Error fetching search - 500");
  EXPECT_EQ(kv_->sets, sets);
  EXPECT_EQ(J(Get("node1"))["values"]["v"], "7");
}

// Hosts are written before the start time, so this failure stops the run in between and the next
// one begins from the old start time.
TEST_F(ChangeDetectionRun, FailedHostWriteLeavesLastRunUnchanged) {
  Store("node1", 60, R"({"v":"7"})");
  LastRun(10);
  std::string before = Get(std::string(kLastRunKey));
  Index("node1", 5, R"({"v":"8"})");
  // The store works with prefixed keys, so the key to fail on is given in its namespaced form.
  kv_->fail_set_key = *types::GetNamespacedKey(kOrg, kRegion, "node1");
  EXPECT_FALSE(RunJob());
  EXPECT_EQ(Get(std::string(kLastRunKey)), before);
}

}  // namespace
}  // namespace nta::jobs::change_detection
