#include "config/region.h"

#include <gtest/gtest.h>

namespace nta::config {
namespace {

std::vector<std::string> Paths(const filter::FieldFilter& f) { return f.Raw().value_or(std::vector<std::string>{}); }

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
  EXPECT_TRUE(std::is_sorted(facts.begin(), facts.end()));
  auto reports = Paths(r.ReportFilters());
  ASSERT_EQ(reports.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(reports.begin(), reports.begin() + 3),
            (std::vector<std::string>{"all_modules", "corrected_resources", "failed_resources"}));

  FilterSet set = r.AllFilters();
  ASSERT_EQ(set.size(), 3u);
  ASSERT_TRUE(set.count(types::FilterConfigType::FactArchive));
  EXPECT_EQ(set[types::FilterConfigType::FactArchive], nullptr);
  EXPECT_EQ(Paths(*set[types::FilterConfigType::Facts]), facts);
}

TEST(RegionConfig, FilterRules) {
  auto r = ParseRegionConfig(
      R"({"filters":{"facts":{"fields":["os.name","kernel"]},"packages":{"fields":["bash","kernel"]},
          "fact_archive":{"fields":["z","a","z"]},"reports":{"fields":["metrics","zz"]}},
          "required_filters":{"facts":{"fields":["kernel"]},"reports":{"fields":["ignored"]}}})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Paths(r->FactFilters()), (std::vector<std::string>{"bash", "kernel", "os.name"}));
  auto archive = r->FactArchiveFilters();
  EXPECT_EQ(archive.Type(), "deny");
  EXPECT_EQ(Paths(archive), (std::vector<std::string>{"z", "a", "z"}));  // as they stand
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
  EXPECT_EQ(alerts->ChangeAlertFilters().Filter(doc), (json::Value{{"os", {{"name", "Debian"}}}}));
}

TEST(RegionConfig, StoredFormFlagsMergeAndMask) {
  auto stored = ParseRegionConfig(R"({"jobs":{"enabled":false,"lost_nodes":{"percentage_threshold":0.5,
      "host_filter":{"certname":{"equalTo":"web1"},"timestamp":{"greaterThan":"2024-01-02T03:04:05.5Z"},
      "AND":[{"factFilter":{"name":"os.name","like":"Deb%"}}]}},
      "user_alerts":[{"action":"notify","run_time":"0 * * * *"}]}})");
  ASSERT_TRUE(stored) << stored.error().Text();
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
  EXPECT_TRUE(j["jobs"]["lost_nodes"]["host_filter"]["timestamp"]["lessThan"].is_null());
  EXPECT_FALSE(j["jobs"]["lost_nodes"]["host_filter"].contains("OR"));
  EXPECT_FALSE(j["jobs"]["lost_nodes"]["host_filter"]["factFilter"].contains("like"));
  EXPECT_EQ(j["jobs"]["lost_nodes"]["host_filter"]["AND"][0]["factFilter"]["like"], "Deb%");
  auto again = ParseRegionConfig(stored->ToJSONText());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ToJSONText(), stored->ToJSONText());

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

}  // namespace
}  // namespace nta::config
