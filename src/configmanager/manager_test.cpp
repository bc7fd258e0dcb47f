/*
 * Exercises the configuration manager through its public calls: the start-up load, the merge of
 * the stored overlay, the region records with their lock, cache, quotas and notices, and the
 * watcher that reloads announced overlays. Most tests open a local file store in a temporary
 * directory, wrap it in one or more managers and compare what a manager reads with what the store
 * holds. Two managers over one store act as two instances, which is how a stale cache is brought
 * about. Quotas are checked both directly on CheckRegionQuotas and through TrackPaths. The watcher
 * test runs a Redis server of its own and skips itself where none can be started.
 */
#include "configmanager/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "error_utils/error_utils.h"
#include "kv/local.h"
#include "kv/noop.h"
#include "kv/redis.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace nta::configmanager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shared by the region tests; their records do not meet, because each test opens its store in a
// new directory.
const ID kRegion("4b3c8f7e-2a6d-4e1f-9c0b-5d7a8e9f1a2b");
const ID kOrg("org_acme");

// A private directory, removed with its contents on destruction. Declare it before the stores,
// managers and servers that use it: locals are destroyed in reverse order, so the directory then
// goes last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array. It
    // returns a pointer into the same buffer, which path_ copies before the array goes out of
    // scope.
    char tmpl[] = "/tmp/nta-manager-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses EXPECT because the ASSERT macros return without a value, which does not compile in a
// function that has a result.
std::shared_ptr<kv::LockingKVStore> LocalStore(const TempDir& dir) {
  auto store = kv::InitLocalKVStore(dir.path() + "/kv");
  EXPECT_TRUE(store) << store.error().Text();
  return *store;
}

// Wraps the store without a watcher, since no Redis client is given. The status must be good even
// when no overlay is stored: a missing overlay is no failure. Calling this twice with one store
// gives two managers with separate caches.
ConfigManager Manager(std::shared_ptr<kv::LockingKVStore> store) {
  auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), std::move(store), ManagerOptions{});
  EXPECT_TRUE(st) << st.error().Text();
  return m;
}

// Reads the facts list straight from the store, past the manager's cache, so a test can tell what
// was written from what is cached. The raw JSON is checked as well, because value_or turns an
// absent list into an empty one and would hide the difference.
std::vector<std::string> StoredList(const ConfigManager& m, const ID& org, const ID& region) {
  auto text = m.Store()->Get(Context::Background(), org, region, kRegionConfigKey);
  EXPECT_TRUE(text);
  auto cfg = config::ParseRegionConfig(*text);
  EXPECT_TRUE(cfg);
  auto raw = json::Parse(*text);
  EXPECT_TRUE((*raw)["filters"]["facts"]["fields"].is_array()) << *text;  // [] rather than null
  return cfg->Filters.Facts.Fields.value_or(std::vector<std::string>{});
}

TEST(LoadConfig, FileErrorsAndNoFile) {
  // Switches the store off, so the load below ends with the no-op store. The setting is
  // process-wide, hence the unsetenv at the end.
  setenv("NTA_KV_ENABLED", "false", 1);
  auto missing = LoadConfig("/nonexistent/dir/../config.yaml");
  ASSERT_FALSE(missing);
  // The path in the message is the normalized one: "dir/.." is gone. rfind with position 0
  // compares only the start of the text, as the system's own reason follows the colon.
  EXPECT_EQ(missing.error().Text().rfind("Failed to open config file: open /nonexistent/config.yaml:", 0), 0u)
      << missing.error().Text();

  // An empty path skips the file step and is no error, unlike a path that cannot be opened.
  auto none = LoadConfig("");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Snapshot().HTTP.Query.Port, "8080");
  EXPECT_EQ(none->Store()->Kind(), kv::KVKind::Noop);
  unsetenv("NTA_KV_ENABLED");
}

TEST(Overlay, SaveNeverStoresMasksAndLoadMergesAndWakes) {
  TempDir dir;
  auto store = LocalStore(dir);
  auto m = Manager(store);
  {
    auto w = m.Write();
    w->Admin.EncryptionKey = "bGl2ZQ==";
    w->Database.Password = "live-password";
  }
  // A client sends back the masked copy it was shown, with one change.
  Config shown = CopyWithoutSecrets(m.Snapshot());
  // From here on the copy holds masks in place of the two secrets and one real change. Saving must
  // keep the change and drop the masks.
  shown.Admin.Timezone = "Europe/Oslo";
  ASSERT_TRUE(m.SaveConfig(shown));
  auto stored = store->Get(Context::Background(), ID(), ID(), kStoredConfigKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("****"), std::string::npos) << *stored;
  EXPECT_NE(stored->find("Europe/Oslo"), std::string::npos);

  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = m.WaitFor(5s); });
  // Gives the waiter time to enter its wait, since a release made before that would be missed. The
  // five-second bound above keeps a failure from hanging the test.
  std::this_thread::sleep_for(50ms);
  // The merge happens under the write lock, and releasing that lock is what wakes the waiter.
  ASSERT_TRUE(m.Load());
  waiter.join();
  EXPECT_TRUE(woke);
  // Only the timezone comes from the overlay. The secrets were left out of it, so the merge finds
  // nothing to put over the live values.
  Config live = m.Snapshot();
  EXPECT_EQ(live.Admin.Timezone, "Europe/Oslo");
  EXPECT_EQ(live.Admin.EncryptionKey, "bGl2ZQ==");
  EXPECT_EQ(live.Database.Password, "live-password");

  // An overlay written with masks by someone else still leaves the live secrets alone.
  ASSERT_TRUE(store->Set(Context::Background(), ID(), ID(), kStoredConfigKey,
                         R"({"admin":{"encryption_key":"****"},"database":{"password":"*****"}})"));
  // The record was set directly, past SaveConfig, with masks of four and five asterisks. Loading
  // must therefore disregard masks by itself and cannot rely on the saving side having removed
  // them.
  ASSERT_TRUE(m.Load());
  EXPECT_EQ(m.Snapshot().Admin.EncryptionKey, "bGl2ZQ==");
  EXPECT_EQ(m.Snapshot().Database.Password, "live-password");
}

TEST(Overlay, WaitPastSeesAReleaseMadeBeforeTheWait) {
  TempDir dir;
  auto m = Manager(LocalStore(dir));
  // The count must be taken before the release. The empty write scope below changes nothing in the
  // record, yet its release alone moves the count on; a plain Wait started after it would sleep
  // until the next one.
  uint64_t seen = m.Generation();
  { auto w = m.Write(); }
  // The release came before the wait: it must still be seen, at once.
  uint64_t now = m.WaitPast(seen, 5s);
  EXPECT_NE(now, seen);
  // Nothing released since: the bound passes and the count stays.
  EXPECT_EQ(m.WaitPast(now, 20ms), now);
}

TEST(Overlay, NoOverlayAndCorruptOverlay) {
  log::Capture cap;
  // The capture has to exist before the manager, because the message is logged while the
  // constructor function performs its first merge.
  auto m = Manager(std::make_shared<kv::NoopKVStore>());
  EXPECT_TRUE(cap.Contains("No config found in KV - proceeding"));

  TempDir dir;
  auto store = LocalStore(dir);
  ASSERT_TRUE(store->Set(Context::Background(), ID(), ID(), kStoredConfigKey, "{not json"));
  // Calls WithStore directly, as the Manager helper expects a good status. Unreadable overlay text
  // is a failure, while a missing overlay, as above, is only logged.
  auto [bad, st] = ConfigManager::WithStore(config::BlankConfig(), store, ManagerOptions{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("Failed to load config from KV: ", 0), 0u) << st.error().Text();
}

TEST(Regions, FactFiltersFromStoredRegion) {
  TempDir dir;
  auto store = LocalStore(dir);
  ASSERT_TRUE(store->Set(Context::Background(), kOrg, kRegion, kRegionConfigKey,
                         R"({"filters":{"facts":{"fields":["os.name","kernel"]}},"required_filters":{"facts":{"fields":["kernel"]}}})"));
  auto m = Manager(store);
  auto cfg = m.LoadRegionConfig(Context::Background(), kOrg, kRegion);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // "kernel" is in both the optional and the required list but comes out once, and ahead of
  // "os.name" although the optional list stores it second.
  EXPECT_EQ((*cfg)->FactFilters().Raw(), (std::vector<std::string>{"kernel", "os.name"}));
  EXPECT_TRUE((*cfg)->Jobs.Enabled.value());  // CleanBools on read
}

// Regions without a stored record read the one blank record; a record stored later (here
// or by another instance) is read instead, and the frontend scopes get their own copy.
TEST(Regions, RegionsWithoutAStoredRecordShareTheBlankOne) {
  TempDir dir;
  auto store = LocalStore(dir);
  auto m = Manager(store);
  const ID other("5c4d9f8e-3b7e-4f2a-8d1c-6e8b9f0a2b3c");
  auto a = m.LoadRegionConfig(Context::Background(), kOrg, kRegion);
  auto b = m.LoadRegionConfig(Context::Background(), kOrg, other);
  ASSERT_TRUE(a && b);
  // Compares the pointers, since equal contents would not show that both regions read one and the
  // same record.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->ToJSONText(), config::BlankRegionConfig().ToJSONText());

  // One region is now written through the manager and the other directly in the store, as another
  // instance would do it. Had the earlier reads cached the blank record for these regions, the
  // second change would not be seen below.
  ASSERT_TRUE(m.TrackPaths(Context::Background(), {"kernel"}, "facts", kOrg, kRegion));
  ASSERT_TRUE(store->Set(Context::Background(), kOrg, other, kRegionConfigKey,
                         R"({"filters":{"facts":{"fields":["os.name"]}}})"));
  auto tracked = m.LoadRegionConfig(Context::Background(), kOrg, kRegion);
  auto stored = m.LoadRegionConfig(Context::Background(), kOrg, other);
  ASSERT_TRUE(tracked && stored);
  EXPECT_EQ((*tracked)->Filters.Facts.Fields.value_or(std::vector<std::string>{}), std::vector<std::string>{"kernel"});
  EXPECT_EQ((*stored)->Filters.Facts.Fields.value_or(std::vector<std::string>{}), std::vector<std::string>{"os.name"});
  // The blank record obtained before the write must be unchanged. It is shared by every region
  // without a record, so a write into it would show up in all of them.
  EXPECT_FALSE((*a)->Filters.Facts.Fields.has_value());

  {
    // The braces release the write lock before the loads that follow, so none of them runs while
    // this thread holds it.
    auto cfg = m.Write();
    cfg->Frontends.Kube.Enabled = true;
    cfg->Frontends.Kube.Namespace = "ns";
  }
  // The empty organization and region form a frontend scope: it receives a copy filled with the
  // live frontend settings. An ordinary region without a record still gets the shared blank one,
  // whose namespace must stay empty.
  auto scoped = m.LoadRegionConfig(Context::Background(), ID(), ID());
  auto plain = m.LoadRegionConfig(Context::Background(), kOrg, ID("6d5e0a9f-4c8f-4a3b-9e2d-7f9c0a1b3c4d"));
  ASSERT_TRUE(scoped && plain);
  EXPECT_EQ((*scoped)->Frontends.Kube.Namespace, "ns");
  EXPECT_EQ(plain->get(), a->get());
  EXPECT_EQ((*a)->Frontends.Kube.Namespace, "");
}

TEST(Regions, CorruptStoredRegionFailsEveryRead) {
  TempDir dir;
  auto store = LocalStore(dir);
  ASSERT_TRUE(store->Set(Context::Background(), kOrg, kRegion, kRegionConfigKey, "{\"filters\":"));
  auto m = Manager(store);
  // Two rounds show that the failure is neither cached nor reported just once. Each round has its
  // own capture, so the second cannot pass on the message of the first.
  for (int i = 0; i < 2; ++i) {
    log::Capture cap;
    EXPECT_FALSE(m.LoadRegionConfig(Context::Background(), kOrg, kRegion));
    EXPECT_TRUE(cap.Contains("SEVERE - Region config is corrupt. This region will NOT operate properly until this is resolved."));
  }
  // A write first reads the stored record under the region lock, so it meets the same corrupt text
  // and must fail instead of replacing it with a fresh record.
  EXPECT_FALSE(m.TrackPaths(Context::Background(), {"x"}, "facts", kOrg, kRegion));
  // The failed update released the region lock.
  ASSERT_TRUE(store->Set(Context::Background(), kOrg, kRegion, kRegionConfigKey, "{}"));
  EXPECT_TRUE(m.TrackPaths(Context::Background(), {"x"}, "facts", kOrg, kRegion));
}

TEST(Quotas, ARegionMayNotGrowPastAQuota) {
  config::QuotasConfig q{.UserAlertsPerRegion = 2, .TrackedPathsPerAttribute = 3, .UsersPerRequest = 0};
  auto alerts = [](size_t n) {
    RegionConfig c = config::BlankRegionConfig();
    // Only the number of entries matters to the quota, so n equal copies will do.
    c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>(n, {"a", "@every 1s"});
    return c;
  };
  auto reports = [](size_t n) {
    RegionConfig c = config::BlankRegionConfig();
    c.Filters.Reports.Fields = std::vector<std::string>(n, "p");
    return c;
  };
  // A case is refused only when the new count is above the quota and also above the stored count.
  // With a quota of 2, going from 5 to 4 passes and 5 to 5 passes, but 5 to 6 is refused, as is 1
  // to 3. The message gives the new count, not the excess.
  struct Case {
    std::string name;
    RegionConfig stored, next;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"at the quota", alerts(0), alerts(2), ""},
      {"past it", alerts(1), alerts(3), "3 user alerts exceeds the quota quotas.user_alerts_per_region (2)"},
      {"already past, shrinking", alerts(5), alerts(4), ""},
      {"already past, as it was", alerts(5), alerts(5), ""},
      {"already past, growing", alerts(5), alerts(6), "6 user alerts exceeds the quota quotas.user_alerts_per_region (2)"},
      {"paths past it", reports(0), reports(4),
       "4 tracked paths of reports exceeds the quota quotas.tracked_paths_per_attribute (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckRegionQuotas(q, c.stored, c.next);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    auto http = error_utils::IsHttpError(st.error());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->Code(), 406);
    EXPECT_EQ(http->Detail(), c.refusal);
  }
  // Zero: no quota.
  EXPECT_TRUE(CheckRegionQuotas({}, alerts(0), alerts(1000)));
}

// Every stored list and filter that a run or a document filter copies has a quota, as do
// the alerts of the whole organization; each refusal names its setting.
TEST(Quotas, ListsFiltersAndTheOrganizationsAlerts) {
  // The stored form of an empty host filter is some 370 bytes: three entries fit in 4,000.
  config::QuotasConfig q{.UserAlertsPerOrganization = 5, .HostFilterEntries = 3, .HostFilterBytes = 4000,
                         .FieldsPerFilter = 2};
  // Builds each case from a blank record plus one change, so a refusal can only come from the
  // setting under test.
  auto with = [](const std::function<void(RegionConfig&)>& change) {
    RegionConfig c = config::BlankRegionConfig();
    change(c);
    return c;
  };
  // Each member counts as one entry and the root as another, so n members make n + 1 entries: two
  // members reach the quota of 3, and three give the 4 named in the refusal. The pattern's length
  // matters only to the byte quota.
  auto certnames = [&](size_t n, size_t length = 4) {
    return with([=](RegionConfig& c) {
      std::vector<config::HostFilter> members(n);
      for (auto& m : members) m.Certname.EqualTo = std::string(length, 'h');
      c.Jobs.LostNodes.Filter.Or = members;
    });
  };
  auto alerts = [&](size_t n) {
    return with([=](RegionConfig& c) {
      c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>(n, {"a", "@every 1s"});
    });
  };
  const RegionConfig blank = config::BlankRegionConfig();
  // The field elsewhere is the number of alerts in the organization's other regions, to which the
  // new record's own are added: 2 + 3 = 5 is at the quota, 3 + 3 = 6 is past it. An organization
  // going from 3 + 10 to 2 + 10 is still past 5 but does not grow, so it passes.
  struct Case {
    std::string name;
    RegionConfig stored, next;
    int64_t elsewhere;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"host filter at the quota", blank, certnames(2), 0, ""},
      {"host filter past it", blank, certnames(3), 0,
       "4 entries of jobs.lost_nodes.host_filter exceeds the quota quotas.host_filter_entries (3)"},
      {"host filter bytes", blank, certnames(1, 4000), 0, ""},  // named below: its size is the encoder's
      {"change alert paths", blank, with([](RegionConfig& c) { c.Filters.ChangeAlerts.Fields = {{"a", "b", "c"}}; }),
       0, "3 paths of filters.change_alerts.fields exceeds the quota quotas.fields_per_filter (2)"},
      {"required facts", blank, with([](RegionConfig& c) { c.RequiredFilters.Facts.Fields = {{"a", "b", "c"}}; }), 0,
       "3 paths of required_filters.facts.fields exceeds the quota quotas.fields_per_filter (2)"},
      {"required packages at the quota", blank,
       with([](RegionConfig& c) { c.RequiredFilters.Packages.Fields = {{"a", "b"}}; }), 0, ""},
      {"the organization's alerts at the quota", alerts(1), alerts(2), 3, ""},
      {"the organization's alerts past it", alerts(1), alerts(3), 3,
       "6 user alerts in the organization exceeds the quota quotas.user_alerts_per_organization (5)"},
      {"an organization past it may shrink", alerts(3), alerts(2), 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckRegionQuotas(q, c.stored, c.next, c.elsewhere);
    // This must come before the test for an empty refusal, which would take the case as allowed.
    // The text is matched from the word "bytes" on, leaving out the size in front of it.
    if (c.name == "host filter bytes") {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find("bytes of jobs.lost_nodes.host_filter exceeds the quota "
                                       "quotas.host_filter_bytes (4000)"),
                std::string::npos)
          << st.error().Text();
      continue;
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    auto http = error_utils::IsHttpError(st.error());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->Code(), 406);
    EXPECT_EQ(http->Detail(), c.refusal);
  }
  // A filter without conditions still counts its root.
  EXPECT_EQ(HostFilterEntries(config::BlankRegionConfig().Jobs.LostNodes.Filter), 1);
}

// At the defaults, the largest configuration each quota says it serves is stored, and one
// more is refused: 50 alerts in a region and 200 in the organization, 1,000 paths in a
// filter, a host filter of 100 entries whose patterns are some 270 bytes each.
TEST(Quotas, TheDefaultsServeTheLargestConfigurationTheyNameAndRefuseOneMore) {
  const config::QuotasConfig q = config::BlankConfig().Quotas;
  // Pins the defaults the table below is built on. If one is changed, the test stops here instead
  // of failing in cases whose numbers no longer fit.
  ASSERT_EQ((std::vector<int64_t>{q.UserAlertsPerRegion, q.UserAlertsPerOrganization, q.FieldsPerFilter,
                                  q.HostFilterEntries, q.HostFilterBytes, q.TrackedPathsPerAttribute}),
            (std::vector<int64_t>{50, 200, 1000, 100, 65536, 5000}));
  auto with = [](const std::function<void(RegionConfig&)>& change) {
    RegionConfig c = config::BlankRegionConfig();
    change(c);
    return c;
  };
  // The filter's root and n members, each a certname pattern of `length` bytes.
  auto hosts = [&](size_t n, size_t length) {
    // 99 members make 100 entries with the root, at some 370 bytes of structure each, or about
    // 37,000 bytes. Patterns of 270 bytes add 26,730, which stays below 65,536; patterns of 300
    // bytes add 29,700, which goes past it. A change to the stored form of a host filter shifts
    // this boundary.
    return with([=](RegionConfig& c) {
      std::vector<config::HostFilter> members(n);
      for (auto& m : members) m.Certname.EqualTo = std::string(length, 'h');
      c.Jobs.LostNodes.Filter.Or = members;
    });
  };
  auto alerts = [&](size_t n) {
    return with([=](RegionConfig& c) {
      c.Jobs.UserAlerts = std::vector<config::CustomAlertConfig>(n, {"a", "@every 1s"});
    });
  };
  // The same list goes into two filters, so both must accept 1,000 paths. At 1,001 both are too
  // long, and the refusal names filters.change_alerts, the one that is checked first.
  auto paths = [&](size_t n) {
    return with([=](RegionConfig& c) {
      std::vector<std::string> p;
      for (size_t i = 0; i < n; ++i) p.push_back("facts.path" + std::to_string(i));
      c.Filters.ChangeAlerts.Fields = p;
      c.RequiredFilters.Facts.Fields = p;
    });
  };
  auto tracked = [&](size_t n) {
    return with([=](RegionConfig& c) {
      std::vector<std::string> p;
      for (size_t i = 0; i < n; ++i) p.push_back("p" + std::to_string(i));
      c.Filters.Facts.Fields = p;
    });
  };
  const RegionConfig blank = config::BlankRegionConfig();
  // The region quota is passed before the organization's comes into play: 50 alerts here with 150
  // elsewhere make exactly 200, and with 151 elsewhere the 201 is refused although the region
  // itself is within its 50.
  struct Case {
    std::string name;
    RegionConfig next;
    int64_t elsewhere;
    std::string refusal;  // empty: stored
  } cases[] = {
      {"50 alerts in a region", alerts(50), 0, ""},
      {"51", alerts(51), 0, "51 user alerts exceeds the quota quotas.user_alerts_per_region (50)"},
      {"200 in the organization", alerts(50), 150, ""},
      {"201", alerts(50), 151,
       "201 user alerts in the organization exceeds the quota quotas.user_alerts_per_organization (200)"},
      {"1,000 paths in a filter", paths(1000), 0, ""},
      {"1,001", paths(1001), 0, "1001 paths of filters.change_alerts.fields exceeds the quota quotas.fields_per_filter (1000)"},
      {"5,000 tracked facts", tracked(5000), 0, ""},
      {"5,001", tracked(5001), 0, "5001 tracked paths of facts exceeds the quota quotas.tracked_paths_per_attribute (5000)"},
      {"100 entries of 270-byte patterns", hosts(99, 270), 0, ""},
      {"101 entries", hosts(100, 4), 0,
       "101 entries of jobs.lost_nodes.host_filter exceeds the quota quotas.host_filter_entries (100)"},
      {"100 entries of 300-byte patterns", hosts(99, 300), 0, "bytes of jobs.lost_nodes.host_filter exceeds the quota "
                                                               "quotas.host_filter_bytes (65536)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored side is blank, so no case is let through for having been past its quota before.
    auto st = CheckRegionQuotas(q, blank, c.next, c.elsewhere);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    auto http = error_utils::IsHttpError(st.error());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->Code(), 406);
    // Searches within the message instead of comparing it whole, because the byte refusal begins
    // with a size that the table leaves out.
    EXPECT_NE(http->Detail().find(c.refusal), std::string::npos) << http->Detail();
  }
}

TEST(Quotas, TrackingPastTheQuotaStoresNothingAndARegionPastItMayShrink) {
  TempDir dir;
  auto store = LocalStore(dir);
  auto m = Manager(store);
  // Stores four paths before the quota is lowered to three, which leaves the region past its quota
  // from the outset.
  ASSERT_TRUE(m.TrackPaths(Context::Background(), {"a", "b", "c", "d"}, "facts", kOrg, kRegion));
  // The temporary write lock lasts until the end of this statement, so it is released before
  // TrackPaths runs.
  m.Write()->Quotas.TrackedPathsPerAttribute = 3;
  auto before = store->Get(Context::Background(), kOrg, kRegion, kRegionConfigKey);
  ASSERT_TRUE(before);
  // One more path would make five, above both the quota of 3 and the four stored.
  auto st = m.TrackPaths(Context::Background(), {"e"}, "facts", kOrg, kRegion);
  ASSERT_FALSE(st);
  auto http = error_utils::IsHttpError(st.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Code(), 406);
  EXPECT_EQ(http->Detail(), "5 tracked paths of facts exceeds the quota quotas.tracked_paths_per_attribute (3)");
  EXPECT_EQ(store->Get(Context::Background(), kOrg, kRegion, kRegionConfigKey), before) << "nothing stored";
  // Paths it holds already are no growth; removing is allowed; the lock was released each time.
  EXPECT_TRUE(m.TrackPaths(Context::Background(), {"a"}, "facts", kOrg, kRegion));
  // Removing "d" leaves three paths, exactly the quota. The region has now lost its allowance for
  // four, so adding "x" to the facts is refused below.
  EXPECT_TRUE(m.UntrackPaths(Context::Background(), {"d"}, "facts", kOrg, kRegion));
  EXPECT_EQ(StoredList(m, kOrg, kRegion), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(m.TrackPaths(Context::Background(), {"x"}, "facts", kOrg, kRegion));
  EXPECT_TRUE(m.TrackPaths(Context::Background(), {"x"}, "reports", kOrg, kRegion)) << "a quota per attribute";
}

TEST(Regions, TrackUntrackAndUnknownKind) {
  TempDir dir;
  auto m = Manager(LocalStore(dir));
  auto blank = m.LoadRegionConfig(Context::Background(), kOrg, kRegion);
  ASSERT_TRUE(blank);
  // Both threads add the same paths at once. The region lock puts their read and write in
  // sequence, so the later one finds the paths already there and the list must hold each once, in
  // the order given.
  std::thread a([&] { EXPECT_TRUE(m.TrackPaths(Context::Background(), {"a.b", "c"}, "facts", kOrg, kRegion)); });
  std::thread b([&] { EXPECT_TRUE(m.TrackPaths(Context::Background(), {"a.b", "c"}, "facts", kOrg, kRegion)); });
  a.join();
  b.join();
  EXPECT_EQ(StoredList(m, kOrg, kRegion), (std::vector<std::string>{"a.b", "c"}));
  // A reader that held the record from before the writes keeps its old lists.
  EXPECT_FALSE((*blank)->Filters.Facts.Fields.has_value());

  // Untracking a path that is not in the list is no error. StoredList then also verifies that the
  // emptied list is stored as an array.
  ASSERT_TRUE(m.UntrackPaths(Context::Background(), {"a.b", "c", "not-there"}, "facts", kOrg, kRegion));
  EXPECT_EQ(StoredList(m, kOrg, kRegion), std::vector<std::string>{});

  // "change_alerts" is the name of a real filter but not a kind whose paths can be tracked; it is
  // refused just like an empty kind.
  for (std::string kind : {"change_alerts", ""}) {
    auto st = m.TrackPaths(Context::Background(), {"x"}, kind, kOrg, kRegion);
    ASSERT_FALSE(st);
    auto http = error_utils::IsHttpError(st.error());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->Code(), 404);
    ASSERT_TRUE(st.error().Cause());
    EXPECT_NE(st.error().Text().find("Attribute type not understood, or not filterable"), std::string::npos)
        << st.error().Text();
  }
  // The refused update released the lock: the next one does not wait.
  auto started = std::chrono::steady_clock::now();
  // The timeout bounds the wait should the lock still be held, and the time check makes sure that
  // no such wait took place.
  ASSERT_TRUE(m.TrackPaths(Context::Background().WithTimeout(2s), {"p"}, "packages", kOrg, kRegion));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(Regions, EmptyOrganizationAndRegionUseTheBareKey) {
  TempDir dir;
  auto store = LocalStore(dir);
  auto m = Manager(store);
  // An empty region leaves the lock name ending in its dash.
  EXPECT_EQ(RegionLockName(ID()), "nta-region-lock-");
  ASSERT_TRUE(m.TrackPaths(Context::Background(), {"kernel"}, "reports", ID(), ID()));
  // The key is written out here instead of using the constant, so that a change of the constant,
  // after which existing records would no longer be found, fails this test.
  auto bare = store->Get(Context::Background(), ID(), ID(), "nta-region-config");
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->find("kernel"), std::string::npos);
}

// Two instances share one store; each caches what it wrote. A write must start from the
// stored record, or the second instance would undo the first one's change.
TEST(Regions, WritesStartFromTheStoreNotAStaleCache) {
  TempDir dir;
  auto store = LocalStore(dir);
  auto one = Manager(store);
  auto two = Manager(store);
  ASSERT_TRUE(one.TrackPaths(Context::Background(), {"first"}, "facts", kOrg, kRegion));
  ASSERT_TRUE(two.TrackPaths(Context::Background(), {"second"}, "facts", kOrg, kRegion));
  // The first manager still caches the list with only "first". Starting from that cache it would
  // store "first" and "third" and lose "second", which the other manager wrote in between.
  ASSERT_TRUE(one.TrackPaths(Context::Background(), {"third"}, "facts", kOrg, kRegion));
  EXPECT_EQ(StoredList(one, kOrg, kRegion), (std::vector<std::string>{"first", "second", "third"}));
}

// Two instances share one store. A track or untrack that finds the store as it wants it
// writes nothing, yet the instance then reads what the store holds (its cache held the
// record of its own earlier write), and hears of it as of a write.
TEST(Regions, AWriteThatChangesNothingStillLeavesTheCacheAsTheStore) {
  TempDir dir;
  auto store = LocalStore(dir);
  auto a = Manager(store);
  auto b = Manager(store);
  // What a manager itself reads, cache included, as against StoredList, which goes to the store.
  auto facts = [](const ConfigManager& m) {
    auto cfg = m.LoadRegionConfig(Context::Background(), kOrg, kRegion);
    EXPECT_TRUE(cfg);
    return (*cfg)->Filters.Facts.Fields.value_or(std::vector<std::string>{});
  };
  // The steps depend on their order: each starts from the store and the caches that the one before
  // it left. A manager hears only of its own calls, so b keeps its cached record when a writes and
  // catches up at its own next call.
  struct Step {
    const char* what;
    const ConfigManager* by;
    bool track;
    std::string path;
    std::vector<std::string> after;     // what the store and a hold afterwards
    std::vector<std::string> b_reads;   // what b reads afterwards
    bool b_hears;                       // whether b announces a change
  } steps[] = {
      {"b caches its own write", &b, true, "os", {"os"}, {"os"}, true},
      // Until b writes the region again, it keeps reading what it cached.
      {"a tracks seq", &a, true, "seq", {"os", "seq"}, {"os"}, false},
      {"b tracks seq, already stored", &b, true, "seq", {"os", "seq"}, {"os", "seq"}, true},
      {"b again: its cache is the store's record, nothing to hear", &b, true, "seq", {"os", "seq"}, {"os", "seq"},
       false},
      {"a untracks os", &a, false, "os", {"seq"}, {"os", "seq"}, false},
      {"b untracks os, already gone", &b, false, "os", {"seq"}, {"seq"}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    std::optional<ConfigUpdate> heard;
    // The waiter is always on b, whichever manager writes, and starts before the call because an
    // earlier notice would be missed. The 300 ms bound ends the steps in which no notice is due.
    std::thread waiter([&] { heard = b.WaitRegionFor(300ms); });
    std::this_thread::sleep_for(50ms);
    const uint64_t generation = b.Generation();
    auto st = s.track ? s.by->TrackPaths(Context::Background(), {s.path}, "facts", kOrg, kRegion)
                      : s.by->UntrackPaths(Context::Background(), {s.path}, "facts", kOrg, kRegion);
    ASSERT_TRUE(st) << st.error().Text();
    // The join must come before heard is read, since the waiter's thread assigns it.
    waiter.join();
    EXPECT_EQ(StoredList(a, kOrg, kRegion), s.after);
    EXPECT_EQ(facts(a), s.after);
    EXPECT_EQ(facts(b), s.b_reads);
    EXPECT_EQ(heard.has_value(), s.b_hears);
    EXPECT_EQ(b.Generation() != generation, s.b_hears) << "the change's waiters (re-indexing) woken";
  }
  // A manager that never cached the region reads the store: a call that changes nothing
  // caches the record and announces nothing.
  auto c = Manager(store);
  const uint64_t generation = c.Generation();
  ASSERT_TRUE(c.TrackPaths(Context::Background(), {"seq"}, "facts", kOrg, kRegion));
  EXPECT_EQ(facts(c), (std::vector<std::string>{"seq"}));
  // Filling a cache entry that did not exist must leave the release count alone, so nobody waiting
  // for changes is woken.
  EXPECT_EQ(c.Generation(), generation);
  // A track refused by the quota stores nothing and leaves the cache as the store too.
  ASSERT_TRUE(a.TrackPaths(Context::Background(), {"x1"}, "facts", kOrg, kRegion));
  // The store now holds "seq" and "x1" while b still caches only "seq". Counted from the store,
  // "x2" would be the third path and is refused; counted from the stale cache it would have been
  // the second and passed.
  b.Write()->Quotas.TrackedPathsPerAttribute = 2;
  EXPECT_FALSE(b.TrackPaths(Context::Background(), {"x2"}, "facts", kOrg, kRegion));
  EXPECT_EQ(facts(b), (std::vector<std::string>{"seq", "x1"}));
}

TEST(Regions, UpdateReachesEveryWaitingReceiverOnceAndNeverBlocksTheWriter) {
  TempDir dir;
  auto m = Manager(LocalStore(dir));
  // No receiver: the write does not wait for one.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.TrackPaths(Context::Background(), {"x"}, "facts", kOrg, kRegion));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  std::atomic<int> got{0};
  std::vector<std::thread> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      auto u = m.WaitRegionFor(5s);
      // Counts a receiver only when the notice names this organization and region; a timeout gives
      // no value and is not counted.
      if (u && *u == ConfigUpdate{kOrg, kRegion}) ++got;
    });
  }
  // Lets all three receivers enter their wait, as a notice sent earlier would not reach them.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(m.TrackPaths(Context::Background(), {"y"}, "facts", kOrg, kRegion));
  for (auto& t : receivers) t.join();
  EXPECT_EQ(got, 3);
  // A receiver arriving after the write missed it.
  EXPECT_FALSE(m.WaitRegionFor(100ms));
}

TEST(Regions, ManyReadersOneWriterNoDeadlockNoLostUpdate) {
  TempDir dir;
  auto m = Manager(LocalStore(dir));
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  // Readers take the region record and the read lock one after the other, never nested, while
  // writes replace the record under them.
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto cfg = m.LoadRegionConfig(Context::Background(), kOrg, kRegion);
        ASSERT_TRUE(cfg);
        { auto r = m.Read(); (void)r->Admin.LogLevel; }
        ++reads;
      }
    });
  }
  // Every write adds one distinct path to the list it read, so a final count of 60 proves that no
  // write overwrote another's result.
  const int kWrites = 60;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i)
      ASSERT_TRUE(m.TrackPaths(Context::Background(), {"p" + std::to_string(i)}, "facts", kOrg, kRegion));
  });
  // The writer is joined before the flag is set, which keeps the readers going through all of its
  // writes.
  writer.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(StoredList(m, kOrg, kRegion).size(), static_cast<size_t>(kWrites));
  auto cached = m.LoadRegionConfig(Context::Background(), kOrg, kRegion);
  EXPECT_EQ((*cached)->Filters.Facts.Fields->size(), static_cast<size_t>(kWrites));
  // Without at least one read the test would have shown nothing about readers and writer together.
  EXPECT_GT(reads.load(), 0);
}

// --- the overlay watcher against a real Redis server -----------------------------------

// The manager's store as the combined store presents itself, over Redis alone.
class RedisAsCombo final : public kv::LockingKVStore {
 public:
  explicit RedisAsCombo(std::shared_ptr<kv::RedisKV> r) : r_(std::move(r)) {}
  Result<int64_t> Del(const Context& c, const ID& o, const ID& g, std::string_view k) override { return r_->Del(c, o, g, k); }
  Result<std::string> Get(const Context& c, const ID& o, const ID& g, std::string_view k) override { return r_->Get(c, o, g, k); }
  // The manager runs its watcher only over the combined store, so this answer is what allows one
  // here.
  kv::KVKind Kind() const override { return kv::KVKind::Combo; }
  Status Publish(const Context& c, const ID& o, const ID& g, std::string_view k, std::string_view v) override {
    return r_->Publish(c, o, g, k, v);
  }
  Status Set(const Context& c, const ID& o, const ID& g, std::string_view k, std::string_view v) override {
    return r_->Set(c, o, g, k, v);
  }
  Result<std::shared_ptr<kv::FailLocker>> LockContext(const Context& c, std::string_view n) override {
    return r_->FailLockerContext(c, n);
  }
  // Public because the watcher test takes the store's own Redis client from it.
  std::shared_ptr<kv::RedisKV> r_;
};

// Polls every 20 ms. The last call after the loop counts a condition that came true during the
// final sleep. The predicate runs many times and may have side effects: the watcher test announces
// an overlay in it.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Gives ports from 20000 to 39999: process 45123, for example, gets 20000 + 5123 = 25123.
int FreePort() {
  // Ports from a range the shared test services do not use, spread by process id.
  return 20000 + static_cast<int>(getpid() % 20000);
}

// A Redis server for one test, run as a daemon with its files in the given directory, which must
// outlive it. It can be started again after Stop, at the same address; persistence is turned off,
// so it comes back without its data.
class OwnRedis {
 public:
  explicit OwnRedis(int port, std::string dir) : port_(port), dir_(std::move(dir)) {}
  bool Start() {
    std::string cmd = "redis-server --port " + std::to_string(port_) +
                      " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes --dir " + dir_ + " --pidfile " +
                      dir_ + "/redis.pid --logfile " + dir_ + "/redis.log >/dev/null 2>&1";
    // A zero exit only tells that the daemon was launched, not that it accepts connections yet.
    // Hence the echo calls that follow, each limited to 200 ms, for up to five seconds.
    if (std::system(cmd.c_str()) != 0) return false;
    auto client = redis::Client::New({.address = Address()});
    return WaitUntil([&] { return client->Echo(Context::Background().WithTimeout(200ms), "x").has_value(); }, 5s);
  }
  void Stop() {
    std::ifstream in(dir_ + "/redis.pid");
    int pid = 0;
    // With no readable process ID nothing is done, so the destructor may call this after a failed
    // start. The check for a positive number matters because kill treats zero and negative values
    // as process groups or as every process it may signal.
    if (in >> pid && pid > 0) {
      kill(pid, SIGTERM);
      // The daemon is not our child: wait until it no longer answers.
      auto client = redis::Client::New({.address = Address()});
      WaitUntil([&] { return !client->Echo(Context::Background().WithTimeout(200ms), "x").has_value(); }, 5s);
    }
  }
  ~OwnRedis() { Stop(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string dir_;
};

TEST(Watcher, ReloadsOnAnnouncementAndResubscribesAfterRedisRestart) {
  if (std::system("command -v redis-server >/dev/null 2>&1") != 0) GTEST_SKIP() << "redis-server is not installed";
  TempDir dir;
  OwnRedis server(FreePort(), dir.path());
  if (!server.Start()) GTEST_SKIP() << "could not start a private redis-server";

  auto redis_kv = kv::InitRedisKVStore(server.Address(), "");
  ASSERT_TRUE(redis_kv) << redis_kv.error().Text();
  auto store = std::make_shared<RedisAsCombo>(*redis_kv);
  ManagerOptions options;
  // Far shorter than the default back-off, whose upper bound of 30 seconds could exceed the ten
  // seconds the test allows for resubscribing.
  options.resubscribe_min = 50ms;
  options.resubscribe_max = 400ms;
  auto [m, st] = ConfigManager::WithStore(config::BlankConfig(), ManagerStore{store, store->r_->Rdb()}, options);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(WaitUntil([&] { return m.WatcherRunning(); }, 2s));
  // A second start while it runs does nothing.
  m.StartWatcher();

  // A separate client that plays the part of another instance announcing an overlay.
  auto outside = redis::Client::New({.address = server.Address()});
  // Errors are retried by the callers: the first command after a restart may meet a
  // connection of the old server.
  auto announce = [&](const std::string& tz) {
    std::string overlay = R"({"admin":{"timezone":")" + tz + R"("}})";
    // Stores the overlay before announcing it, so whoever reacts to the announcement already finds
    // it in the store. If storing fails nothing is announced, and the caller's next round tries
    // again.
    if (outside->Set(Context::Background(), "nta-stored-config", overlay))
      (void)outside->Publish(Context::Background(), "nta-stored-config", overlay);
  };
  // The subscription is confirmed shortly after the watcher starts.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Announces anew on each poll, because Redis does not keep published messages: one sent
        // before the subscription stands is lost.
        announce("Asia/Tokyo");
        return m.Snapshot().Admin.Timezone == "Asia/Tokyo";
      },
      3s));

  // The subscription is known to stand by now, so a single announcement outside the polling must
  // be enough.
  announce("America/Lima");
  EXPECT_TRUE(WaitUntil([&] { return m.Snapshot().Admin.Timezone == "America/Lima"; }, 1s));

  // Breaks the watcher's connection. Each phase announces a different timezone, so a value left
  // over from an earlier phase cannot satisfy the wait.
  server.Stop();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil(
      [&] {
        announce("Africa/Accra");
        return m.Snapshot().Admin.Timezone == "Africa/Accra";
      },
      10s))
      << "the watcher did not resubscribe";
  EXPECT_TRUE(m.WatcherRunning());
}

}  // namespace
}  // namespace nta::configmanager

namespace nta::configmanager {
namespace {

TEST(RegionSubscription, KeepsNoticesWrittenWhileNobodyWaits) {
  TempDir dir;
  auto m = Manager(LocalStore(dir));
  // The subscription must exist before the writes, as it keeps notices only from its creation on.
  auto sub = m.SubscribeRegions();
  ID org("org_A");
  ID r1("6f1c2a3b-4d5e-4f60-8a1b-2c3d4e5f6a7b"), r2("7f1c2a3b-4d5e-4f60-8a1b-2c3d4e5f6a7b");
  // The first region is written twice with the second in between. Its later notice finds it still
  // pending and adds nothing, which leaves two entries in the order r1, r2.
  for (const ID& r : {r1, r2, r1}) {
    // Takes the region lock, which the write below releases. Without that release the third round
    // would find the lock of r1 still held.
    auto w = m.LoadRegionConfigWrite(Context::Background(), org, r);
    ASSERT_TRUE(w);
    ASSERT_TRUE(m.WriteRegionConfig(Context::Background(), org, r, w->lock, std::move(w->config)));
  }
  // The deadline is already reached, so this cannot sleep; it gives true only because notices are
  // pending.
  EXPECT_TRUE(sub->WaitUntil(std::chrono::steady_clock::now(), std::stop_token()));
  EXPECT_EQ(sub->Drain(), (std::vector<ConfigUpdate>{{org, r1}, {org, r2}})) << "one entry per region";
  EXPECT_TRUE(sub->Drain().empty());
  std::stop_source stop;
  stop.request_stop();
  // The stop was requested beforehand, so the call returns at once despite the deadline an hour
  // away, and gives false because the drain left nothing pending.
  EXPECT_FALSE(sub->WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1), stop.get_token()));
}

}  // namespace
}  // namespace nta::configmanager
