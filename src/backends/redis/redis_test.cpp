/*
 * Checks which dotted paths are recorded for uploaded fact sets and reports, first on the pure
 * path functions and then through the backend itself. The first two tests need no server. The
 * fixture tests upload through a backend connected to the Redis server named by NTA_TEST_REDIS,
 * read the recorded paths back, and are skipped when that variable is unset. The last test runs
 * without a server, against an address where none is expected to answer.
 */
#include "backends/redis/redis.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "backends/shared/documents.h"
#include "kv/noop.h"

namespace nta::backends::redis {
namespace {

TEST(LeafPaths, ListsAreLeavesEmptyObjectsGiveNothing) {
  // Null counts as a leaf, and a dot inside a key is not escaped: "a.b" holding "c" gives a.b.c,
  // just as nested keys would.
  auto v = *json::Parse(R"({"os":{"family":"D","release":{"major":12}},"tags":["a","b"],"empty":{},"n":null,
      "a.b":{"c":1}})");
  auto paths = LeafPaths(v);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.b.c", "n", "os.family", "os.release.major", "tags"}));
}

TEST(CleanFactsLeafPaths, TheWalkOfTheCleanedValuesInItsOrder) {
  for (const char* text : {
           R"({"values":{}})",
           R"({"values":{"os":{"family":"D"}},"package_inventory":[["a.b","1","apt"],["c","2","gem"]]})",
           // Members the cleaning replaces, keys around them, an empty key at the top.
           R"({"package_inventory":[["p","1","apt"]],"values":{"":{"x":1},"a":[],"all_packages":"old",
               "all_packages0":{"q":{}},"packages":{"old":1},"packages0":null,"z":{"":{"y":2}}}})",
       }) {
    // The text is parsed once for each side because CleanFacts takes its tree by value and changes
    // it.
    auto cleaned = CleanFacts(*json::Parse(text), nullptr);
    ASSERT_TRUE(cleaned.has_value()) << text;
    auto got = CleanFactsLeafPaths(*json::Parse(text));
    ASSERT_TRUE(got.has_value()) << text;
    // Neither side is sorted, so the merged walk must match the cleaned tree in order as well as
    // in content.
    EXPECT_EQ(*got, LeafPaths((*cleaned)["values"])) << text;
  }
  auto got = CleanFactsLeafPaths(*json::Parse(R"({"package_inventory":[["p","1","apt"]],"values":{"":{"x":1},
      "packages":{"old":1},"z":{"":{"y":2}}}})"));
  ASSERT_TRUE(got.has_value());
  // An empty key at the top leaves the prefix empty, so no dot is put before "x"; below "z" it
  // gives "z." and then "z..y". The uploaded packages.old is gone because the inventory's member
  // replaces it.
  EXPECT_EQ(*got, (std::vector<std::string>{"x", "all_packages", "packages.apt.p", "z..y"}));
}

class RedisBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* addr = std::getenv("NTA_TEST_REDIS");
    if (!addr) GTEST_SKIP() << "NTA_TEST_REDIS is not set; start the test services";
    config::Config cfg = config::BlankConfig();
    cfg.KV.Host = addr;
    mgr_ = configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
    auto b = RedisBackendContext::NewContext(mgr_);
    ASSERT_TRUE(b.has_value());
    backend_ = *b;
    // A region of its own per test run: the hashes are shared by every test.
    region_ = types::NewID();
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no backend to clean up
    // with.
    if (!backend_) return;
    for (const char* kind : {"fact", "report"}) {
      backend_->GetClient()->Del(Context::Background(), {*SeenPathsHash(org_, region_, kind)});
    }
  }

  DataUploadRequest Request(std::string doc_type, std::string raw) {
    DataUploadRequest r;
    r.Certname = "node1";
    r.DocType = std::move(doc_type);
    r.RawData = std::move(raw);
    r.Organization = org_;
    r.Region = region_;
    return r;
  }

  std::vector<std::string> Seen(bool facts) {
    auto got = facts ? backend_->GetAllSeenFacts(Context::Background(), org_, region_)
                     : backend_->GetAllSeenReportValues(Context::Background(), org_, region_);
    EXPECT_TRUE(got.has_value());
    auto v = got.value_or(std::vector<std::string>{});
    // A Redis hash keeps no field order, so the paths are sorted to compare with fixed lists.
    std::sort(v.begin(), v.end());
    return v;
  }

  configmanager::ConfigManager mgr_;
  std::shared_ptr<RedisBackendContext> backend_;
  types::ID org_{"org_redis"};
  types::ID region_;
};

TEST_F(RedisBackendTest, RecordsLeafPathsUntilSetupIsComplete) {
  EXPECT_TRUE(Seen(true).empty());
  const char* fact = R"({"values":{"os":{"family":"D","release":{"major":12}},"tags":["a","b"],"empty":{}}})";
  ASSERT_TRUE(backend_->UploadData(Context::Background(), Request("fact", fact), {}).has_value());
  // Without an inventory, all_packages is still added as an empty list, which is a leaf, while
  // packages is an empty object and gives no path, like "empty".
  EXPECT_EQ(Seen(true), (std::vector<std::string>{"all_packages", "os.family", "os.release.major", "tags"}));
  auto raw = backend_->GetClient()->Do(Context::Background(),
                                       {"HGET", *SeenPathsHash(org_, region_, "fact"), "os.family"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->str, "1");

  ASSERT_TRUE(backend_->UploadData(Context::Background(), Request("report", R"({"metrics":[{"category":"time",
      "name":"total","value":1}]})"), {}).has_value());
  // The metric's category and name become keys of the path.
  EXPECT_EQ(Seen(false), (std::vector<std::string>{"all_modules", "corrected_resources", "failed_resources",
                                                   "metrics.time.total", "skipped_resources"}));
  ASSERT_TRUE(backend_->UploadData(Context::Background(), Request("events", "{}"), {}).has_value());

  config::RegionConfig done = config::BlankRegionConfig();
  done.SetupComplete = true;
  {
    // The block ends the life of w before the next upload.
    auto w = mgr_.Write();
    mgr_.CacheRegionConfig(region_, done);
  }
  ASSERT_TRUE(backend_->UploadData(Context::Background(), Request("fact", R"({"values":{"new":1}})"), {}).has_value());
  // Still the four paths of the first upload; recording "new" would make five.
  EXPECT_EQ(Seen(true).size(), 4u);
}

TEST_F(RedisBackendTest, BadDocumentsAreErrors) {
  // The values must be an object, so a list is refused before it yields paths.
  EXPECT_FALSE(backend_->UploadData(Context::Background(), Request("fact", R"({"values":[]})"), {}).has_value());
  EXPECT_FALSE(backend_->UploadData(Context::Background(), Request("report", R"({"noop":"x"})"), {}).has_value());
  EXPECT_TRUE(Seen(true).empty());
}

TEST(RedisBackendUnreachable, ConstructsAndFailsLater) {
  config::Config cfg = config::BlankConfig();
  cfg.KV.Host = "127.0.0.1:1";
  auto mgr = configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
  auto b = RedisBackendContext::NewContext(mgr);
  ASSERT_TRUE(b.has_value());
  DataUploadRequest r;
  r.DocType = "fact";
  // A well-formed fact set, so the expected failure is not one of document layout.
  r.RawData = R"({"values":{"a":1}})";
  EXPECT_FALSE((*b)->UploadData(Context::Background(), r, {}).has_value());
}

}  // namespace
}  // namespace nta::backends::redis
