/*
 * Pins the region configuration's behaviour through its public calls: records are built blank or
 * parsed from JSON text, then the filters, flags, merge, masking and JSON output derived from them
 * are compared with literal values. Each test makes its own records, so the tests share no state
 * and run in any order. The last one holds the two output routes against each other, the directly
 * written text and the encoded document, so a member added to one route alone shows up there.
 */
#include "config/region.h"

#include <gtest/gtest.h>

namespace nta::config {
namespace {

// A filter without a list yields an empty vector, so the size checks below fail cleanly instead of
// reading an absent value.
std::vector<std::string> Paths(const filter::FieldFilter& f) { return f.Raw().value_or(std::vector<std::string>{}); }

// Fixes the defaults a region starts with: the job switches are on, while set-up, the Slack and
// e-mail alerts and the Kube frontend are off. The empty filter lists still produce 18 fact paths
// and 9 report paths.
TEST(RegionConfig, BlankRecordAndItsFilters) {
  RegionConfig r = BlankRegionConfig();
  EXPECT_EQ(r.SetupComplete, Flag(false));
  EXPECT_EQ(r.Jobs.Enabled, Flag(true));
  EXPECT_EQ(r.Jobs.ChangeDetection.Enabled, Flag(true));
  EXPECT_EQ(r.Jobs.LostNodes.Enabled, Flag(true));
  EXPECT_EQ(r.Jobs.Autogroups.Enabled, Flag(true));
  EXPECT_EQ(r.Jobs.TessaryAlerts.SlackEnabled, Flag(false));
  EXPECT_EQ(r.Jobs.TessaryAlerts.EmailEnabled, Flag(false));
  EXPECT_EQ(r.Frontends.Kube.Enabled, Flag(false));
  EXPECT_EQ(r.Jobs.ChangeDetection.ScanSize, 0);
  EXPECT_EQ(r.Jobs.ChangeDetection.RunTime, "");

  auto facts = Paths(r.FactFilters());
  ASSERT_EQ(facts.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(facts.begin(), facts.begin() + 3),
            (std::vector<std::string>{"all_packages", "blockdevices", "clientversion"}));
  // The defaults come out sorted as well, so the order of the built-in list does not show in the
  // filter.
  EXPECT_TRUE(std::is_sorted(facts.begin(), facts.end()));
  auto reports = Paths(r.ReportFilters());
  ASSERT_EQ(reports.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(reports.begin(), reports.begin() + 3),
            (std::vector<std::string>{"all_modules", "corrected_resources", "failed_resources"}));

  FilterSet set = r.AllFilters();
  ASSERT_EQ(set.size(), 3u);
  // Checked before the lookup because operator[] on a map inserts a missing key with a null
  // pointer, which would let the next line pass for an absent entry. The key is there and its
  // pointer is null, so users of the set must test the pointer before following it.
  ASSERT_TRUE(set.count(types::FilterConfigType::FactArchive));
  EXPECT_EQ(set[types::FilterConfigType::FactArchive], nullptr);
  EXPECT_EQ(Paths(*set[types::FilterConfigType::Facts]), facts);
}

// Covers how the lists combine, with names that occur in several lists at once to show which are
// merged, which are dropped and which are kept as given.
TEST(RegionConfig, FilterRules) {
  auto r = ParseRegionConfig(
      R"({"filters":{"facts":{"fields":["os.name","kernel"]},"packages":{"fields":["bash","kernel"]},
          "fact_archive":{"fields":["z","a","z"]},"reports":{"fields":["metrics","zz"]}},
          "required_filters":{"facts":{"fields":["kernel"]},"reports":{"fields":["ignored"]}}})");
  ASSERT_TRUE(r) << r.error().Text();
  // The facts are the union of facts, packages and required facts, sorted and without repeats:
  // "kernel" stands in all three lists and comes out once, "bash" comes from packages alone. A
  // non-empty required list also keeps the 18 defaults out.
  EXPECT_EQ(Paths(r->FactFilters()), (std::vector<std::string>{"bash", "kernel", "os.name"}));
  auto archive = r->FactArchiveFilters();
  EXPECT_EQ(archive.Type(), "deny");
  EXPECT_EQ(Paths(archive), (std::vector<std::string>{"z", "a", "z"}));  // as they stand
  // The nine fixed paths come first and already hold "metrics", so of the two configured names
  // only "zz" is added: 9 + 1 = 10. The required report name "ignored" would have made it 11.
  auto reports = Paths(r->ReportFilters());
  EXPECT_EQ(reports.size(), 10u);
  EXPECT_EQ(reports.back(), "zz");
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "metrics"), 1);
  // The record's own lists are untouched.
  EXPECT_EQ(*r->Filters.Facts.Fields, (std::vector<std::string>{"os.name", "kernel"}));

  json::Value doc = {{"os", {{"name", "Debian"}, {"family", "Debian"}}}, {"kernel", "Linux"}};
  EXPECT_EQ(r->ChangeAlertFilters().Filter(doc), doc);  // no change alerts: passes everything
  auto alerts = ParseRegionConfig(R"({"filters":{"change_alerts":{"fields":["os.name"]}}})");
  ASSERT_TRUE(alerts);
  // A dotted path keeps its place in the nesting: "os.name" leaves the "os" object with "name"
  // alone, and "family" and "kernel" are dropped.
  EXPECT_EQ(alerts->ChangeAlertFilters().Filter(doc), (json::Value{{"os", {{"name", "Debian"}}}}));
}

TEST(RegionConfig, StoredFormFlagsMergeAndMask) {
  auto stored = ParseRegionConfig(R"({"jobs":{"enabled":false,"lost_nodes":{"percentage_threshold":0.5,
      "host_filter":{"certname":{"equalTo":"web1"},"timestamp":{"greaterThan":"2024-01-02T03:04:05.5Z"},
      "AND":[{"factFilter":{"name":"os.name","like":"Deb%"}}]}},
      "user_alerts":[{"action":"notify","run_time":"0 * * * *"}]}})");
  ASSERT_TRUE(stored) << stored.error().Text();
  // Parsing leaves absent flags unset, and this call fills only those. The stored false of
  // jobs.enabled therefore survives, while the unmentioned change detection flag becomes true.
  stored->CleanBools();
  EXPECT_EQ(stored->Jobs.Enabled, Flag(false));
  EXPECT_EQ(stored->Jobs.ChangeDetection.Enabled, Flag(true));
  EXPECT_EQ(stored->Jobs.LostNodes.Filter.Certname.EqualTo, "web1");
  ASSERT_TRUE(stored->Jobs.LostNodes.Filter.And.has_value());
  EXPECT_EQ((*stored->Jobs.LostNodes.Filter.And)[0].FactFilter.Like, "Deb%");
  ASSERT_TRUE(stored->Jobs.UserAlerts);
  EXPECT_EQ((*stored->Jobs.UserAlerts)[0].Action, "notify");

  json::Ordered j = stored->ToJSON();
  EXPECT_FALSE(j.contains("frontends"));
  EXPECT_EQ(j["jobs"]["lost_nodes"]["host_filter"]["timestamp"]["greaterThan"], "2024-01-02T03:04:05.5Z");
  // An unset time is written as null, whereas an empty "OR" list or "like" text is left out
  // altogether. Readers of the stored form meet both ways of saying "not given".
  EXPECT_TRUE(j["jobs"]["lost_nodes"]["host_filter"]["timestamp"]["lessThan"].is_null());
  EXPECT_FALSE(j["jobs"]["lost_nodes"]["host_filter"].contains("OR"));
  EXPECT_FALSE(j["jobs"]["lost_nodes"]["host_filter"]["factFilter"].contains("like"));
  EXPECT_EQ(j["jobs"]["lost_nodes"]["host_filter"]["AND"][0]["factFilter"]["like"], "Deb%");
  // Comparing the texts of two generations shows that nothing the writer emits is lost or altered
  // when read back.
  auto again = ParseRegionConfig(stored->ToJSONText());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ToJSONText(), stored->ToJSONText());

  // Default-constructed rather than blank: its flags stay unset, so the merge is driven by the
  // list and the number alone. The list is present but empty, which counts as set; the zero scan
  // size counts as not set.
  RegionConfig src;
  src.Filters.Facts.Fields = std::vector<std::string>{};
  src.Jobs.ChangeDetection.ScanSize = 0;
  RegionConfig dst = *stored;
  dst.Filters.Facts.Fields = std::vector<std::string>{"a"};
  dst.Jobs.ChangeDetection.ScanSize = 7;
  dst.Merge(src);
  EXPECT_EQ(dst.Filters.Facts.Fields, TextList(std::vector<std::string>{}));  // a given list replaces
  EXPECT_EQ(dst.Jobs.ChangeDetection.ScanSize, 7);                            // zero never does

  dst.Frontends.ZROrchastrator.Token = "tok";
  ASSERT_TRUE(dst.DestroySecrets());
  EXPECT_EQ(dst.Frontends.ZROrchastrator.Token, "****");
}

// The text is written straight from the tables; it must be the encoder's text of the
// document, byte for byte, for every member kind and every omit rule.
TEST(RegionConfig, TextIsTheEncodedDocument) {
  // Escapes of every kind: quotes, backslash, control bytes, U+2028, HTML characters
  // (kept as they are), invalid UTF-8 (U+FFFD), and text long enough to cross the
  // encoder's eight-byte steps.
  const std::string odd = std::string("q\"b\\s/\n\t\x01 <a&b> \xe2\x80\xa8 bad\xff end ") + std::string(40, 'x');
  // Builds one host filter object. `inner` goes in after the last member, so it must be empty or
  // begin with a comma; that is how filters are nested below.
  auto host = [&](std::string_view inner) {
    return std::string(R"({"certname":{"equalTo":)") + json::Quote(odd) +
           R"(,"regexpMatch":"^w"},"timestamp":{"equalTo":"2024-01-02T03:04:05.5Z","lessThan":"2025-06-01T00:00:00Z"},)"
           R"("factFilter":{"name":"n","equalTo":"","like":"%a%","isNotNull":true},)"
           R"("pathFilter":{"storagetype":"Index","indextype":"Facts","paths":[{"name":"a.b","type":"String"},{}]})" +
           std::string(inner) + "}";
  };
  // Uses values that a careless writer would change: the scan size is -(2^53 + 1), which a double
  // would round to -9007199254740992, and null, empty and absent members stand side by side.
  const std::string full =
      R"({"setup_complete":true,"required_filters":{"facts":{"fields":["a","b"]},"reports":{"fields":[]}},)"
      R"("filters":{"facts":{"fields":[)" + json::Quote(odd) + R"(,""]},"packages":{"fields":null}},)"
      R"("jobs":{"change_detection":{"enabled":false,"max_duration":"1h","scan_size":-9007199254740993,)"
      R"("run_time":"02:00","run_interval":"6h","webhook_destination":)" + json::Quote(odd) + R"(,"target_index":"t"},)"
      R"("lost_nodes":{"enabled":true,"percentage_threshold":0.1,"missing_threshold":"2d","host_filter":)" +
      host(R"(,"AND":[)" + host(R"(,"NOT":[{}])") + R"(,{}],"OR":[])") +
      R"(},"autogroups":{"enabled":null,"run_time":"x"},"user_alerts":[{"action":"a","run_time":"r"},{}],)"
      R"("tessary_alerts":{"workflow_name":"w","slack_enabled":true,"email_recipients":"e@x"},"enabled":false}})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"empty user alerts and odd numbers",
       R"({"jobs":{"user_alerts":[],"lost_nodes":{"percentage_threshold":1e300}},"setup_complete":null})"},
      {"tiny and large percentages", R"({"jobs":{"lost_nodes":{"percentage_threshold":1e-7}}})"},
      {"full", full},
  };
  // Equality alone would accept two routes that are wrong in the same way, so the text must also
  // parse as JSON.
  auto check = [](const std::string& name, const RegionConfig& cfg) {
    SCOPED_TRACE(name);
    std::string text = cfg.ToJSONText();
    EXPECT_EQ(text, json::Encode(cfg.ToJSON()));
    EXPECT_TRUE(json::Parse(text)) << text;
  };
  check("blank", BlankRegionConfig());
  for (const auto& [name, text] : cases) {
    auto cfg = ParseRegionConfig(text);
    ASSERT_TRUE(cfg) << name << ": " << cfg.error().Text();
    check(name, *cfg);
  }
  // The omit rules are seen in the full text: empty AND/OR lists and an empty like are
  // left out, a given empty list elsewhere is kept.
  auto cfg = ParseRegionConfig(full);
  ASSERT_TRUE(cfg);
  std::string text = cfg->ToJSONText();
  EXPECT_EQ(text.find("\"OR\""), std::string::npos);
  EXPECT_NE(text.find("\"AND\":[{"), std::string::npos);
  EXPECT_NE(text.find("\"reports\":{\"fields\":[]}"), std::string::npos);
  auto likes = [](const std::string& t) {
    size_t n = 0;
    // Resumes one character after each hit, so the loop ends once the last occurrence is passed.
    for (size_t at = t.find("\"like\""); at != std::string::npos; at = t.find("\"like\"", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(likes(text), 2u);  // the host filter and its AND element
  // Clears the outer filter's text only; the copy inside the AND element keeps the count at one.
  cfg->Jobs.LostNodes.Filter.FactFilter.Like.clear();
  EXPECT_EQ(likes(cfg->ToJSONText()), 1u);
  check("like cleared", *cfg);
  // Unset differs from false and from an empty list, so both members are tried in this third state
  // too.
  cfg->SetupComplete.reset();
  cfg->Jobs.UserAlerts.reset();
  check("unset flag and list", *cfg);
}

}  // namespace
}  // namespace nta::config
