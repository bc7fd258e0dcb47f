// The archive over the S3 store on the S3 test server (organization org_Acme).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "backends/objectstorage/objectstorage.h"
#include "clients/objectstorage/s3/s3.h"
#include "diff/diff.h"
#include "error_utils/error_utils.h"
#include "config/region.h"
#include "filter/filter.h"
#include "platform/log/log.h"
#include "utils/gzip.h"

namespace nta::backends::objectstorage {
namespace {

using types::ID;
using types::UUID;
namespace s3 = clients::objectstorage::s3;

// Builds a configuration even when NTA_TEST_S3 is unset, which NewContextRefusesUnknownTypes
// relies on because it runs without a server.
config::ObjectStorageBackendConfig S3Config() {
  config::ObjectStorageBackendConfig c;
  c.Type = "s3";
  c.Region = "us-east-1";
  c.AccessKeyID = "testing";
  c.SecretAccessKey = "testing";
  // getenv returns null for an unset variable, and a std::string must not be built from null,
  // hence the fallback.
  c.Endpoint = std::getenv("NTA_TEST_S3") ? std::getenv("NTA_TEST_S3") : "";
  c.S3ForcePathStyle = true;
  c.PrefixEnabled = false;
  c.Enabled = true;
  return c;
}

// One archive together with a direct view of its store, so a test can compare what the archive
// returns with the bytes it stored. The organization is the same in every test; the random
// application and region ids keep the tests' buckets apart.
struct Fixture {
  UUID app = types::NewUUID();  // a fresh application id per test: fresh buckets
  ID org{"org_Acme"};
  ID region{types::NewUUID().String()};
  std::shared_ptr<Archive> archive;
  // Borrowed from the store that `archive` owns, so it is valid only while that archive lives.
  s3::S3BackendContext* store = nullptr;

  // Passing another fixture's application id gives a second region of the same organization:
  // Meta() then names the same bucket in both, while Docs() differs because the region stays
  // random.
  explicit Fixture(ArchiveOptions opts = {}, std::optional<UUID> shared_app = std::nullopt) {
    if (shared_app) app = *shared_app;
    auto s = s3::S3BackendContext::New(S3Config());
    // Taken before the move below hands the store over and leaves `s` without it.
    store = s->get();
    store->wait_delay = std::chrono::milliseconds(200);
    archive = std::make_shared<Archive>(app, S3Config(), std::move(*s), opts);
  }
  std::string Meta() const { return *config::BuildOrgMetadataBucketName(app, org); }
  std::string Docs(const std::string& type = "fact") const {
    return *config::BuildBucketName(app, org, region, type, S3Config());
  }
  DataUploadRequest Req(const std::string& certname, int64_t unix, std::string body,
                        const std::string& type = "fact") const {
    return DataUploadRequest{certname, type, "5", time::Time::FromUnix(unix), std::move(body), org, region};
  }
  // Reads an object past the archive's rebuilding. A failure comes back as text, so a failed
  // comparison prints its cause instead of dereferencing an empty result.
  std::string Raw(const std::string& bucket, const std::string& name) {
    auto r = store->GetArchive(Context::Background(), bucket, name);
    return r ? *r : "ERROR: " + r.error().Text();
  }
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on. It goes before the Fixture, which already
// sets up a store.
#define REQUIRE_S3()                                 \
  if (!std::getenv("NTA_TEST_S3"))                   \
  GTEST_SKIP() << "NTA_TEST_S3 is not set (scripts/services)"

// The first upload leaves two objects, the whole keystone in the metadata bucket and a difference
// in the document bucket; the second adds only a difference.
TEST(Archive, KeystoneAndDifferences) {
  REQUIRE_S3();
  Fixture f;
  const auto ctx = Context::Background();
  const int64_t t1 = 1704164645, t2 = t1 + 60;
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("node1", t1, R"({"values":{"a":1,"b":{"c":2}}})"), nullptr));
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("node1", t2, R"({"values":{"a":1,"b":{"c":3}}})"), nullptr));

  EXPECT_EQ(f.Raw(f.Meta(), "fact_node1.json.gz"), R"({"values":{"a":1,"b":{"c":2}}})");
  // The first document is compared with itself, yet its difference is not bare: the equal number a
  // drops out, while the object b, present on both sides, stays as an empty object in both parts.
  EXPECT_EQ(f.Raw(f.Docs(), "1704164645_fact_node1.json.gz"),
            R"({"target_link":"fact_node1.json.gz","changed":{"values":{"b":{}}},"missing":{"values":{"b":{}}}})");
  // Here c went from 2 to 3, so `changed` carries the new value; no member went away, so `missing`
  // keeps only the empty b.
  EXPECT_EQ(f.Raw(f.Docs(), "1704164705_fact_node1.json.gz"),
            R"({"target_link":"fact_node1.json.gz","changed":{"values":{"b":{"c":3}}},"missing":{"values":{"b":{}}}})");

  // Each time rebuilds to its own version: at t1 the keystone's c stays 2, at t2 the difference
  // replaces it with 3.
  for (auto [t, want] : {std::pair{t1, R"({"values":{"a":1,"b":{"c":2}}})"}, {t2, R"({"values":{"a":1,"b":{"c":3}}})"}}) {
    auto doc = f.archive->GetDocument(ctx, f.org, f.region, time::Time::FromUnix(t), "node1", "fact");
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(json::Encode(*doc), want);
  }
  auto raw = f.archive->GetRawDocument(ctx, f.org, f.region, time::Time::FromUnix(t2), "node1", "fact");
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with(R"({"target_link":)"));

  // A node in a second region of the organization shares the keystone.
  Fixture g({}, f.app);
  ASSERT_TRUE(g.archive->UploadDocument(ctx, g.Req("node1", t2, R"({"values":{"a":9}})"), nullptr));
  EXPECT_EQ(g.Raw(g.Meta(), "fact_node1.json.gz"), R"({"values":{"a":1,"b":{"c":2}}})");
  // Rebuilding must both replace a (1 becomes 9) and drop b, which the keystone has and this
  // document lacks. The upload above did not rewrite the keystone, or node1's differences in the
  // first region would no longer rebuild.
  auto other = g.archive->GetDocument(ctx, g.org, g.region, time::Time::FromUnix(t2), "node1", "fact");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(json::Encode(*other), R"({"values":{"a":9}})");
}

TEST(Archive, FiltersArchivedFactValuesOnly) {
  REQUIRE_S3();
  Fixture f;
  const auto ctx = Context::Background();
  auto deny = filter::NewFilter(std::vector<std::string>{"b"}, "deny");
  // The filter acts before the keystone is made, so the denied b is absent from the keystone too.
  // It looks only inside `values`; certname is untouched.
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("n", 100, R"({"certname":"n","values":{"a":1,"b":2}})"), deny.get()));
  EXPECT_EQ(f.Raw(f.Meta(), "fact_n.json.gz"), R"({"certname":"n","values":{"a":1}})");
  // Other document types are never filtered.
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("n", 100, R"({"b":2})", "report"), deny.get()));
  EXPECT_EQ(f.Raw(f.Meta(), "report_n.json.gz"), R"({"b":2})");

  // The filter picks members of `values` by name, so an array there is refused. The error gains a
  // message on the way up, but Is still finds the original kind beneath it.
  auto bad = f.archive->UploadDocument(ctx, f.Req("n", 101, R"({"values":[1]})"), deny.get());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), error_utils::ErrFactsetValuesType));
  EXPECT_TRUE(bad.error().Text().starts_with("Failed to extract values during archive filtering: "));
  // Parsing comes before filtering, so this fails even with no filter given.
  auto notjson = f.archive->UploadDocument(ctx, f.Req("n", 101, "not json"), nullptr);
  ASSERT_FALSE(notjson.has_value());
  EXPECT_TRUE(notjson.error().Text().starts_with("Failed to deserialize facts from server: "));
}

TEST(Archive, SharedParseStoresTheSameObjects) {
  REQUIRE_S3();
  // The same uploads into two fresh archives, once parsed by the archive itself and once
  // handed over parsed: the same objects, and the handed parse is left as it was.
  auto deny = filter::NewFilter(std::vector<std::string>{"b"}, "deny");
  const char* first = R"({"certname":"n","values":{"a":1,"b":{"c":"<x>"},"d":[1,2]}})";
  const char* second = R"({"certname":"n","values":{"a":2,"b":{"c":"y"},"d":[1,2],"e":null}})";
  // One list per round: stored[0] from the archive's own parsing, stored[1] from the handed parse,
  // with the same objects at the same positions.
  std::vector<std::vector<std::string>> stored;
  for (bool shared : {false, true}) {
    Fixture f;
    const auto ctx = Context::Background();
    const filter::FieldFilter* none = nullptr;
    // Node n is filtered and node m is not. The filtered case matters most for a shared parse: b
    // has to leave the stored form without leaving the tree that other holders of the parse still
    // read.
    for (const auto& [filter, certname] : {std::pair{deny.get(), "n"}, std::pair{none, "m"}}) {
      for (auto [when, text] : {std::pair{100, first}, std::pair{200, second}}) {
        auto req = f.Req(certname, when, text);
        if (shared) req.Parsed = ParseDocument(req.RawData);
        ASSERT_TRUE(f.archive->UploadDocument(ctx, req, filter));
        if (shared) {
          // Compared with a fresh parse of the same text, so a b removed in place would show up
          // here.
          EXPECT_EQ(*req.Parsed->value, *json::Parse(text));
        }
      }
    }
    auto report = f.Req("n", 300, R"({"certname":"n","b":2})", "report");
    if (shared) report.Parsed = ParseDocument(report.RawData);
    ASSERT_TRUE(f.archive->UploadDocument(ctx, report, deny.get()));
    // The order fixes the indices used below: 0 is the keystone of n, 4 the second difference of
    // m.
    stored.push_back({f.Raw(f.Meta(), "fact_n.json.gz"), f.Raw(f.Docs(), "100_fact_n.json.gz"),
                      f.Raw(f.Docs(), "200_fact_n.json.gz"), f.Raw(f.Meta(), "fact_m.json.gz"),
                      f.Raw(f.Docs(), "200_fact_m.json.gz"), f.Raw(f.Docs("report"), "300_report_n.json.gz")});
  }
  // The two rounds use different application and region ids, so equality also shows that neither
  // id gets into the stored contents.
  EXPECT_EQ(stored[0], stored[1]);
  EXPECT_EQ(stored[1][0], R"({"certname":"n","values":{"a":1,"d":[1,2]}})");
  // Traced from first to second: a goes from 1 to 2, c inside b from "<x>" to "y", and e is new.
  // Its null is kept as a value, not taken for a missing member. The equal array d appears in
  // neither part.
  EXPECT_EQ(stored[1][4], R"({"target_link":"fact_m.json.gz","changed":{"values":{"a":2,"b":{"c":"y"},"e":null}},)"
                          R"("missing":{"values":{"b":{}}}})");
}

TEST(Archive, UploadDataTakesTheFactArchiveFilterOfTheSet) {
  REQUIRE_S3();
  Fixture f;
  // Each filter denies a different value, so the result tells which one was used: a survives and b
  // does not, hence the Facts filter plays no part in archiving.
  config::FilterSet set{{types::FilterConfigType::Facts, filter::NewFilter(std::vector<std::string>{"a"}, "deny")},
                        {types::FilterConfigType::FactArchive, filter::NewFilter(std::vector<std::string>{"b"}, "deny")}};
  ASSERT_TRUE(f.archive->UploadData(Context::Background(), f.Req("n", 1, R"({"values":{"a":1,"b":2}})"), set));
  EXPECT_EQ(f.Raw(f.Meta(), "fact_n.json.gz"), R"({"values":{"a":1}})");
  // An entry holding a null filter counts as no filter, and the document is stored whole.
  config::FilterSet none{{types::FilterConfigType::FactArchive, nullptr}};
  ASSERT_TRUE(f.archive->UploadData(Context::Background(), f.Req("m", 1, R"({"values":{"a":1,"b":2}})"), none));
  EXPECT_EQ(f.Raw(f.Meta(), "fact_m.json.gz"), R"({"values":{"a":1,"b":2}})");
}

TEST(Archive, ConcurrentFirstUploadsLeaveOneKeystone) {
  REQUIRE_S3();
  Fixture f;
  // A second archive on the same buckets stands for another server instance: the
  // process-local lock cannot help there, only the conditional write.
  auto second = std::make_shared<Archive>(f.app, S3Config(), std::move(*s3::S3BackendContext::New(S3Config())));
  const auto ctx = Context::Background();
  constexpr int kN = 20;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed; the
  // results are read only after the joins.
  std::vector<Status> results(kN);
  for (int i = 0; i < kN; ++i) {
    // The index is captured by value, since the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&, i] {
      // Even uploads go through the first archive and odd ones through the second, so the race
      // runs both inside one instance and between two.
      auto& a = i % 2 ? *second : *f.archive;
      results[i] = a.UploadDocument(ctx, f.Req("racer", 1000 + i, fmt::format(R"({{"values":{{"n":{}}}}})", i)), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().Text();

  // Whichever upload wins supplies the keystone, so only its beginning can be checked.
  const std::string keystone = f.Raw(f.Meta(), "fact_racer.json.gz");
  ASSERT_TRUE(keystone.starts_with(R"({"values":{"n":)")) << keystone;
  // Every archived document rebuilds to what was uploaded, against the one keystone.
  for (int i = 0; i < kN; ++i) {
    auto doc = f.archive->GetDocument(ctx, f.org, f.region, time::Time::FromUnix(1000 + i), "racer", "fact");
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    // An upload that lost the race must take its difference from the winner's keystone. Were n=3
    // compared with its own document instead, the difference would hold no change and rebuild to
    // the winner's number.
    EXPECT_EQ(json::Encode(*doc), fmt::format(R"({{"values":{{"n":{}}}}})", i));
  }
  EXPECT_EQ(f.Raw(f.Meta(), "fact_racer.json.gz"), keystone);
}

TEST(Archive, TraversalCertnameStaysInItsBucket) {
  REQUIRE_S3();
  Fixture f;
  const auto ctx = Context::Background();
  const std::string victim = *config::BuildOrgMetadataBucketName(f.app, ID("org_Victim"));
  // The certname goes into the object name as it is. If the ".." steps were collapsed in a
  // path-style address, /bucket/fact_x/../../victim/lost_hosts_ack.json.gz would become
  // /victim/lost_hosts_ack.json.gz, an object in the other organization's bucket.
  const std::string certname = "x/../../" + victim + "/lost_hosts_ack";
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req(certname, 5, R"({"values":{}})"), nullptr));
  // Nothing creates this bucket, so 404 shows that the upload did not reach it.
  auto head = f.store->API().HeadBucket(ctx, victim);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().status, 404);
  // The dots and slashes remain literal characters of the object name, in writing as in reading.
  EXPECT_EQ(f.Raw(f.Meta(), "fact_" + certname + ".json.gz"), R"({"values":{}})");
  auto doc = f.archive->GetDocument(ctx, f.org, f.region, time::Time::FromUnix(5), certname, "fact");
  ASSERT_TRUE(doc.has_value());
}

TEST(Archive, NamedValues) {
  REQUIRE_S3();
  Fixture f;
  const auto ctx = Context::Background();
  // Nothing has been stored under this application id yet, so the bucket itself is missing.
  // IsAbsent covers this as well as a missing object, so callers need not tell the two apart.
  auto none = f.archive->GetValueAt(ctx, f.org, f.region, "lost_hosts_ack.json.gz");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), error_utils::ErrBucketNotFound));
  EXPECT_TRUE(IsAbsent(none.error()));

  // Setting a value works although the bucket was missing a moment ago: it is created on the way.
  ASSERT_TRUE(f.archive->SetValueAt(ctx, f.org, f.region, "k", "v<&>"));
  EXPECT_EQ(*f.archive->GetValueAt(ctx, f.org, f.region, "k"), "v<&>");
  // With the bucket in place, the same kind of read now reports the object, not the bucket, as
  // missing.
  auto missing = f.archive->GetValueAt(ctx, f.org, f.region, "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), error_utils::ErrObjectNotFound));
  EXPECT_FALSE(Is(missing.error(), error_utils::ErrBucketNotFound));

  auto [count, st] = f.archive->DelValueAt(ctx, f.org, f.region, "k");
  // The count is 0 although k existed and was deleted, so it does not tell whether anything was
  // removed; the status carries the outcome.
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(IsAbsent(f.archive->GetValueAt(ctx, f.org, f.region, "k").error()));
}

TEST(Archive, StoredObjectsThatAreNotDifferencesComeBackAsStored) {
  REQUIRE_S3();
  Fixture f;
  const auto ctx = Context::Background();
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("n", 7, R"({"values":{}})"), nullptr));  // makes the bucket
  // Holds the three members of a difference plus a fourth. That is enough for it to count as an
  // ordinary document, so it comes back unchanged and is not applied to the keystone.
  const std::string four = R"({"changed":{},"extra":1,"missing":{},"target_link":"fact_n.json.gz"})";
  ASSERT_TRUE(f.store->WriteBytesToObject(ctx, f.Docs(), "8_fact_n.json.gz", *utils::Gzip(four), false));
  auto doc = f.archive->GetDocument(ctx, f.org, f.region, time::Time::FromUnix(8), "n", "fact");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::Encode(*doc), four);

  // Written without compression, so reading fails at the unzip step, and the message names both
  // the outer and the inner step.
  ASSERT_TRUE(f.store->WriteBytesToObject(ctx, f.Docs(), "9_fact_n.json.gz", "plain, not gzip", false));
  auto corrupt = f.archive->GetDocument(ctx, f.org, f.region, time::Time::FromUnix(9), "n", "fact");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().Text().starts_with("Could not load original document: Could not unzip fact set: "))
      << corrupt.error().Text();
  // No object exists for second 10; absence keeps its own error kind, distinct from the corrupt
  // object above.
  auto absent = f.archive->GetDocument(ctx, f.org, f.region, time::Time::FromUnix(10), "n", "fact");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(Is(absent.error(), error_utils::ErrObjectNotFound));
}

TEST(Archive, TheDeepestDocumentTakenIsReadBackWhole) {
  // A fact set whose values nest as deep as an upload may (the body's limit); its
  // differences nest one level more inside the stored form.
  REQUIRE_S3();
  Fixture f;
  const auto ctx = Context::Background();
  auto deep = [](int leaf) {
    // With a limit of 3 this would be 2, giving {"values":{"a":{"a":1}}}: three nested objects,
    // the outer one included.
    const int levels = json::kMaxDepth - 1;  // below the document's own object
    std::string out = R"({"values":)";
    for (int i = 0; i < levels; ++i) out += R"({"a":)";
    out += std::to_string(leaf);
    for (int i = 0; i < levels; ++i) out += "}";
    return out + "}";
  };
  ASSERT_TRUE(json::Parse(deep(1)).has_value());
  // One array around the same text is already refused, which proves that deep() sits exactly at
  // the limit.
  ASSERT_FALSE(json::Parse("[" + deep(1) + "]").has_value());  // no deeper one is taken
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("deep", 20, deep(1)), nullptr));
  ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("deep", 21, deep(2)), nullptr));
  for (int leaf : {1, 2}) {
    // Leaf 1 was stored at second 20 and leaf 2 at 21, hence 19 + leaf.
    auto doc = f.archive->GetDocument(ctx, f.org, f.region, time::Time::FromUnix(19 + leaf), "deep", "fact");
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(json::Encode(*doc), deep(leaf));
  }
}

TEST(Archive, ListingStartsAfterTheStartName) {
  REQUIRE_S3();
  Fixture f;
  // Three documents with pages of two force a second page.
  f.store->list_page_size = 2;
  const auto ctx = Context::Background();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("n", i, R"({"v":1})"), nullptr));
  auto p1 = f.archive->GetPaginatedDocumentKeys(ctx, f.org, f.region, "fact", "");
  ASSERT_TRUE(p1.has_value());
  // S3 lists names in byte order, not by time: with ten documents, 10_fact_n.json.gz would come
  // before 2_fact_n.json.gz.
  EXPECT_EQ(p1->names, (std::vector<std::string>{"1_fact_n.json.gz", "2_fact_n.json.gz"}));
  EXPECT_FALSE(p1->done);
  // The start name is exclusive, so the last name of one page can be passed on as it is and is not
  // listed twice.
  auto p2 = f.archive->GetPaginatedDocumentKeys(ctx, f.org, f.region, "fact", p1->names.back());
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(p2->names, (std::vector<std::string>{"3_fact_n.json.gz"}));
  EXPECT_TRUE(p2->done);
  // A region without uploads has no document bucket, and listing it is an error, not an empty
  // page.
  auto gone = f.archive->GetPaginatedDocumentKeys(ctx, f.org, types::ID(types::NewUUID().String()), "fact", "");
  EXPECT_FALSE(gone.has_value());
}

TEST(Archive, KeystoneCacheRemovesKeystoneReads) {
  REQUIRE_S3();
  Fixture f;
  const auto ctx = Context::Background();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(f.archive->UploadDocument(ctx, f.Req("n", 100 + i, fmt::format(R"({{"v":{}}})", i)), nullptr));
  }
  // The first upload misses (twice: before and under the lock); all later ones hit.
  EXPECT_EQ(f.archive->Cache().Hits(), 4u);
  // Six lookups for five uploads. The upload that creates the keystone also puts it in the cache;
  // otherwise the second upload would miss as well.
  EXPECT_EQ(f.archive->Cache().Misses(), 2u);

  Fixture nocache(ArchiveOptions{.keystone_cache_bytes = 0});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(nocache.archive->UploadDocument(ctx, nocache.Req("n", 100 + i, R"({"v":1})"), nullptr));
  }
  // With a budget of 0 the second upload of the same node has to read the keystone from the store
  // again.
  EXPECT_EQ(nocache.archive->Cache().Hits(), 0u);
}

// Runs without REQUIRE_S3, so building the s3 context must succeed with no server to reach.
TEST(Archive, NewContextRefusesUnknownTypes) {
  auto cfg = S3Config();
  cfg.Type = "azure";
  auto c = NewContext(types::NewUUID(), cfg);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "Unexpected object storage type azure");
  cfg.Type = "s3";
  auto ok = NewContext(types::NewUUID(), cfg);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Name(), "s3");
}

TEST(Archive, CorruptionMessageTime) {
  // Trailing zeros of the fraction are cut, so 678000000 nanoseconds print as .678; a whole
  // second, as in the next case, prints no fraction or dot.
  EXPECT_EQ(FormatTimeForMessage(time::Time::FromUnix(1704164645, 678000000)), "2024-01-02 03:04:05.678 +0000 UTC");
  // A time with a bare offset has no zone name, so the offset stands in its place and appears
  // twice.
  EXPECT_EQ(FormatTimeForMessage(time::Time::FromUnix(1704164645).WithOffset(3600)), "2024-01-02 04:04:05 +0100 +0100");
}

// Archive names carry the Unix seconds of the time, whatever its year or offset.
TEST(Archive, NamesOverTheWholeRange) {
  struct Case {
    const char* time;
    const char* name;
  };
  // Seconds round down, so 1969-12-31T23:59:59.999Z gives -1, not 0. The offset is taken out
  // first: 04:04:05.678+01:00 is 03:04:05 UTC, 1704164645. The 1677 time is the earliest that
  // 64-bit nanoseconds can hold and the 2262 one lies just past the latest, so a detour through
  // nanoseconds would overflow for the far years.
  for (const auto& c : {Case{"0001-01-01T00:00:00Z", "-62135596800_fact_n.json.gz"},
                        Case{"1677-09-21T00:12:43.145224192Z", "-9223372037_fact_n.json.gz"},
                        Case{"1969-12-31T23:59:59.999Z", "-1_fact_n.json.gz"},
                        Case{"1970-01-01T00:00:00Z", "0_fact_n.json.gz"},
                        Case{"2024-01-02T04:04:05.678+01:00", "1704164645_fact_n.json.gz"},
                        Case{"2262-04-12T00:00:00Z", "9223372800_fact_n.json.gz"},
                        Case{"2300-01-01T00:00:00+14:00", "10413741600_fact_n.json.gz"},
                        Case{"9999-12-31T23:59:59.999999999Z", "253402300799_fact_n.json.gz"}}) {
    EXPECT_EQ(Archive::GetArchiveName(*time::Time::Parse(c.time), "fact", "n"), c.name) << c.time;
  }
  // The same holds for the message: year 2300 is beyond 64-bit nanoseconds, and a negative offset
  // keeps its sign in both places.
  EXPECT_EQ(FormatTimeForMessage(*time::Time::Parse("2300-01-01T00:00:00.5-14:00")),
            "2300-01-01 00:00:00.5 -1400 -1400");
}

}  // namespace
}  // namespace nta::backends::objectstorage
