/*
 * Checks the searches of the fact, path, event and value queries at two levels. The plain tests
 * call the pure parts directly: reading an answer, reading a timestamp, typing a path from a
 * mapping, building a body. The fixture tests start a search server, write documents to it over
 * HTTP and run the real client against it. They look at the returned records and at the requests
 * the server recorded, so they also pin how many calls a load costs.
 */
#include "graphql/model/fact_search.h"

#include <gtest/gtest.h>

#include "clients/elasticsearch/testing/standin.h"
#include "error_utils/error_utils.h"

namespace nta::graphql::model {
namespace {

using clients::elasticsearch::testing::Standin;

// The tenant index names acme-fact and acme-events, which the tests pass to Put as literals,
// follow from this org, so both must change together.
const types::ID kFactOrg("acme");
const types::ID kFactNoRegion("");

class FactSearchTest : public ::testing::Test {
 protected:
  // Start returns a reason when the server can't run, and the test is then skipped, not failed.
  // The client is built only afterwards because it needs the URL of the started server.
  void SetUp() override {
    std::string why = es_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
    client_ = std::make_shared<SearchClient>(clients::elasticsearch::ClientSettings{es_.URL(), "", ""});
  }
  void Put(const std::string& index, const std::string& id, const json::Value& doc) {
    // With refresh=true the document is searchable once the call returns; without it a search
    // right after a Put could miss it.
    auto r = es_.Call("PUT", "/" + index + "/_doc/" + id + "?refresh=true", json::Encode(doc));
    // 201 is a new document, 200 an overwrite of the same id. A failed ASSERT leaves only this
    // helper, so the calling test runs on.
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
  }
  // Returns the whole recorded request, not just its body: the caller still takes "body" and
  // parses it as text. Later matches replace earlier ones, and without a match the result is null.
  json::Value LastBody(std::string_view path_part) {
    json::Value last;
    for (const auto& r : es_.Requests())
      if (r["path"].get<std::string>().find(path_part) != std::string::npos) last = r;
    return last;
  }
  size_t CountRequests(std::string_view path_part) {
    size_t n = 0;
    for (const auto& r : es_.Requests())
      if (r["path"].get<std::string>().find(path_part) != std::string::npos) ++n;
    return n;
  }
  // The 30 seconds run from the construction of the fixture, so starting the server uses up part
  // of them.
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  Standin es_;
  std::shared_ptr<SearchClient> client_;
};

// The bound is strict: a document stamped exactly at `before` does not match.
HostFilter FactsOfBefore(const std::string& certname, const Time& before) {
  HostFilter f;
  f.Certname = StringFilter{.EqualTo = certname, .RegexpMatch = std::nullopt};
  f.Timestamp = TimeFilter{};
  f.Timestamp->LessThan = before;
  return f;
}

TEST(SearchExchange, NonOkAnswerBecomesHTTPErrorWithBody) {
  auto r = ReadSearchAnswer(404, R"({"error":"no such index"})");
  ASSERT_FALSE(r);
  auto http = error_utils::IsHttpError(r.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Code(), 404);
  EXPECT_EQ(http->Detail(), "Resource not found");
  // The text joins the outer error and its cause with a newline, and the engine's body stays
  // verbatim in the cause.
  EXPECT_EQ(r.error().Text(), "Resource not found - code 404\nGot error message from ES: {\"error\":\"no such index\"}");
  auto odd = ReadSearchAnswer(502, "x");
  ASSERT_FALSE(odd);
  EXPECT_EQ(error_utils::IsHttpError(odd.error())->Detail(), "Invalid status code from internal service");
  // A 200 status is not enough: a body that can't be decoded is an error too.
  auto bad = ReadSearchAnswer(200, "{not json");
  EXPECT_FALSE(bad);
}

TEST(Timestamps, FirstValueDecides) {
  struct Case {
    const char* values;
    bool found;
  };
  // Only the first element counts, so a number after a valid time does no harm, while a leading 17
  // is not read as an epoch time.
  for (const Case& c : {Case{R"(["2024-01-02T03:04:05.678Z"])", true}, Case{R"([])", false},
                        Case{R"([17])", false}, Case{R"(["yesterday"])", false},
                        Case{R"(["2024-01-02T03:04:05Z", 5])", true}, Case{R"(null)", false}}) {
    auto t = loadTimestamp(*json::Parse(c.values));
    EXPECT_EQ(t.has_value(), c.found) << c.values;
  }
  EXPECT_EQ(loadTimestamp(*json::Parse(R"(["2024-01-02T03:04:05.678Z"])"))->FormatMillis(), "2024-01-02T03:04:05.678Z");
}

TEST(Mapping, TypesOfPaths) {
  auto props = *json::Parse(R"({"values": {"properties": {
      "os": {"properties": {"family": {"type": "text", "fields": {"keyword": {"type": "keyword"}}}}},
      "mem": {"type": "long"}, "up": {"type": "boolean"}, "seen": {"type": "date"},
      "ratio": {"type": "scaled_float"}, "odd": {"type": 7}}}})");
  struct Case {
    const char* path;
    const char* type;
  };
  // "os" exists but is an object without a type of its own, and "os.family.keyword" sits under
  // "fields", not "properties", so both count as absent. A date is present but has no counterpart
  // among the value types, hence Unknown.
  for (const Case& c : {Case{"os.family", "String"}, Case{"mem", "Number"}, Case{"up", "Boolean"},
                        Case{"seen", "Unknown"}, Case{"ratio", "Number"}, Case{"os", "DoesNotExist"},
                        Case{"missing", "DoesNotExist"}, Case{"mem.sub", "DoesNotExist"},
                        Case{"odd", "DoesNotExist"}, Case{"os.family.keyword", "DoesNotExist"}}) {
    EXPECT_EQ(TypeInMapping(props, c.path).String(), c.type) << c.path;
  }
}

TEST(Bodies, ValuesAndFactTimes) {
  auto values = ValuesBody(nullptr, 100, "os.family");
  // The limit goes into the terms aggregation; the outer size of 0 suppresses the hits, as only
  // the buckets are wanted. Text is aggregated through its keyword subfield.
  EXPECT_EQ(json::Encode(values),
            R"({"_source":false,"aggs":{"langs":{"terms":{"field":"values.os.family.keyword","size":100}}},"size":0})");
  auto times = FactTimesBody(HostFilter{}, 3);
  EXPECT_EQ(times["size"], 3);
  EXPECT_EQ(json::Encode(times["sort"]), R"({"producer_timestamp":{"order":"desc"}})");
  EXPECT_EQ(json::Encode(times["fields"]), R"(["producer_timestamp"])");
  EXPECT_TRUE(times.contains("query"));
}

TEST_F(FactSearchTest, EventsOfAFilterAndBadTimestamps) {
  Put("acme-events", "1", {{"certname", "node1"}, {"producer_timestamp", "2024-01-02T03:04:05Z"}, {"values", {{"a", 1}}}});
  Put("acme-events", "2", {{"certname", "node2"}, {"producer_timestamp", "2024-01-02T03:04:06Z"}});
  EventFilter f;
  // The event's name is stored as certname, and the filter's Name is matched against that field.
  f.Name = StringFilter{.EqualTo = "node1", .RegexpMatch = std::nullopt};
  auto events = GetEvents(ctx_, *client_, kFactOrg, kFactNoRegion, &f);
  ASSERT_TRUE(events) << events.error().Text();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]->name, "node1");
  EXPECT_EQ((*events)[0]->timestamp.FormatSeconds(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(json::Encode((*events)[0]->values->GetData()), R"({"a":1})");

  auto all = GetEvents(ctx_, *client_, kFactOrg, kFactNoRegion, nullptr);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  json::Value sent = *json::Parse(LastBody("_search")["body"].get<std::string>());
  // Without a filter the body has no query at all, which the engine takes as matching everything.
  EXPECT_FALSE(sent.contains("query"));
  EXPECT_EQ(sent["size"], 100);
  for (auto& e : *all)
    if (e->name == "node2") { EXPECT_TRUE(e->values->GetData().is_null()); }

  // One document with a numeric timestamp fails the whole load instead of being left out. This
  // step comes last because every later unfiltered read of the index would fail as well.
  Put("acme-events", "3", {{"certname", "node3"}, {"producer_timestamp", 1700000000}});
  auto bad = GetEvents(ctx_, *client_, kFactOrg, kFactNoRegion, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "Failed to load producer timestamp: Data in database in invalid format - please ensure you have the "
            "correct version in place");
  EXPECT_TRUE(Is(bad.error(), error_utils::ErrInvalidDataFormat));
}

TEST_F(FactSearchTest, FactTimesNewestFirstInOneMultiSearch) {
  // The documents are written out of time order, so the order of the results can only come from
  // the sort.
  Put("acme-fact", "a1", {{"certname", "node1"}, {"producer_timestamp", "2024-01-01T00:00:00.000Z"}, {"values", {{"v", 1}}}});
  Put("acme-fact", "a2", {{"certname", "node1"}, {"producer_timestamp", "2024-01-03T00:00:00.000Z"}, {"values", {{"v", 3}}}});
  Put("acme-fact", "a3", {{"certname", "node1"}, {"producer_timestamp", "2024-01-02T00:00:00.000Z"}, {"values", {{"v", 2}}}});
  Put("acme-fact", "b1", {{"certname", "node2"}, {"producer_timestamp", "2024-01-02T00:00:00.000Z"}, {"values", {{"v", 9}}}});
  auto before = *Time::Parse("2024-01-02T12:00:00Z");
  auto one = LoadFactTimes(ctx_, *client_, kFactOrg, kFactNoRegion, FactsOfBefore("node1", before), 5);
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 2u);
  // The cutoff at noon on January 2 drops a2 (January 3), leaving a3 with v 2 and then a1 with v
  // 1; b1 belongs to another certname.
  EXPECT_EQ((*one)[0].time.FormatMillis(), "2024-01-02T00:00:00.000Z");
  EXPECT_EQ((*one)[0].facts["values"]["v"], 2);
  EXPECT_EQ((*one)[1].facts["values"]["v"], 1);

  size_t before_multi = es_.MultiSearches();
  std::vector<HostFilter> filters;
  auto later = *Time::Parse("2025-01-01T00:00:00Z");
  // Even positions ask for node1 and odd ones for node2, so a result in the wrong place shows.
  // Position 0 must give v 3 and position 149, in the second batch, v 9.
  for (int i = 0; i < 150; ++i) filters.push_back(FactsOfBefore(i % 2 ? "node2" : "node1", later));
  auto many = LoadFactTimesMany(ctx_, *client_, kFactOrg, kFactNoRegion, filters, 1);
  ASSERT_TRUE(many) << many.error().Text();
  ASSERT_EQ(many->size(), 150u);
  EXPECT_EQ(es_.MultiSearches() - before_multi, 2u);  // 100 + 50
  ASSERT_TRUE((*many)[0]);
  EXPECT_EQ((*(*many)[0])[0].facts["values"]["v"], 3);
  ASSERT_TRUE((*many)[149]);
  EXPECT_EQ((*(*many)[149])[0].facts["values"]["v"], 9);

  // A size the engine refuses fails that item with its 400.
  auto big = LoadFactTimesMany(ctx_, *client_, kFactOrg, kFactNoRegion, {FactsOfBefore("node1", later)}, 20000);
  // The outer result succeeds because the multi-search itself was answered; only the item carries
  // the error. 20000 exceeds the engine's default result window of 10000.
  ASSERT_TRUE(big);
  ASSERT_FALSE((*big)[0]);
  EXPECT_TRUE((*big)[0].error().Text().starts_with("Bad Request - code 400")) << (*big)[0].error().Text();
}

// Without sources a fact-time search brings times and ids; the sources come by id after.
TEST_F(FactSearchTest, FactTimesWithoutSourcesAndSourcesById) {
  Put("acme-fact", "a1", {{"certname", "node1"}, {"producer_timestamp", "2024-01-01T00:00:00.000Z"}, {"values", {{"v", 1}}}});
  Put("acme-fact", "a2", {{"certname", "node1"}, {"producer_timestamp", "2024-01-03T00:00:00.000Z"}, {"values", {{"v", 3}}}});
  auto later = *Time::Parse("2025-01-01T00:00:00Z");
  EXPECT_EQ(FactTimesBody(FactsOfBefore("node1", later), 3, false)["_source"], false);
  auto many = LoadFactTimesMany(ctx_, *client_, kFactOrg, kFactNoRegion, {FactsOfBefore("node1", later)}, 5, false);
  ASSERT_TRUE(many && (*many)[0]) << (many ? (*many)[0].error().Text() : many.error().Text());
  const auto& sets = *(*many)[0];
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].id, "a2");
  EXPECT_EQ(sets[1].id, "a1");
  // The facts are an empty object here, not null.
  EXPECT_EQ(sets[0].facts, json::Value::object());
  // The unknown id stands in the middle to show that a missing document keeps its place and
  // doesn't shift the ones after it.
  auto sources = LoadIndexedSources(ctx_, *client_, kFactOrg, kFactNoRegion, {"a1", "gone", "a2"});
  ASSERT_TRUE(sources) << sources.error().Text();
  ASSERT_EQ(sources->size(), 3u);
  EXPECT_EQ((*(*sources)[0])["values"]["v"], 1);
  EXPECT_EQ(*(*sources)[1], json::Value::object());
  EXPECT_EQ((*(*sources)[2])["values"]["v"], 3);
}

TEST_F(FactSearchTest, PathsFromTheMapping) {
  // Indexing this document creates the mapping the paths are typed from: text for the family, a
  // long for mem.
  Put("acme-fact", "1", {{"certname", "n"}, {"producer_timestamp", "2024-01-01T00:00:00.000Z"},
                         {"values", {{"os", {{"family", "Debian"}}}, {"mem", 5}}}});
  auto paths = LoadPaths(ctx_, *client_, kFactOrg, kFactNoRegion, {"os.family", "mem", "nope", "os"});
  ASSERT_TRUE(paths) << paths.error().Text();
  ASSERT_EQ(paths->size(), 4u);
  EXPECT_EQ((*paths)[0].name, "os.family");
  EXPECT_EQ((*paths)[0].type->String(), "String");
  EXPECT_EQ((*paths)[1].type->String(), "Number");
  EXPECT_EQ((*paths)[2].type->String(), "DoesNotExist");
  EXPECT_EQ((*paths)[3].type->String(), "DoesNotExist");
  size_t calls = CountRequests("_mapping");
  auto none = LoadFacts(ctx_, *client_, kFactOrg, kFactNoRegion, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An empty path list still costs one mapping call.
  EXPECT_EQ(CountRequests("_mapping"), calls + 1);

  // An index that doesn't exist fails the whole call with 404, unlike an unknown path in an
  // existing index, which is answered as DoesNotExist.
  auto missing = LoadPaths(ctx_, *client_, types::ID("other"), kFactNoRegion, {"os"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_utils::IsHttpError(missing.error())->Code(), 404);
}

TEST_F(FactSearchTest, DistinctValuesPerPathInOrder) {
  int id = 0;
  for (const char* family : {"Debian", "Debian", "RedHat"})
    Put("acme-fact", std::to_string(++id),
        {{"certname", "n" + std::to_string(id)}, {"producer_timestamp", "2024-01-01T00:00:00.000Z"},
         {"values", {{"os", {{"family", family}}}, {"kernel", "Linux"}}}});
  auto one = LoadValues(ctx_, *client_, kFactOrg, kFactNoRegion, nullptr, 1, "os.family");
  ASSERT_TRUE(one) << one.error().Text();
  // Debian has two documents and RedHat one, so a limit of 1 keeps Debian.
  EXPECT_EQ(*one, std::vector<std::string>{"Debian"});
  auto many = LoadValuesMany(ctx_, *client_, kFactOrg, kFactNoRegion, nullptr, 10, {"kernel", "os.family", "absent"});
  ASSERT_TRUE(many) << many.error().Text();
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ(*(*many)[0], std::vector<std::string>{"Linux"});
  EXPECT_EQ(*(*many)[1], (std::vector<std::string>{"Debian", "RedHat"}));
  // A path no document holds gives an empty list, not an error.
  EXPECT_TRUE((*many)[2]->empty());
  // The limit is passed on unchecked, and the engine refuses a terms size of 0. Only the start of
  // the text is compared, as the rest is the engine's own wording.
  auto refused = LoadValues(ctx_, *client_, kFactOrg, kFactNoRegion, nullptr, 0, "os.family");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("Bad Request - code 400\nGot error message from ES: "))
      << refused.error().Text();
}

}  // namespace
}  // namespace nta::graphql::model
