// The per-region configuration and the document filters derived from it.
//
// The JSON form is the stored form (key "nta-region-config" of the region) and the
// administration API's. Frontends have no JSON key: a record read from the store always
// carries blank frontend settings.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/record.h"
#include "filter/filter.h"
#include "types/ids.h"

namespace nta::config {

struct FilterConfig {
  TextList Fields;
  static const RecordDesc& Describe();
};

struct FiltersConfig {
  FilterConfig Facts;
  FilterConfig FactArchive;
  FilterConfig Reports;
  FilterConfig Packages;
  FilterConfig ChangeAlerts;
  static const RecordDesc& Describe();
};

struct StringFilter {
  std::string EqualTo;
  std::string RegexpMatch;
  static const RecordDesc& Describe();
};

struct TimeFilter {
  OptionalTime EqualTo;
  OptionalTime GreaterThan;
  OptionalTime LessThan;
  OptionalTime GreaterThanOrEqualTo;
  OptionalTime LessThanOrEqualTo;
  static const RecordDesc& Describe();
};

struct JSONFilter {
  std::string Name;
  std::string EqualTo;
  std::string Like;
  std::string GreaterThan;
  std::string LessThan;
  std::string GreaterThanOrEqualTo;
  std::string LessThanOrEqualTo;
  std::string RegexpMatch;
  bool IsNotNull = false;
  static const RecordDesc& Describe();
};

struct PathRequest {
  std::string Name;
  config::Type Type;
  static const RecordDesc& Describe();
};

struct PathFilter {
  config::StorageType StorageType;
  IndexType Index;
  std::optional<std::vector<PathRequest>> Paths;
  static const RecordDesc& Describe();
};

// The stored host predicate of the lost-nodes job.
struct HostFilter {
  StringFilter Certname;
  TimeFilter Timestamp;
  JSONFilter FactFilter;
  config::PathFilter PathFilter;
  std::optional<std::vector<HostFilter>> And;
  std::optional<std::vector<HostFilter>> Or;
  std::optional<std::vector<HostFilter>> Not;
  static const RecordDesc& Describe();
};

struct ChangeDetectionConfig {
  Flag Enabled;
  std::string MaxDuration;
  int64_t ScanSize = 0;
  std::string RunTime;
  std::string RunInterval;
  std::string WebhookDestination;
  std::string TargetIndex;
  static const RecordDesc& Describe();
};

struct LostNodesConfig {
  Flag Enabled;
  std::string MaxDuration;
  std::string RunTime;
  std::string WebhookDestination;
  std::string TargetIndex;
  std::string MissingThreshold;
  double PercentageThreshold = 0;
  HostFilter Filter;
  static const RecordDesc& Describe();
};

struct AutogroupConfig {
  Flag Enabled;
  std::string MaxDuration;
  std::string RunTime;
  static const RecordDesc& Describe();
};

struct CustomAlertConfig {
  std::string Action;
  std::string RunTime;
  static const RecordDesc& Describe();
};

struct TessaryAlertConfig {
  std::string WorkflowName;
  Flag SlackEnabled;
  std::string SlackChannel;
  Flag EmailEnabled;
  std::string EmailRecipients;
  static const RecordDesc& Describe();
};

struct JobsConfig {
  ChangeDetectionConfig ChangeDetection;
  LostNodesConfig LostNodes;
  AutogroupConfig Autogroups;
  std::optional<std::vector<CustomAlertConfig>> UserAlerts;
  TessaryAlertConfig TessaryAlerts;
  Flag Enabled;
  static const RecordDesc& Describe();
};

// A region's filters by kind: keys 0 (facts), 1 (fact archive, may hold no filter) and
// 2 (reports).
using FilterSet = std::map<types::FilterConfigType, std::shared_ptr<const filter::FieldFilter>>;

struct RegionConfig {
  Flag SetupComplete;
  FiltersConfig RequiredFilters;
  FiltersConfig Filters;
  FrontendConfig Frontends;
  JobsConfig Jobs;
  static const RecordDesc& Describe();

  void CleanBools();
  // Plain-mode merge: set members of `src` replace these; a given list replaces the list.
  void Merge(const RegionConfig& src);
  // Masks the frontend token in place; run it on a private copy only.
  Status DestroySecrets();

  FilterSet AllFilters() const;
  filter::DocumentFilter FactFilters() const;
  filter::DocumentFilter FactArchiveFilters() const;
  filter::DocumentFilter ReportFilters() const;
  filter::DocumentFilter ChangeAlertFilters() const;

  // The JSON form (the stored form).
  json::Ordered ToJSON() const;
  std::string ToJSONText() const;
};

// Every member empty, then CleanBools.
RegionConfig BlankRegionConfig();
// Decodes the stored JSON onto a new empty record (no CleanBools).
Result<RegionConfig> ParseRegionConfig(std::string_view text);

// The required facts used when required_filters.facts is empty (18 paths).
const std::vector<std::string>& DefaultFacts();
// The paths always kept in reports (9 paths).
const std::vector<std::string>& FixedReportPaths();

}  // namespace nta::config
