/*
 * Checks decoding and flattening from the outside: most tests pass JSON text through Flatten,
 * which decodes it and calls Deflatten, and compare parts of the result. Others call ModuleOf or
 * DecodeReport directly. Where encoded text is compared, the expected strings have their object
 * keys in alphabetical order and fix the difference between null and an empty list.
 */
#include "types/report.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace nta::types {
namespace {

// Each call decodes a fresh Report, so the changes Deflatten makes in place do not carry over from
// one call to the next.
json::Value Flatten(std::string_view text) {
  auto report = DecodeReport(text);
  EXPECT_TRUE(report.has_value()) << (report ? "" : report.error().Text());
  // EXPECT_TRUE records a failure but does not stop, so this return keeps Deflatten from being
  // called on an error. The caller then gets a null value.
  if (!report) return nullptr;
  return report->Deflatten();
}

// With no resources the failed list is still [], because Deflatten resets it, while the corrected
// and skipped lists stay null.
TEST(Deflatten, EmptyReport) {
  EXPECT_EQ(json::Encode(Flatten("{}")),
            R"({"all_modules":[],"corrected_resources":null,"failed_resources":[],"metrics":{},)"
            R"("modules":{},"resources":{},"skipped_resources":null})");
}

// "time"/"total" is sent twice, 1.5 and then 2.25, and the later value stays. The empty category
// lands under "count".
TEST(Deflatten, MetricsByCategoryWithCountDefault) {
  auto out = Flatten(R"({"metrics":[{"category":"time","name":"total","value":1.5},
      {"category":"","name":"total","value":3},{"category":"time","name":"total","value":2.25}]})");
  EXPECT_EQ(json::Encode(out["metrics"]), R"({"count":{"total":3},"time":{"total":2.25}})");
}

struct StatusCase {
  const char* name;
  const char* resource;  // members of one resource of type T, title x
  int failures;
  const char* status;
  const char* list;  // the list it lands in, or ""
};

class ResourceStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ResourceStatus, FailuresStatusAndList) {
  const auto& c = GetParam();
  // Doubled braces are fmt's escape for single ones. Braces inside c.resource need no escape,
  // since fmt does not interpret its arguments.
  auto out = Flatten(fmt::format(R"({{"resources":[{{"resource_type":"T","resource_title":"x",{}}}]}})",
                                 c.resource));
  const auto& r = out["resources"]["T"]["x"];
  EXPECT_EQ(r["failures"], c.failures);
  EXPECT_EQ(r["status"], c.status);
  for (const char* list : {"failed_resources", "corrected_resources", "skipped_resources"}) {
    bool listed = out[list].is_array() && !out[list].empty();
    // An empty c.list equals none of the three names, so such a case requires that no list holds
    // the resource.
    EXPECT_EQ(listed, std::string_view(c.list) == list) << list;
    if (listed) {
      EXPECT_EQ(json::Encode(out[list]), R"(["T.x"])");
    }
  }
}

// The rows cover counting and precedence. "PlusFailedToRestart" has two failed events and the
// flag, 2 + 1 = 3; "UploadedFailuresCountOn" starts at the uploaded 2 and adds 1 for `failed`.
// "CorrectiveBeatsSkipped" also sends status "x", which the computed status must replace.
INSTANTIATE_TEST_SUITE_P(
    Table, ResourceStatus,
    ::testing::Values(
        StatusCase{"TwoFailedEvents", R"("failed":false,"events":[{"status":"failure"},{"status":"failure"}])", 2,
                   "failure", "failed_resources"},
        StatusCase{"PlusFailedToRestart",
                   R"("failed_to_restart":true,"events":[{"status":"failure"},{"status":"failure"}])", 3,
                   "failure", "failed_resources"},
        StatusCase{"UploadedFailuresCountOn", R"("failures":2,"failed":true)", 3, "failure", "failed_resources"},
        StatusCase{"CaseDiffersDoesNotCount", R"("events":[{"status":"Failure"},{"status":"success"}])", 0,
                   "unchanged", ""},
        StatusCase{"CorrectiveBeatsSkipped", R"("corrective_change":true,"skipped":true,"status":"x")", 0,
                   "corrective_change", "corrected_resources"},
        StatusCase{"Skipped", R"("skipped":true)", 0, "skipped", "skipped_resources"},
        StatusCase{"FailureBeatsCorrective", R"("failed":true,"corrective_change":true)", 1, "failure",
                   "failed_resources"}),
    [](const auto& info) { return std::string(info.param.name); });

// "old.f" must vanish although no resource failed, while "old.s" stays ahead of the newly skipped
// A.1. B.2 is unchanged and joins no list.
TEST(Deflatten, ListsKeepUploadedSkippedDropUploadedFailed) {
  auto out = Flatten(R"({"failed_resources":["old.f"],"skipped_resources":["old.s"],"corrected_resources":[],
      "resources":[{"resource_type":"A","resource_title":"1","skipped":true},
                   {"resource_type":"B","resource_title":"2"}]})");
  EXPECT_EQ(json::Encode(out["failed_resources"]), "[]");
  EXPECT_EQ(json::Encode(out["skipped_resources"]), R"(["old.s","A.1"])");
  // An uploaded empty list stays a list; an absent one stays null until a resource joins it.
  EXPECT_EQ(json::Encode(out["corrected_resources"]), "[]");
  // An explicit null must act like an absent key: neither list comes into being, because the one
  // resource is unchanged.
  auto none = Flatten(R"({"skipped_resources":null,"resources":[{"resource_type":"A","resource_title":"1"}]})");
  EXPECT_TRUE(none["skipped_resources"].is_null());
  EXPECT_TRUE(none["corrected_resources"].is_null());
}

// Two elements of the first path name "Base", so its resource path is expected twice there but the
// module once in all_modules. "Stage[main]" and "File[/tmp/x]" hold characters outside the pattern
// and add nothing.
TEST(Deflatten, ModulesFromContainmentPath) {
  auto out = Flatten(R"({"resources":[{"resource_type":"File","resource_title":"/etc/hosts",
      "containment_path":["Stage[main]","Base::Hosts","Base::Hosts::Entry","File[/tmp/x]"]},
      {"resource_type":"Svc","resource_title":"a.b","containment_path":["Main","Apache::Vhost"]}]})");
  auto modules = out["all_modules"].get<std::vector<std::string>>();
  // Sorted before comparing, so this test does not depend on the order in which modules are met.
  std::sort(modules.begin(), modules.end());
  EXPECT_EQ(modules, (std::vector<std::string>{"Apache", "Base", "Main"}));
  EXPECT_EQ(json::Encode(out["modules"]),
            R"({"Apache":["resources.Svc.a.b"],"Base":["resources.File./etc/hosts","resources.File./etc/hosts"],)"
            R"("Main":["resources.Svc.a.b"]})");
  // Type and title are keys as they stand.
  EXPECT_TRUE(out["resources"]["Svc"].contains("a.b"));
}

// "Apache::" and "::Apache" fail because each "::" needs a word on both sides; "Ünïcode" fails
// because \w covers ASCII only.
TEST(ModuleOf, Pattern) {
  struct Case {
    const char* element;
    std::optional<std::string> module;
  };
  for (const auto& c : std::vector<Case>{{"Apache::Vhost", "Apache"},
                                         {"Main", "Main"},
                                         {"a_1::b::c", "a_1"},
                                         {"Stage[main]", std::nullopt},
                                         {"Apache::", std::nullopt},
                                         {"::Apache", std::nullopt},
                                         {"Ünïcode", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(ModuleOf(c.element), c.module) << c.element;
  }
}

// Resource x shows that the fraction .600 is written as .6 with its offset kept, and that an
// event's unsent fields appear as empty texts. Resource y sends only type and title and shows the
// defaults.
TEST(Deflatten, ResourceObjectCarriesJsonKeys) {
  auto out = Flatten(R"({"resources":[{"resource_type":"T","resource_title":"x","line":7,"file":"f.pp",
      "timestamp":"2024-01-02T03:04:05.600+01:00","events":[{"status":"success","name":"n"}]},
      {"resource_type":"T","resource_title":"y"}]})");
  const auto& x = out["resources"]["T"]["x"];
  EXPECT_EQ(x["timestamp"], "2024-01-02T03:04:05.6+01:00");
  EXPECT_EQ(x["line"], 7);
  EXPECT_EQ(x["events"][0]["name"], "n");
  EXPECT_EQ(x["events"][0]["old_value"], "");
  const auto& y = out["resources"]["T"]["y"];
  EXPECT_EQ(y["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(y["events"].is_null());
  EXPECT_TRUE(y["containment_path"].is_null());
  // Counts the keys to_json writes for a resource, so a key added or removed there must change
  // this number too.
  EXPECT_EQ(y.size(), 13u);
}

// With both spellings present, the value comes from "environmnet"; "environment" alone is ignored
// without an error and leaves the field empty.
TEST(DecodeReport, EnvironmentKeyAsSpelled) {
  auto r = DecodeReport(R"({"environment":"prod","environmnet":"dev","report_format":12})");
  // ASSERT ends the test here on failure, as the next lines dereference the result.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Environment, "dev");
  EXPECT_EQ(r->ReportFormat, 12);
  auto only = DecodeReport(R"({"environment":"prod"})");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->Environment, "");
}

// The texts fail at different stages: "{" in the parser, "[1]" at the check for an object,
// "yesterday" in the time parser, and the others at a field's type check, including fields nested
// in a resource.
TEST(DecodeReport, RefusesWrongTypes) {
  for (const char* text : {R"({"report_format":1.5})", R"({"resources":[{"line":2.5}]})",
                           R"({"failed_resources":"a"})", R"({"producer_timestamp":"yesterday"})",
                           R"({"start_time":12})", R"({"noop":"true"})", R"({"metrics":{}})", "[1]",
                           R"({"resources":[{"containment_path":[1]}]})", "{"}) {
    EXPECT_FALSE(DecodeReport(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace nta::types
