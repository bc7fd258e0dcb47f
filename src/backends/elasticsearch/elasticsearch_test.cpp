/*
 * Runs the search-index backend against a local test server that records each request, so the
 * tests can check the paths and bodies sent as well as the documents stored. The fixture starts
 * the server and builds a backend before each test; calling Make again swaps the backend while the
 * server keeps its state. A first upload sends a PUT for the index and then a POST for the
 * document, and a report is posted as an update of the fact document with the same id. Failure and
 * delay rules set on the server drive the error, retry and deadline cases.
 */
#include "backends/elasticsearch/elasticsearch.h"

#include <gtest/gtest.h>

#include <thread>

#include "clients/elasticsearch/testing/standin.h"
#include "error_utils/error_utils.h"

namespace nta::backends::elasticsearch {
namespace {

const types::ID kRegion("11111111-2222-4333-8444-555555555555");
// The prefix expected on index names for the organization and region that Request fills in. It is
// a pinned literal, so changing either id means checking every path expectation built from it.
const std::string kSlug = "ceircejcejbthbcekvkvkvkvku";

// The producer time is fixed so that document ids are predictable, and a fact and a report with
// the same certname share one id. Parsed is left unset, which makes the backend parse RawData
// itself unless a test fills it in.
DataUploadRequest Request(std::string doc_type, std::string raw, std::string certname = "node1") {
  DataUploadRequest r;
  r.Certname = std::move(certname);
  r.DocType = std::move(doc_type);
  r.Version = "5";
  r.ProducerTimestamp = *time::Time::ParseMillis("2024-01-02T03:04:05.678Z");
  r.RawData = std::move(raw);
  r.Organization = types::ID("org_x");
  r.Region = kRegion;
  return r;
}

TEST(GenerateID, MillisInTheTimesOwnZone) {
  auto utc = time::Time::FromUnix(1704164645, 678901000);
  EXPECT_EQ(generateID("node1", utc), "node1_2024-01-02T03:04:05.678Z");
  // The offset is kept and the time is not converted to UTC: 03:04:05.678+02:00 must not turn into
  // 01:04:05.678Z.
  EXPECT_EQ(generateID("n", *time::Time::ParseMillis("2024-01-02T03:04:05.678+02:00")),
            "n_2024-01-02T03:04:05.678+02:00");
  // Outside the years a nanosecond count holds the id still names the producer time.
  for (const char* text : {"0001-01-01T00:00:00.000Z", "1677-09-21T00:12:43.145Z", "1969-12-31T23:59:59.999Z",
                           "1970-01-01T00:00:00.000Z", "2262-04-12T00:00:00.000Z", "2300-01-01T00:00:00.000Z",
                           "9999-12-31T23:59:59.999+14:00"}) {
    // Each text already has three fractional digits, so the id must give it back unchanged. The
    // 1969 entry lies one millisecond before the epoch, where a negative count must still yield
    // .999 of the previous second.
    EXPECT_EQ(generateID("far-01", *time::Time::ParseMillis(text)), std::string("far-01_") + text);
  }
  // Extra digits are cut, not rounded: rounding .999999999 up would carry into the year 10000.
  EXPECT_EQ(generateID("n", *time::Time::Parse("9999-12-31T23:59:59.999999999Z")), "n_9999-12-31T23:59:59.999Z");
}

class ESBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = es_.Start();
    // Start returns the reason it failed, or an empty string on success. Skipping here leaves
    // backend_ null, which is harmless because the test body then does not run.
    if (!why.empty()) GTEST_SKIP() << why;
    Make({});
  }

  // Host is overwritten with the server's URL and a zero field limit becomes 10000, so a test
  // names only the settings it cares about. The new backend starts with no record of created
  // indexes. A failed ASSERT here returns from Make alone, not from the calling test.
  void Make(config::ESBackendConfig cfg) {
    cfg.Host = es_.URL();
    if (cfg.MaxFieldLimit == 0) cfg.MaxFieldLimit = 10000;
    auto b = ESIngestionContext::NewContext("nta", cfg);
    ASSERT_TRUE(b.has_value());
    backend_ = *b;
  }

  // One "METHOD /path" entry per request, in the order the server lists them, so tests can compare
  // whole sequences or count the PUTs.
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    for (const auto& r : es_.Requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  // Declared before backend_, so the backend and its client are destroyed while the server still
  // exists.
  clients::elasticsearch::testing::Standin es_;
  std::shared_ptr<ESIngestionContext> backend_;
};

TEST_F(ESBackendTest, FirstFactCreatesTheIndexThenWritesTheDocument) {
  auto st = backend_->Upload(Request("fact", R"({"certname":"node1","values":{"os":{"name":"d"}},
      "package_inventory":[["a.b","1","apt"]]})"),
                             nullptr, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto reqs = es_.Requests();
  // Exactly two requests: the index is created outright, with no existence check before it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/" + kSlug + "-fact");
  // Both sides are parsed before comparing, so key order and white space do not matter.
  EXPECT_EQ(*json::Parse(reqs[0]["body"].get<std::string>()),
            *json::Parse(R"({"mappings":{"dynamic":true},"settings":{"index.mapping.total_fields.limit":10000,
                "analysis":{"analyzer":{"default":{"type":"keyword"}}}}})"));
  EXPECT_EQ(reqs[1]["method"], "POST");
  // The colons of the time are percent-encoded in the request path, yet the lookup below finds the
  // document under plain colons: the encoding belongs to the URL, not to the id.
  EXPECT_EQ(reqs[1]["path"], "/" + kSlug + "-fact/_doc/node1_2024-01-02T03%3A04%3A05.678Z");
  auto doc = es_.JSON("GET", "/" + kSlug + "-fact/_doc/node1_2024-01-02T03:04:05.678Z")["_source"];
  // The dot in package name "a.b" is written as %2E, because Elasticsearch reads dots in field
  // names as object paths. The inventory rows are folded into values and the original key is
  // dropped.
  EXPECT_EQ(json::Encode(doc["values"]["all_packages"]), R"(["a%2Eb"])");
  EXPECT_FALSE(doc.contains("package_inventory"));
  EXPECT_EQ(reqs[1]["headers"].value("authorization", ""), "");

  // The index is created once per instance.
  ASSERT_TRUE(backend_->Upload(Request("fact", R"({"values":{}})", "node2"), nullptr, nullptr).has_value());
  auto log = Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("PUT "); }), 1);
  EXPECT_EQ(log.back(), "POST /" + kSlug + "-fact/_doc/node2_2024-01-02T03%3A04%3A05.678Z");

  // A report lands on that fact document.
  ASSERT_TRUE(backend_->Upload(Request("report", R"({"certname":"node1","failed_resources":["x.y"]})"), nullptr,
                               nullptr)
                  .has_value());
  auto last = es_.Requests().back();
  // The report has the certname and producer time of the first fact, so it addresses that document
  // in the fact index instead of an index of its own.
  EXPECT_EQ(last["path"], "/" + kSlug + "-fact/_update/node1_2024-01-02T03%3A04%3A05.678Z");
  auto body = *json::Parse(last["body"].get<std::string>());
  // The report's own failed_resources entry "x.y" does not pass through; the update carries an
  // empty list in its place.
  EXPECT_EQ(json::Encode(body["doc"]["values"]["failed_resources"]), "[]");
  doc = es_.JSON("GET", "/" + kSlug + "-fact/_doc/node1_2024-01-02T03:04:05.678Z")["_source"];
  // The update is a partial merge: the fact's os value survives beside the fields the report adds.
  EXPECT_EQ(doc["values"]["os"]["name"], "d");
  EXPECT_TRUE(doc["values"].contains("all_modules"));
}

TEST_F(ESBackendTest, SharedParseSendsTheSameBodies) {
  // Each document once parsed by the backend itself and once handed over parsed: the
  // bodies written are the same bytes, pinned for the fact set.
  struct Case {
    const char* doc_type;
    const char* raw;
  };
  const Case cases[] = {
      {"fact", R"({"certname":"node1","values":{"os":{"name":"<d>"},"n":1.5},"package_inventory":[["a.b","1","apt"]]})"},
      {"events", R"({"certname":"node1","producer_timestamp":"2024-01-02T03:04:05.678Z","values":{"b":2,"a":"&"}})"},
      {"report", R"({"certname":"node1","metrics":[{"category":"time","name":"total","value":2}],
          "resources":[{"resource_type":"File","resource_title":"/x","failed":true}]})"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) {
    for (bool shared : {false, true}) {
      auto req = Request(c.doc_type, c.raw);
      // Hands over the parsed document the way a caller sharing one parse between backends would;
      // in the other round the backend has only the raw text.
      if (shared) req.Parsed = ParseDocument(req.RawData);
      ASSERT_TRUE(backend_->Upload(req, nullptr, nullptr).has_value()) << c.doc_type;
      bodies.push_back(es_.Requests().back()["body"].get<std::string>());
    }
    // The last two entries are the same document, first parsed by the backend and then handed over
    // parsed.
    EXPECT_EQ(bodies[bodies.size() - 1], bodies[bodies.size() - 2]) << c.doc_type;
  }
  EXPECT_EQ(bodies[0], R"({"certname":"node1","values":{"all_packages":["a%2Eb"],"n":1.5,"os":{"name":"\u003cd\u003e"},)"
                       R"("packages":{"apt":{"a%2Eb":"1"}}}})");
  // A document that is not JSON fails alike either way.
  auto bad = Request("fact", "{");
  auto own = backend_->Upload(bad, nullptr, nullptr);
  // Here Parsed carries the outcome of a failed parse, and the error text must match the one from
  // the backend's own attempt.
  bad.Parsed = ParseDocument(bad.RawData);
  auto handed = backend_->Upload(bad, nullptr, nullptr);
  ASSERT_FALSE(own.has_value());
  ASSERT_FALSE(handed.has_value());
  EXPECT_EQ(own.error().Text(), handed.error().Text());
}

TEST_F(ESBackendTest, FailedWriteIsWrappedAndCounted) {
  WriteMetrics& m = InitMetrics("nta");
  // The metrics live in the process-wide registry and other tests move them too, so only
  // differences from these starting values are checked.
  double errors = metrics::Get(*m.errors).Value();
  uint64_t count = metrics::Get(*m.write_time).Snap().count;
  ASSERT_TRUE(backend_->Upload(Request("fact", R"({"values":{}})"), nullptr, nullptr).has_value());
  // The pattern matches document writes only, so index creation and report updates are unaffected
  // by it.
  es_.FailOn("/_doc/", 500);
  auto st = backend_->Upload(Request("fact", R"({"values":{}})"), nullptr, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("Error uploading data: Failed to upload doc node1_2024-01-02T03:04:05.678Z, "
                                            "to index " + kSlug + "-fact: "))
      << st.error().Text();
  // The server's status code must stay reachable through the two layers of text wrapped around it.
  EXPECT_EQ(error_utils::IsHttpError(st.error())->Code(), 500);
  EXPECT_EQ(metrics::Get(*m.errors).Value(), errors + 1);
  // Two more observations, one for the successful write and one for the failed write: failures are
  // timed as well.
  EXPECT_EQ(metrics::Get(*m.write_time).Snap().count, count + 2);
  std::string exposed = metrics::DefaultRegistry().Expose();
  EXPECT_NE(exposed.find("nta_backend_writers_elasticsearch_errors "), std::string::npos);
  EXPECT_NE(exposed.find("nta_backend_writers_elasticsearch_write_time_bucket{le=\"163.84\"}"), std::string::npos);

  // No fact was written for "other", so there is no document for the report to update.
  auto missing = backend_->Upload(Request("report", R"({"certname":"other"})", "other"), nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_utils::IsHttpError(missing.error())->Detail(), "Resource not found");

  auto catalog = backend_->Upload(Request("catalog", "{}"), nullptr, nullptr);
  ASSERT_FALSE(catalog.has_value());
  EXPECT_TRUE(Is(catalog.error(), error_utils::ErrDocType));
  // The inventory row has two fields where the valid ones above have three. The error names the
  // document, not the 500 still set for writes, so it was refused before any write.
  auto bad = backend_->Upload(Request("fact", R"({"values":{},"package_inventory":[["a","1"]]})"), nullptr, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(error_utils::IsHttpError(bad.error())->Detail(), "Document was an invalid factset");
  // Each of the four failed uploads counts once: the 500, the report without a fact, the
  // unsupported type and the invalid fact set.
  EXPECT_EQ(metrics::Get(*m.errors).Value(), errors + 4);
}

TEST_F(ESBackendTest, FailedCreationIsRetriedAndNothingIsWritten) {
  // The rule applies to one PUT only, so the second upload's creation goes through.
  es_.Call("POST", "/_standin/fail", R"({"path_regex":"^/[a-z0-9]+-fact$","status":500,"method":"PUT","times":1})");
  auto st = backend_->Upload(Request("fact", R"({"values":{"a":"B c"}})"), nullptr, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(error_utils::IsHttpError(st.error())->Detail(), "Could not create datastore - dropping.");
  // The PUT stands alone in the log. A document posted after a failed creation could make
  // Elasticsearch create the index by itself, without the backend's settings.
  EXPECT_EQ(Log(), (std::vector<std::string>{"PUT /" + kSlug + "-fact"}));
  // The next document tries again and gets the keyword analyzer, not an auto-created index.
  ASSERT_TRUE(backend_->Upload(Request("fact", R"({"values":{"a":"B c"}})"), nullptr, nullptr).has_value());
  auto settings = es_.JSON("GET", "/" + kSlug + "-fact/_settings")[kSlug + "-fact"]["settings"]["index"];
  EXPECT_EQ(settings["analysis"]["analyzer"]["default"]["type"], "keyword");
}

TEST_F(ESBackendTest, CreationAnswered406CountsAsCreated) {
  // The rule has no limit on its uses, so creation cannot succeed by a retry; the upload passes
  // only because 406 is accepted as an answer.
  es_.FailOn("^/[a-z0-9]+-events$", 406, "PUT");
  auto st = backend_->Upload(Request("events", R"({"certname":"node1","values":{"b":2,"a":1}})"), nullptr, nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto last = es_.Requests().back();
  EXPECT_EQ(last["path"], "/" + kSlug + "-events/_doc/node1_2024-01-02T03%3A04%3A05.678Z");
  // The input has no producer_timestamp, and the body then carries the zero time rather than the
  // request's ProducerTimestamp.
  EXPECT_EQ(last["body"], R"({"certname":"node1","producer_timestamp":"0001-01-01T00:00:00Z","values":{"a":1,"b":2}})");
}

TEST_F(ESBackendTest, CredentialsAndEscapedCertnames) {
  // A user without a password counts as no credentials: the header checked below must be absent.
  Make({.User = "u"});
  ASSERT_TRUE(backend_->Upload(Request("fact", R"({"values":{}})", "a/../b"), nullptr, nullptr).has_value());
  auto last = es_.Requests().back();
  // Slashes in a certname become %2F, so "a/../b" stays a single path segment and cannot point the
  // write at another path.
  EXPECT_EQ(last["path"], "/" + kSlug + "-fact/_doc/a%2F..%2Fb_2024-01-02T03%3A04%3A05.678Z");
  EXPECT_EQ(last["headers"].value("authorization", ""), "");
  Make({.User = "u", .Password = "p"});
  ASSERT_TRUE(backend_->Upload(Request("fact", R"({"values":{}})"), nullptr, nullptr).has_value());
  EXPECT_EQ(es_.Requests().back()["headers"].value("authorization", ""), "Basic dTpw");
}

TEST_F(ESBackendTest, DeleteViaQueryAndRefresh) {
  ASSERT_TRUE(backend_->Upload(Request("fact", R"({"values":{}})"), nullptr, nullptr).has_value());
  // Delete by query finds documents through search, which sees a new document only after a
  // refresh.
  ASSERT_TRUE(backend_->RefreshIndex(Context::Background(), types::ID("org_x"), kRegion, "fact").has_value());
  ASSERT_TRUE(backend_->DeleteViaQuery(Context::Background(), types::ID("org_x"), kRegion,
                                       {{"term", {{"certname", "node1"}}}}, "fact")
                  .has_value());
  // A query that may match nothing any more still succeeds; only a missing index is an error, as
  // the last call shows.
  ASSERT_TRUE(backend_->DeleteViaQuery(Context::Background(), types::ID("org_x"), kRegion,
                                       {{"match_all", json::Value::object()}}, "fact")
                  .has_value());
  EXPECT_EQ(es_.Call("GET", "/" + kSlug + "-fact/_doc/node1_2024-01-02T03:04:05.678Z").status, 404);
  // No events document was uploaded in this test, so that index does not exist.
  auto missing = backend_->DeleteViaQuery(Context::Background(), types::ID("org_x"), kRegion,
                                          {{"match_all", json::Value::object()}}, "events");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(error_utils::IsHttpError(missing.error())->Code(), 404);
}

// The caller's deadline ends a request the search service is slow to answer; without it
// each write would hold the upload for up to kWriteAllowance.
TEST_F(ESBackendTest, CallersDeadlineEndsSlowRequests) {
  struct Case {
    std::string name, doc_type, body, method, path_regex, expected;
    bool index_first;  // whether the index exists before the slow request
  };
  const std::vector<Case> cases = {
      {"index creation", "fact", R"({"values":{}})", "PUT", "^/[a-z0-9]+-fact$",
       "Error uploading data: Could not create datastore - dropping.", false},
      {"document write", "fact", R"({"values":{}})", "POST", "/_doc/",
       "Error uploading data: Failed to upload doc node1_2024-01-02T03:04:05.678Z, to index " + kSlug + "-fact: ",
       true},
      {"report update", "report", R"({"certname":"node1"})", "POST", "/_update/",
       "Error uploading data: Failed to update doc node1_2024-01-02T03:04:05.678Z to index " + kSlug + "-fact: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend has no index marked as created, so every case sends its PUT again. The
    // server may hold the index from an earlier case, and that must not fail the upload.
    Make({});
    // The report case also needs this upload, since an update requires an existing fact document.
    // The braces keep the if/else inside the ASSERT macro from pairing with the outer if.
    if (c.index_first) { ASSERT_TRUE(backend_->Upload(Request("fact", R"({"values":{}})"), nullptr, nullptr).has_value()); }
    es_.DelayOn(c.path_regex, std::chrono::seconds(20), c.method);
    auto start = std::chrono::steady_clock::now();
    auto st = backend_->Upload(Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                               Request(c.doc_type, c.body), nullptr, nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    // Lifts the 20 second delay before the follow-up upload, which has no deadline of its own and
    // would otherwise sit through it.
    es_.ClearFailures();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().starts_with(c.expected)) << st.error().Text();
    // Ten seconds is far above the 300 ms deadline, leaving room for a slow machine, but below the
    // 20 second delay, so waiting for the answer would fail the check.
    EXPECT_LT(took, std::chrono::seconds(10));
    // Nothing is left half-done: the next upload without a deadline goes through.
    auto again = backend_->Upload(Request(c.doc_type, c.body), nullptr, nullptr);
    // In the index creation case this also shows that a creation cut off by the deadline is not
    // remembered as done.
    EXPECT_TRUE(again.has_value()) << again.error().Text();
  }
}

TEST_F(ESBackendTest, WaiterForAnotherCallersIndexCreationStopsAtItsDeadline) {
  // Only the PUT is slow, which holds the creation open while the second upload arrives.
  es_.DelayOn("^/[a-z0-9]+-fact$", std::chrono::seconds(3), "PUT");
  std::thread creator([&] {
    auto st = backend_->Upload(Request("fact", R"({"values":{}})", "first"), nullptr, nullptr);
    EXPECT_TRUE(st.has_value()) << st.error().Text();
  });
  // Let the creator take the creation before the second document arrives.
  for (int i = 0; i < 200 && Log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = std::chrono::steady_clock::now();
  // This upload finds the creation in progress and waits for it. Its 300 ms deadline must win over
  // the backend's own 60 second creation wait.
  auto st = backend_->Upload(Context::Background().WithTimeout(std::chrono::milliseconds(300)),
                             Request("fact", R"({"values":{}})", "second"), nullptr, nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before any ASSERT: one that returned early would destroy a joinable std::thread and end
  // the process.
  creator.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("Error uploading data: Gave up waiting for the creation of index " + kSlug +
                                            "-fact: context deadline exceeded"))
      << st.error().Text();
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
  // Below the 3 second delay, so the waiter cannot have stayed until the creation finished.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  auto log = Log();
  // The waiter gave up without sending a PUT of its own.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("PUT "); }), 1);
}

}  // namespace
}  // namespace nta::backends::elasticsearch
