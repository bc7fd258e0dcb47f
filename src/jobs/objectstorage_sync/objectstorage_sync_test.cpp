// The archive re-index job against Redis, the S3 test server and the search stand-in.
#include "jobs/objectstorage_sync/objectstorage_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "clients/elasticsearch/testing/standin.h"
#include "cmd/jobs/jobs.h"
#include "kv/noop.h"
#include "platform/metrics/metrics.h"
#include "platform/task/task_group.h"

namespace nta::jobs::objectstorage_sync {
namespace {

using configmanager::ConfigManager;
using types::ID;

// Runs each name through parseName, which tries the V1 pattern first and falls back to V2. A V1
// name carries two numbers and the second one counts: "180-120_fact_5_web01.json" yields 120, not
// 180.
TEST(ParseName, Forms) {
  struct Case {
    std::string name;
    bool ok;
    std::string doc_type, certname;
    int64_t unix;
  };
  // "1704164645_report_node-1_a.json" has no dash after its leading digits, so V1 refuses it and
  // V2 takes everything after the type, underscore included, as the certname. The names with
  // twenty nines match a pattern but overflow int64_t, so ParseInt64 turns them down.
  const Case cases[] = {
      {"120_fact_web01.example.json.gz", true, "fact", "web01.example", 120},
      {"180-120_fact_5_web01.json", true, "fact", "web01", 120},
      {"1704164645_report_node-1_a.json", true, "report", "node-1_a", 1704164645},
      {"10413792000_fact_far-01.json.gz", true, "fact", "far-01", 10413792000},  // 2300
      {"1-253402300799_fact_5_n.json", true, "fact", "n", 253402300799},          // 9999
      {"x.json", false, "", "", 0},
      {"120_fact_web01.json.gzip", false, "", "", 0},
      {"a120_fact_web01.json", false, "", "", 0},
      {"99999999999999999999_fact_web01.json.gz", false, "", "", 0},
      {"1-99999999999999999999_fact_5_web01.json", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto p = parseName(c.name);
    // Must be an ASSERT: on a mismatch the lines below would read a value or an error that the
    // result doesn't hold.
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(p.error().Text(), "invalid name passed to parseName: " + c.name);
      continue;
    }
    EXPECT_EQ(p->doc_type, c.doc_type) << c.name;
    EXPECT_EQ(p->certname, c.certname) << c.name;
    EXPECT_EQ(p->time.Unix(), c.unix) << c.name;
    // Names hold whole seconds only. The fraction is recovered later, from the document itself, in
    // syncOne.
    EXPECT_EQ(p->time.Nanosecond(), 0) << c.name;
  }
}

// Null when the variable is unset; SetUp relies on that to skip the test.
const char* Env(const char* name) { return std::getenv(name); }

// The job's lock is one Redis key for the whole fleet, and ctest runs these tests in
// processes of their own at once against one Redis: each holds a file lock for its whole
// run, so that none sees another's lock.
class SharedLockTurn {
 public:
  // O_CLOEXEC keeps the descriptor out of programs started from this process; an inherited copy
  // would hold the lock after the close in the destructor.
  SharedLockTurn() : fd_(::open("/tmp/nta-objectstorage-sync-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    // Blocks until the process that holds the lock lets go. If the file could not be opened, the
    // test goes on without a turn.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~SharedLockTurn() {
    // Closing the only descriptor also drops the flock, so no explicit unlock is needed.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and end the turn early.
  SharedLockTurn(const SharedLockTurn&) = delete;
  SharedLockTurn& operator=(const SharedLockTurn&) = delete;

 private:
  int fd_;
};

// One tenant with a fresh application id (fresh buckets) and region (fresh index).
class SyncRun : public ::testing::Test {
 protected:
  // Declared first, so it is taken before the other members are built and given up after they are
  // destroyed. Moving it down would let another process start while this fixture is still being
  // torn down.
  SharedLockTurn turn_;
  void SetUp() override {
    if (!Env("NTA_TEST_S3") || !Env("NTA_TEST_REDIS")) GTEST_SKIP() << "start the test services (scripts/services)";
    std::string why = es_.Start();
    ASSERT_TRUE(why.empty()) << why;
    config::Config cfg = config::BlankConfig();
    cfg.UniqueApplicationId = types::NewUUID();
    auto& os = cfg.Backends.ObjectStorage;
    os.Type = "s3";
    os.Region = "us-east-1";
    os.AccessKeyID = "testing";
    os.SecretAccessKey = "testing";
    os.Endpoint = Env("NTA_TEST_S3");
    os.S3ForcePathStyle = true;
    os.PrefixEnabled = false;
    os.Enabled = true;
    cfg.Backends.ES.Host = es_.URL();
    cfg.Backends.ES.Enabled = true;
    cfg.KV.Host = Env("NTA_TEST_REDIS");
    cfg.Admin.ForcedOrg = org_;
    cfg.Admin.ForcedRegion = region_;
    auto [m, st] = ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>());
    ASSERT_TRUE(st) << st.error().Text();
    manager_ = m;
    // The "nta" given here is the start of the "nta_jobs_" prefix that Metric() looks for.
    metrics_->Init(registry_, "nta");
    // The same archive and search contexts are handed to the jobs made by Job(), so a run reads
    // and writes exactly where the test uploads and looks.
    auto archive = backends::objectstorage::NewContext(cfg.UniqueApplicationId, os);
    ASSERT_TRUE(archive) << archive.error().Text();
    archive_ = *archive;
    auto es = backends::elasticsearch::ESIngestionContext::NewContext("nta", cfg.Backends.ES);
    ASSERT_TRUE(es) << es.error().Text();
    es_backend_ = *es;
    // A client apart from the job's own: a run closes its client when it returns, and the
    // checkpoint and lock are inspected after that.
    auto rkv = kv::InitRedisKVStore(Env("NTA_TEST_REDIS"), "");
    ASSERT_TRUE(rkv);
    redis_ = *rkv;
    // The lock is left alone: these cases run in parallel processes against one Redis, and
    // deleting it here took the lock from a run of another case. A leftover expires.
    SetTracked({});
  }

  // Replaces the region's whole configuration with a blank one that tracks only these facts;
  // earlier fields are not kept. Call it before the run, since syncOne loads the filters for each
  // document.
  void SetTracked(std::vector<std::string> facts) {
    config::RegionConfig rc = config::BlankRegionConfig();
    rc.Filters.Facts.Fields = std::move(facts);
    auto w = manager_.Write();
    manager_.CacheRegionConfig(region_, std::move(rc));
  }
  // Takes the same route as syncOne, so a direct upload is filtered by the settings in force at
  // that moment.
  config::FilterSet Filters() {
    auto rc = manager_.LoadRegionConfig(Context::Background(), org_, region_);
    return (*rc)->AllFilters();
  }
  backends::DataUploadRequest Req(const std::string& certname, const time::Time& t, std::string body,
                                  const std::string& type = "fact") {
    return {certname, type, "5", t, std::move(body), org_, region_};
  }
  // Archives a fact set of `certname` at `t`; `index` also indexes it as an upload would.
  void Upload(const std::string& certname, const std::string& when, const std::string& values, bool index) {
    // The body repeats `when` in full as producer_timestamp. That is where syncOne finds the
    // fraction the object's name has lost.
    auto t = *time::Time::Parse(when);
    std::string body = R"({"certname":")" + certname + R"(","producer_timestamp":")" + when +
                       R"(","values":)" + values + "}";
    ASSERT_TRUE(archive_->UploadData(Context::Background(), Req(certname, t, body), Filters()));
    if (index) { ASSERT_TRUE(es_backend_->UploadData(Context::Background(), Req(certname, t, body), Filters())); }
  }
  // A report bucket whose only object lies after any run's limit.
  void FutureReport() {
    // The report half of a run then has a bucket to list but nothing to hand over: 2200 is not
    // before the job's date limit, which Job() sets to now. Document counts in these tests
    // therefore come from facts alone.
    ASSERT_TRUE(archive_->UploadData(Context::Background(),
                                     Req("later", *time::Time::Parse("2200-01-01T00:00:00Z"), R"({"a":1})", "report"),
                                     Filters()));
  }
  std::shared_ptr<ObjectStorageSyncJob> Job(Options opts = {}, std::shared_ptr<kv::RedisKV> kv = nullptr) {
    // Each job gets a fresh client by default, because a finished run leaves its client closed. A
    // caller that passes `kv` must not reuse it for a second run.
    if (!kv) kv = *kv::InitRedisKVStore(Env("NTA_TEST_REDIS"), "");
    return std::make_shared<ObjectStorageSyncJob>(manager_, metrics_, time::Time::Now(), es_backend_, archive_,
                                                  kv, std::move(opts));
  }
  std::string Index() const { return *types::GetNamespacedKey(org_, region_, "fact"); }
  json::Value Docs() {
    // Search sees only refreshed documents, so without this call a document just written could be
    // missing from the result.
    es_.Call("POST", "/" + Index() + "/_refresh");
    return es_.JSON("POST", "/" + Index() + "/_search", R"({"size":100,"query":{"match_all":{}}})")["hits"]["hits"];
  }
  // Returns the value as text, or "" when the metric is not exposed. From a line
  // "nta_jobs_sync_error_count 2" it returns "2".
  std::string Metric(const std::string& name) {
    std::string text = registry_.Expose();
    std::string full = "nta_jobs_" + name + " ";
    // The leading newline ties the match to the start of a line, which passes over the HELP and
    // TYPE lines; the trailing space in `full` rules out longer names that begin the same way.
    auto at = text.find("\n" + full);
    if (at == std::string::npos) return "";
    at += 1 + full.size();
    return text.substr(at, text.find('\n', at) - at);
  }
  // Reads through the fixture's client; an empty string means that no checkpoint is stored.
  std::string Checkpoint(const std::string& type = "fact") {
    return *redis_->Get(Context::Background(), org_, region_, CheckpointKey(type));
  }
  // The lock belongs to no tenant, hence the default IDs in place of org_ and region_.
  std::string LockValue() { return *redis_->Get(Context::Background(), ID(), ID(), kLockName); }

  clients::elasticsearch::testing::Standin es_;
  ID org_{"org_Acme"};
  ID region_{types::NewUUID().String()};
  ConfigManager manager_;
  ::nta::metrics::Registry registry_;
  // Shared by all jobs of one test, so counters add up over several runs, whereas TotalDocs()
  // starts at zero with each job.
  std::shared_ptr<metrics::JobMetrics> metrics_ = std::make_shared<metrics::JobMetrics>();
  std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> archive_;
  std::shared_ptr<backends::elasticsearch::ESIngestionContext> es_backend_;
  std::shared_ptr<kv::RedisKV> redis_;
};

// The object's name keeps only second 1704164645, while the indexed document's id ends in .678Z.
// syncOne takes the time from the document because it falls in the same second, so the run
// overwrites that document; with the name's time a second one would appear.
TEST_F(SyncRun, NewlyTrackedFactReachesTheUploadsOwnDocument) {
  Upload("node1", "2024-01-02T03:04:05.678Z", R"({"custom":"v1","kernel":"Linux"})", true);
  FutureReport();
  auto before = Docs();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_FALSE(before[0]["_source"]["values"].contains("custom"));

  SetTracked({"custom"});
  ASSERT_TRUE(Job()->RunObjectStorageSyncJob(Context::Background(), org_, region_));

  auto after = Docs();
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["_id"], "node1_2024-01-02T03:04:05.678Z");
  EXPECT_EQ(after[0]["_source"]["values"]["custom"], "v1");
  EXPECT_EQ(Metric("sync_object_processed"), "1");
  EXPECT_EQ(Metric("sync_error_count"), "0");
  // totalDocs_ carries over from the fact pass to the report pass, so both passes record 1.
  EXPECT_EQ(Metric("sync_object_count"), "1");
  EXPECT_EQ(Checkpoint(), "");
  EXPECT_EQ(LockValue(), "");
}

// The two bad objects fail at different stages. The lister rejects x.json by its name; the broken
// one is queued, counted in TotalDocs() and fails in a worker. Neither ends the run.
TEST_F(SyncRun, NamesThatCannotBeReadCostOneErrorEach) {
  Upload("node1", "2024-01-02T03:04:05Z", R"({"a":1})", false);
  FutureReport();
  // Stored directly, beside the archive's own objects.
  auto* archive = dynamic_cast<backends::objectstorage::Archive*>(archive_.get());
  ASSERT_NE(archive, nullptr);
  // Has to name the bucket the archive uses for facts, or the run would never list the two objects
  // written below.
  auto bucket = *config::BuildBucketName(manager_.Snapshot().UniqueApplicationId, org_, region_, "fact",
                                         manager_.Snapshot().Backends.ObjectStorage);
  ASSERT_TRUE(clients::objectstorage::WriteCompressed(archive->Store(), Context::Background(), bucket, "x.json", "{}", false));
  // A valid name whose object is not JSON.
  ASSERT_TRUE(clients::objectstorage::WriteCompressed(archive->Store(), Context::Background(), bucket,
                                                      "100_fact_broken.json.gz", "not json", false));
  auto job = Job();
  ASSERT_TRUE(job->RunObjectStorageSyncJob(Context::Background(), org_, region_));
  EXPECT_EQ(Metric("sync_error_count"), "2");
  EXPECT_EQ(Metric("sync_object_processed"), "1");
  EXPECT_EQ(job->TotalDocs(), 2);  // x.json is never handed over
}

// With a checkpoint every 2 documents, three uploads give exactly one: the counter reaches 2, then
// stops at 3. Names start with the time, so they are listed in upload order.
TEST_F(SyncRun, CheckpointIsStoredThenDeletedAndARunResumesAfterIt) {
  for (int i = 0; i < 3; ++i) Upload("n" + std::to_string(i), "2024-01-02T03:04:0" + std::to_string(i) + "Z", "{}", false);
  FutureReport();
  Options opts;
  opts.checkpoint_every = 2;
  std::vector<std::pair<std::string, std::string>> seen;
  // Runs on the lister's thread right after the Set, so reading Redis here shows that the name was
  // stored before the callback. The job waits meanwhile, and `seen` needs no lock.
  opts.on_checkpoint = [&](const std::string& name) { seen.emplace_back(name, Checkpoint()); };
  ASSERT_TRUE(Job(opts)->RunObjectStorageSyncJob(Context::Background(), org_, region_));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, seen[0].second);
  EXPECT_EQ(Checkpoint(), "");
  EXPECT_EQ(Metric("sync_object_processed"), "3");

  // A run that stopped after that checkpoint resumes after it.
  ASSERT_TRUE(redis_->Set(Context::Background(), org_, region_, CheckpointKey("fact"), seen[0].first));
  auto job = Job();
  ASSERT_TRUE(job->RunObjectStorageSyncJob(Context::Background(), org_, region_));
  // The listing resumes from the checkpoint's name and the lister skips that name itself, which
  // leaves only n2.
  EXPECT_EQ(job->TotalDocs(), 1);
  // Three from the first run plus one from the resumed run, as both count into the same metrics.
  EXPECT_EQ(Metric("sync_object_processed"), "4");
}

TEST_F(SyncRun, LockIsKeptForARunLongerThanItsExpiry) {
  for (int i = 0; i < 6; ++i) Upload("n" + std::to_string(i), "2024-01-02T03:04:0" + std::to_string(i) + "Z", "{}", false);
  FutureReport();
  // Each document takes 600 ms against a 2 s lock: the run outlasts the lock, and an
  // extension every 250 ms still has 1.75 s of slack on a loaded machine.
  es_.DelayOn(".*/_doc/.*", std::chrono::milliseconds(600));
  redis::LockOptions short_lock;
  short_lock.expiry = std::chrono::milliseconds(2000);
  auto kv = std::make_shared<kv::RedisKV>(redis::Client::New({.address = Env("NTA_TEST_REDIS")}), short_lock);
  Options opts;
  // One worker makes the uploads strictly sequential: 6 times 600 ms is 3.6 s, well past the 2 s
  // expiry.
  opts.workers = 1;
  opts.extend_every = std::chrono::milliseconds(250);
  // Atomic because on_extend is called from the extender thread while the test's thread is inside
  // the run.
  std::atomic<int> ok{0}, lost{0};
  opts.on_extend = [&](bool extended) { (extended ? ok : lost)++; };
  auto started = std::chrono::steady_clock::now();
  auto st = Job(opts, kv)->RunObjectStorageSyncJob(Context::Background(), org_, region_);
  ASSERT_TRUE(st) << st.error().Text();
  // Guards the premise: a run shorter than the expiry would pass without any extension.
  EXPECT_GT(std::chrono::steady_clock::now() - started, short_lock.expiry);
  EXPECT_GE(ok.load(), 4);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(Metric("sync_object_processed"), "6");

  // Without the extensions the same run loses the lock and says so: its checkpoint after
  // 4 documents (2.4 s) comes after the lock expired.
  es_.DelayOn(".*/_doc/.*", std::chrono::milliseconds(600));
  // Zero means the extender thread is not started, which leaves the checkpoint as the only place
  // where the lock is extended.
  opts.extend_every = std::chrono::milliseconds(0);
  opts.checkpoint_every = 4;
  opts.on_extend = nullptr;
  // The first run closed its client, so this one needs its own.
  auto kv2 = std::make_shared<kv::RedisKV>(redis::Client::New({.address = Env("NTA_TEST_REDIS")}), short_lock);
  auto failed = Job(opts, kv2)->RunObjectStorageSyncJob(Context::Background(), org_, region_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "Failed to extend lock due to lock expiring during sync run - checkpoint freq should be increased.");
}

// One round is 300 ms of attempts and a 200 ms pause, so about five rounds fail before the release
// at 2.5 s. It passes only if every round gets a new deadline.
TEST_F(SyncRun, LockHeldElsewhereLongerThanOneRoundIsTakenOnceReleased) {
  Upload("node1", "2024-01-02T03:04:05Z", "{}", false);
  FutureReport();
  auto other = *kv::InitRedisKVStore(Env("NTA_TEST_REDIS"), "");
  auto held = other->LockContext(Context::Background(), kLockName);
  ASSERT_TRUE(held);
  // Declared after `other` and `held`, so it is joined before they are destroyed, even when an
  // assertion returns early.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    (void)other->UnlockContext(Context::Background(), **held);
  });
  Options opts;
  opts.lock_wait = std::chrono::milliseconds(300);
  opts.lock_retry = std::chrono::milliseconds(200);
  auto st = Job(opts)->RunObjectStorageSyncJob(Context::Background(), org_, region_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Metric("sync_object_processed"), "1");
}

TEST_F(SyncRun, LauncherStartsOnlyWithTheSettingAndBothBackends) {
  task::TaskGroup tasks;
  std::atomic<int> made{0};
  // Only counts its calls and returns an error, so no real job is built or run.
  JobFactory factory = [&](const ConfigManager&, std::shared_ptr<metrics::JobMetrics>,
                           time::Time) -> Result<std::shared_ptr<ObjectStorageSyncJob>> {
    ++made;
    return std::unexpected(Error("no job in this test"));
  };
  struct Case {
    bool sync, os, es, started;
  };
  // Each case switches off exactly one of the three settings; the launcher must then return false
  // and add no task.
  for (auto c : {Case{false, true, true, false}, Case{true, true, false, false}, Case{true, false, true, false}}) {
    {
      // The inner block ends the write before the launcher is called with the same manager.
      auto w = manager_.Write();
      w->Backends.ES.SyncOldValues = c.sync;
      w->Backends.ObjectStorage.Enabled = c.os;
      w->Backends.ES.Enabled = c.es;
    }
    EXPECT_EQ(cmd::jobs::LaunchObjectStorageSync(manager_, metrics_, tasks, factory), c.started);
    EXPECT_EQ(tasks.Size(), 0u);
  }
  {
    auto w = manager_.Write();
    w->Backends.ES.SyncOldValues = true;
    w->Backends.ObjectStorage.Enabled = true;
    w->Backends.ES.Enabled = true;
  }
  ASSERT_TRUE(cmd::jobs::LaunchObjectStorageSync(manager_, metrics_, tasks, factory));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Launching alone does not build a job. The factory is called only after the next write to the
  // configuration, even though that write changes nothing.
  EXPECT_EQ(made.load(), 0);
  { auto w = manager_.Write(); }
  // Polls for up to 2 s (100 times 20 ms), since the factory runs in a task of its own.
  for (int i = 0; i < 100 && made.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(made.load(), 1);
  // Needed before the scope ends: `tasks` is declared before `made`, so it would outlive the
  // counter that the factory captures by reference.
  tasks.Stop();
}

}  // namespace
}  // namespace nta::jobs::objectstorage_sync
