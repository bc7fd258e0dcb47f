/*
 * Checks that the shared services hand out consistent objects and that the thread ceiling follows
 * the settings. The fixture writes a small configuration file into a fresh directory and loads a
 * whole service root from it, so those tests go through the real loading path. They compare the
 * typed backend handles with the backend list, both when the build succeeds and when it fails. The
 * store test needs running Redis and S3 services and is skipped without them, while the pool test
 * works on bare configuration values.
 */
#include "services/services.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/objectstorage/objectstorage.h"
#include "backends/redis/redis.h"
#include "kv/objectstorage/objectstorage.h"
#include "platform/http/server.h"

namespace nta::services {
namespace services_test {

namespace fs = std::filesystem;

class ServicesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test binaries running at once, and the counter separates tests
    // within one: the first gets suffix 0, the next 1.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / fmt::format("nta-services-{}-{}", ::getpid(), n++);
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload does not throw on a filesystem error, so a failed cleanup does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A root over these backend settings and a local key-value store; the Redis backend's
  // server (kv_store.host) refuses connections, which only delays its first use.
  std::unique_ptr<Services> Load(const std::string& backends) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before Load reads it.
    std::ofstream(dir_ / "config.yaml") << "unique_application_id: 3f0c2a6e-8d1b-4c7a-9e55-0b6d2f4a7c11\n"
                                           "backends: " << backends << "\n"
                                           "kv_store: {enabled: true, use_local_kv: true, host: \"127.0.0.1:1\", "
                                           "local_kv_dir: " << (dir_ / "kv").string() << "}\n"
                                           "jobs: {enabled: false}\n";
    auto s = Services::Load((dir_ / "config.yaml").string());
    EXPECT_TRUE(s) << s.error().Text();
    // Null after a failed load. ASSERT macros cannot be used in a function that returns a value,
    // so callers must assert on the pointer themselves.
    return s ? std::move(*s) : nullptr;
  }

  fs::path dir_;
};

// Empty on success, so comparing it with a non-empty expected error also fails when the call
// unexpectedly succeeded.
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

// Compares addresses, not contents: the handle must be the very object in the list.
bool Listed(const backends::BackendList& list, const std::shared_ptr<backends::DataBackend>& b) {
  return std::find(list.begin(), list.end(), b) != list.end();
}

TEST_F(ServicesDir, TypedHandlesAreTheBackendsOfTheList) {
  // `search` and `seen_paths` say which handles must be non-null, and their sum is the expected
  // list length: 0, 1 and 2 for the three cases.
  struct Case {
    std::string backends;
    bool search, seen_paths;
  };
  const Case cases[] = {
      {"{os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, nta: {enabled: false}}",
       false, false},
      {"{os: {enabled: false}, elasticsearch: {enabled: true, host: \"http://127.0.0.1:1\"}, redis: {enabled: false}, "
       "nta: {enabled: false}}",
       true, false},
      {"{os: {enabled: false}, elasticsearch: {enabled: true, host: \"http://127.0.0.1:1\"}, redis: {enabled: true}, "
       "nta: {enabled: false}}",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backends);
    auto root = Load(c.backends);
    ASSERT_TRUE(root);
    auto list = root->Backends();
    ASSERT_TRUE(list) << list.error().Text();
    EXPECT_EQ(list->size(), size_t(c.search) + size_t(c.seen_paths));

    auto search = root->SearchBackend();
    ASSERT_TRUE(search) << search.error().Text();
    auto seen = root->SeenPaths();
    ASSERT_TRUE(seen) << seen.error().Text();
    auto client = root->Elasticsearch();
    ASSERT_TRUE(client) << client.error().Text();
    auto archive = root->Archive();
    ASSERT_TRUE(archive) << archive.error().Text();
    // Object storage is disabled in all the cases, so the call succeeds with a null handle instead
    // of failing.
    EXPECT_EQ(*archive, nullptr);

    EXPECT_EQ(*search != nullptr, c.search);
    EXPECT_EQ(*seen != nullptr, c.seen_paths);
    if (*search) {
      EXPECT_TRUE(Listed(*list, *search));
      // The client must be the backend's own, not a second one opened for the getter.
      EXPECT_EQ(*client, (*search)->client());
    } else {
      EXPECT_EQ(*client, nullptr);
    }
    if (*seen) {
      EXPECT_TRUE(Listed(*list, *seen));
    }
  }
}

TEST_F(ServicesDir, HandlesCarryTheErrorOfABackendThatCannotBeBuilt) {
  // Only the search backend has a bad host. Redis is enabled and object storage disabled, to show
  // that their handles fail too, since each getter needs the whole list built.
  auto root = Load("{os: {enabled: false}, elasticsearch: {enabled: true, host: \"no-scheme\"}, redis: {enabled: true}, "
                   "nta: {enabled: false}}");
  ASSERT_TRUE(root);
  auto list = root->Backends();
  ASSERT_FALSE(list);
  const std::string why = list.error().Text();
  EXPECT_NE(why.find("no-scheme"), std::string::npos) << why;
  // A failed build stores nothing, so each of these calls builds again and must arrive at the same
  // text.
  EXPECT_EQ(ErrorOf(root->SearchBackend()), why);
  EXPECT_EQ(ErrorOf(root->SeenPaths()), why);
  EXPECT_EQ(ErrorOf(root->Elasticsearch()), why);
  EXPECT_EQ(ErrorOf(root->Archive()), why);
}

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper function
// it would leave only the helper, and the test would go on.
#define REQUIRE_SERVICES()                                            \
  if (!std::getenv("NTA_TEST_REDIS") || !std::getenv("NTA_TEST_S3")) \
  GTEST_SKIP() << "NTA_TEST_REDIS / NTA_TEST_S3 are not set; start the test services"

// The stored-overlay watcher subscribes through the Redis client of the combined store
// opened for its manager; the local file store has no channel to watch.
TEST(OpenManagerStore, WatcherClientIsTheOpenedCombinedStores) {
  REQUIRE_SERVICES();
  config::Config cfg;
  cfg.UniqueApplicationId = types::NewUUID();
  cfg.KV.Host = std::getenv("NTA_TEST_REDIS");
  auto& os = cfg.Backends.ObjectStorage;
  os.Type = "s3";
  os.Region = "us-east-1";
  os.AccessKeyID = os.SecretAccessKey = "testing";
  os.Endpoint = std::getenv("NTA_TEST_S3");
  os.S3ForcePathStyle = true;

  cfg.KV.Enabled = true;

  ASSERT_TRUE(ManagerOptions().open_store);
  auto opened = OpenManagerStore(cfg);
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_EQ(opened->store->Kind(), kv::KVKind::Combo);
  auto combo = std::dynamic_pointer_cast<kv::objectstorage::ComboKV>(opened->store);
  ASSERT_TRUE(combo && combo->Redis);
  ASSERT_NE(opened->watch, nullptr);
  // Same pointer, so the watcher shares the store's client and opens no other.
  EXPECT_EQ(opened->watch, combo->Redis->Rdb());

  char tmpl[] = "/tmp/nta-managerstore-XXXXXX";
  // mkdtemp replaces the X characters in place, so `tmpl` must be a writable array and holds the
  // real path afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The Redis and S3 settings remain in cfg, which shows that the local flag takes precedence over
  // them.
  cfg.KV.UseLocalKV = true;
  cfg.KV.LocalKVDir = tmpl;
  auto local = OpenManagerStore(cfg);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->store->Kind(), kv::KVKind::Local);
  EXPECT_EQ(local->watch, nullptr);
  std::filesystem::remove_all(tmpl);
}

// The pool's ceiling: a thread per connection of each enabled listener, plus the jobs' and
// the GraphQL helpers' shares, so that neither can take a request's thread.
TEST(PoolThreadsFor, EachEnabledListenerAddsItsConnections) {
  // Read from Limits, not written as a number, so the expectation follows a changed limit.
  const size_t per_listener = http::Limits{}.max_connections;
  const size_t shares = kJobThreads + kQueryHelperThreads;
  struct Case {
    bool query, admin, metrics, upload;
    // The number of true flags, written out by hand. The last case, metrics and upload, expects 2
    // * per_listener + 321.
    size_t listeners;
  } cases[] = {{false, false, false, false, 0}, {true, false, false, false, 1}, {true, true, true, true, 4},
               {false, false, true, true, 2}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.HTTP.Query.Enabled = c.query;
    cfg.HTTP.Admin.Enabled = c.admin;
    cfg.HTTP.Metrics.Enabled = c.metrics;
    cfg.HTTP.Upload.Enabled = c.upload;
    EXPECT_EQ(PoolThreadsFor(cfg), c.listeners * per_listener + shares) << c.listeners;
  }
}

}  // namespace services_test
}  // namespace nta::services
