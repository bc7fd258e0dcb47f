#include "backends/shared/documents.h"

#include <gtest/gtest.h>

#include "error_utils/error_utils.h"

namespace nta::backends {
namespace {

json::Value J(std::string_view text) { return *json::Parse(text); }

TEST(CleanFacts, FoldsInventoryIntoValues) {
  auto out = CleanFacts(J(R"({"certname":"n","values":{"os":{"name":"x"}},"package_inventory":[
      ["a.b","1","apt"],["a.b","2","apt","extra"],["z,#%","3","gem"]]})"),
                        nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::Encode(*out),
            R"({"certname":"n","values":{"all_packages":["a%2Eb","a%2Eb","z%2C%23%%"],"os":{"name":"x"},)"
            R"("packages":{"apt":{"a%2Eb":"2"},"gem":{"z%2C%23%%":"3"}}}})");
  auto none = CleanFacts(J(R"({"values":{}})"), nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::Encode(*none), R"({"values":{"all_packages":[],"packages":{}}})");
}

TEST(CleanFacts, RefusesBadLayouts) {
  struct Case {
    const char* factset;
    const Error& want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"values":{},"package_inventory":[["a","1"]]})", error_utils::ErrPackageLayout},
           {R"({"values":{},"package_inventory":[[1,"1","apt"]]})", error_utils::ErrPackageLayout},
           {R"({"values":{},"package_inventory":["a"]})", error_utils::ErrPackageLayout},
           // A bad inventory is reported before bad values.
           {R"({"values":[],"package_inventory":[["a"]]})", error_utils::ErrPackageLayout},
           {R"({"values":[1]})", error_utils::ErrFactsetValuesType},
           {R"({"package_inventory":"junk"})", error_utils::ErrFactsetValuesType},
       }) {
    auto out = CleanFacts(J(c.factset), nullptr);
    ASSERT_FALSE(out.has_value()) << c.factset;
    EXPECT_TRUE(Is(out.error(), c.want)) << c.factset << ": " << out.error().Text();
  }
}

TEST(CleanFacts, FilterAppliesToValuesOnly) {
  auto allow = filter::NewFilter(std::vector<std::string>{"os.name", "kernel"}, "allow");
  auto out = CleanFacts(J(R"({"certname":"n","values":{"os":{"name":"x","family":"y"}},
      "package_inventory":[["p","1","apt"]]})"),
                        allow.get());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::Encode(*out), R"({"certname":"n","values":{"os":{"name":"x"}}})");
}

// Fact sets whose cleaning a shared, unchanged parse must write byte for byte as the
// cleaned copy encodes: keys on both sides of the added members, members the cleaning
// replaces, markup, an empty key and values without members.
const char* const kFactSets[] = {
    R"({"values":{}})",
    R"({"certname":"n","values":{"os":{"name":"x"}},"package_inventory":[["a.b","1","apt"],["a.b","2","apt","x"],
        ["z,#%","3","gem"]]})",
    R"({"a":1,"package_inventory":[["p","1","apt"]],"producer_timestamp":"2024","values":{"":{"x":1},"a":[],
        "all":true,"all_packages":"old","all_packages0":1,"p":{},"packages":{"old":1},"packages0":null,"z":"<&>"},
        "zz":{"<":">"}})",
    R"({"values":{"b":{"c":{"d":[1,2.5,-0.0,1e300]}},"zzz":{}}})",
};

TEST(EncodeCleanFacts, WritesWhatTheCleanedCopyEncodes) {
  auto allow = filter::NewFilter(std::vector<std::string>{"os.name", "z", "all_packages"}, "allow");
  auto deny = filter::NewFilter(std::vector<std::string>{"packages"}, "deny");
  for (const char* text : kFactSets) {
    for (const filter::FieldFilter* f : {static_cast<const filter::FieldFilter*>(nullptr), allow.get(), deny.get()}) {
      for (bool html : {false, true}) {
        const json::EncodeOptions options{.escape_html = html};
        auto want = CleanFacts(J(text), f);
        ASSERT_TRUE(want.has_value()) << text;
        const json::Value shared = J(text);
        auto got = EncodeCleanFacts(shared, f, options);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, json::Encode(*want, options)) << text << (f ? " filtered" : "") << (html ? " html" : "");
        EXPECT_EQ(shared, J(text)) << "the shared parse changed: " << text;
      }
    }
  }
  // One pinned whole.
  auto got = EncodeCleanFacts(J(kFactSets[2]), nullptr, {.escape_html = true});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"a":1,"producer_timestamp":"2024","values":{"":{"x":1},"a":[],"all":true,)"
                  R"("all_packages":["p"],"all_packages0":1,"p":{},"packages":{"apt":{"p":"1"}},"packages0":null,)"
                  R"("z":"\u003c\u0026\u003e"},"zz":{"\u003c":"\u003e"}})");
}

TEST(EncodeCleanFacts, RefusesWhatCleanFactsRefuses) {
  for (const char* text : {R"({"values":{},"package_inventory":[["a","1"]]})", R"({"values":[],"package_inventory":[["a"]]})",
                           R"({"values":[1]})", R"({"package_inventory":"junk"})", "[]", "null"}) {
    auto want = CleanFacts(J(text), nullptr);
    auto got = EncodeCleanFacts(J(text), nullptr, {});
    auto paths = CleanFactsLeafPaths(J(text));
    ASSERT_FALSE(want.has_value()) << text;
    ASSERT_FALSE(got.has_value()) << text;
    ASSERT_FALSE(paths.has_value()) << text;
    EXPECT_EQ(got.error().Text(), want.error().Text()) << text;
    EXPECT_EQ(paths.error().Text(), want.error().Text()) << text;
  }
}

TEST(Event, EncodesQueryValuesSortedAndTrimmed) {
  auto e = DecodeEvent(R"({"certname":"x","producer_timestamp":"2020-01-01T00:00:00Z","values":{"b":2,"a":1}})");
  ASSERT_TRUE(e.has_value());
  e->Certname = "nodeE";
  e->ProducerTimestamp = *time::Time::ParseMillis("2024-01-02T03:04:05.600+01:00");
  EXPECT_EQ(EncodeEvent(*e),
            R"({"certname":"nodeE","producer_timestamp":"2024-01-02T03:04:05.6+01:00","values":{"a":1,"b":2}})");
  EXPECT_EQ(EncodeEvent(Event{}), R"({"certname":"","producer_timestamp":"0001-01-01T00:00:00Z","values":null})");
  // Numbers travel as doubles; markup is escaped in stored documents.
  auto big = DecodeEvent(R"({"values":{"n":9007199254740993,"h":"<b>"}})");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(EncodeEvent(*big),
            R"({"certname":"","producer_timestamp":"0001-01-01T00:00:00Z","values":{"h":"\u003cb\u003e","n":9007199254740992}})");
  for (const char* bad : {R"({"values":[1]})", R"({"producer_timestamp":"2020"})", R"({"certname":1})", "[]"}) {
    EXPECT_FALSE(DecodeEvent(bad).has_value()) << bad;
  }
}

TEST(CleanReport, ValuesTimeAndCertname) {
  auto report = types::DecodeReport(R"({"certname":"n1","resources":[{"resource_type":"T","resource_title":"x",
      "failed":true}]})");
  ASSERT_TRUE(report.has_value());
  auto allow = filter::NewFilter(std::vector<std::string>{"failed_resources"}, "allow");
  auto doc = CleanReport(*report, *time::Time::ParseMillis("2024-01-02T03:04:05.000Z"), allow.get());
  EXPECT_EQ(json::Encode(doc),
            R"({"values":{"failed_resources":["T.x"]},"producer_timestamp":"2024-01-02T03:04:05Z","certname":"n1"})");
}

}  // namespace
}  // namespace nta::backends
