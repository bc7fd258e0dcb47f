/*
 * Describes the records of a region's configuration and builds document filters from the path
 * lists they hold. Each Describe() returns a table tying struct members to their keys and options.
 * The RegionConfig methods for cleaning, merging, clearing secrets and writing JSON hand its table
 * and the object to the generic record functions, as the JSON parser does. The filter methods then
 * read the path lists, in some cases add built-in paths, and pass the result on as an allow or
 * deny filter. Tables and built-in lists are function-local statics, built on first use and shared
 * by later callers.
 */
#include "config/region.h"

#include <algorithm>

namespace nta::config {

namespace {
// Given as the mask of Token in ZROrchestratorFrontendConfig, the one field here that has a mask.
// A string literal lives as long as the program, so the static table can refer to it without
// owning a copy.
constexpr std::string_view kMask = "****";
}  // namespace

// The pattern here holds for the tables below. The static is built once, on the first call, even
// when threads race for it, and the returned reference stays valid for later use. The member
// pointer ties the entry to the struct, while the key texts are the outside format: renaming the
// C++ member leaves existing configuration readable, changing a key does not.
const RecordDesc& FilterConfig::Describe() {
  static const RecordDesc d{"FilterConfig",
                            {Field(&FilterConfig::Fields, {.name = "Fields", .yaml = "fields", .json = "fields"})}};
  return d;
}

// Packages has no document filter of its own: FactFilters adds its paths to the fact filter. The
// other four lists each feed the filter method that matches them.
const RecordDesc& FiltersConfig::Describe() {
  using R = FiltersConfig;
  static const RecordDesc d{
      "FiltersConfig",
      {
          Field(&R::Facts, {.name = "Facts", .yaml = "facts", .json = "facts"}),
          Field(&R::FactArchive, {.name = "FactArchive", .yaml = "fact_archive", .json = "fact_archive"}),
          Field(&R::Reports, {.name = "Reports", .yaml = "reports", .json = "reports"}),
          Field(&R::Packages, {.name = "Packages", .yaml = "packages", .json = "packages"}),
          Field(&R::ChangeAlerts, {.name = "ChangeAlerts", .yaml = "change_alerts", .json = "change_alerts"}),
      }};
  return d;
}

// The frontend tables name YAML keys but no JSON keys, and the Frontends field of RegionConfig
// does the same. Keep the two levels in step when adding a JSON key to either.
const RecordDesc& GCPFrontendConfig::Describe() {
  using R = GCPFrontendConfig;
  static const RecordDesc d{"GCPFrontendConfig",
                            {
                                Field(&R::Project, {.name = "Project", .yaml = "project"}),
                                Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled"}),
                                Field(&R::Endpoint, {.name = "Endpoint", .yaml = "endpoint"}),
                            }};
  return d;
}

// Designated initializers must follow the order in which the options struct declares its members,
// which is why split stands before def wherever both appear. The Schedule default is in cron
// notation and means minutes 0 and 30 of each hour.
const RecordDesc& KubeFrontendConfig::Describe() {
  using R = KubeFrontendConfig;
  static const RecordDesc d{"KubeFrontendConfig",
                            {
                                Field(&R::ConfigPath, {.name = "ConfigPath", .yaml = "config_path", .split = true}),
                                Field(&R::Context, {.name = "Context", .yaml = "context", .def = "default"}),
                                Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled"}),
                                Field(&R::Namespace, {.name = "Namespace", .yaml = "namespace"}),
                                Field(&R::ClusterTag, {.name = "ClusterTag", .yaml = "cluster_tag", .split = true}),
                                Field(&R::Schedule, {.name = "Schedule", .yaml = "schedule", .def = "*/30 * * * *"}),
                            }};
  return d;
}

// Token carries the mask, whereas TokenFile holds a path and has a default instead. Schedule has
// no default here, unlike its namesake in KubeFrontendConfig.
const RecordDesc& ZROrchestratorFrontendConfig::Describe() {
  using R = ZROrchestratorFrontendConfig;
  static const RecordDesc d{"ZROrchestratorFrontendConfig",
                            {
                                Field(&R::BaseURL, {.name = "BaseURL", .yaml = "base_url", .split = true}),
                                Field(&R::TokenFile, {.name = "TokenFile", .yaml = "token_file", .split = true, .def = "/opt/quillmark/nta/token"}),
                                Field(&R::Token, {.name = "Token", .yaml = "token", .mask = kMask}),
                                Field(&R::CAFile, {.name = "CAFile", .yaml = "ca_file", .split = true}),
                                Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled"}),
                                Field(&R::Schedule, {.name = "Schedule", .yaml = "schedule"}),
                            }};
  return d;
}

// The member and its name are spelled ZROrchastrator, but the YAML key and the env text use
// "orchestrator", so a search for one spelling misses the other. It is also the one field here
// that sets env explicitly.
const RecordDesc& FrontendConfig::Describe() {
  using R = FrontendConfig;
  static const RecordDesc d{"FrontendConfig",
                            {
                                Field(&R::GCP, {.name = "GCP", .yaml = "gcp"}),
                                Field(&R::Kube, {.name = "Kube", .yaml = "kube"}),
                                Field(&R::ZROrchastrator, {.name = "ZROrchastrator", .yaml = "zr_orchestrator", .env = "ZR_ORCHESTRATOR"}),
                            }};
  return d;
}

// The comparison filters use camel-case keys such as equalTo, while the job and region settings
// use snake case such as run_time. The keys must match exactly what existing documents contain.
const RecordDesc& StringFilter::Describe() {
  using R = StringFilter;
  static const RecordDesc d{"StringFilter",
                            {
                                Field(&R::EqualTo, {.name = "EqualTo", .yaml = "equalTo", .json = "equalTo"}),
                                Field(&R::RegexpMatch, {.name = "RegexpMatch", .yaml = "regexpMatch", .json = "regexpMatch"}),
                            }};
  return d;
}

const RecordDesc& TimeFilter::Describe() {
  using R = TimeFilter;
  static const RecordDesc d{
      "TimeFilter",
      {
          Field(&R::EqualTo, {.name = "EqualTo", .yaml = "equalTo", .json = "equalTo"}),
          Field(&R::GreaterThan, {.name = "GreaterThan", .yaml = "greaterThan", .json = "greaterThan"}),
          Field(&R::LessThan, {.name = "LessThan", .yaml = "lessThan", .json = "lessThan"}),
          Field(&R::GreaterThanOrEqualTo,
                {.name = "GreaterThanOrEqualTo", .yaml = "greaterThanOrEqualTo", .json = "greaterThanOrEqualTo"}),
          Field(&R::LessThanOrEqualTo,
                {.name = "LessThanOrEqualTo", .yaml = "lessThanOrEqualTo", .json = "lessThanOrEqualTo"}),
      }};
  return d;
}

// Like is the one comparison here marked omit_empty; the other operators do not carry that option.
const RecordDesc& JSONFilter::Describe() {
  using R = JSONFilter;
  static const RecordDesc d{
      "JSONFilter",
      {
          Field(&R::Name, {.name = "Name", .yaml = "name", .json = "name"}),
          Field(&R::EqualTo, {.name = "EqualTo", .yaml = "equalTo", .json = "equalTo"}),
          Field(&R::Like, {.name = "Like", .yaml = "like", .json = "like", .omit_empty = true}),
          Field(&R::GreaterThan, {.name = "GreaterThan", .yaml = "greaterThan", .json = "greaterThan"}),
          Field(&R::LessThan, {.name = "LessThan", .yaml = "lessThan", .json = "lessThan"}),
          Field(&R::GreaterThanOrEqualTo,
                {.name = "GreaterThanOrEqualTo", .yaml = "greaterThanOrEqualTo", .json = "greaterThanOrEqualTo"}),
          Field(&R::LessThanOrEqualTo,
                {.name = "LessThanOrEqualTo", .yaml = "lessThanOrEqualTo", .json = "lessThanOrEqualTo"}),
          Field(&R::RegexpMatch, {.name = "RegexpMatch", .yaml = "regexpMatch", .json = "regexpMatch"}),
          Field(&R::IsNotNull, {.name = "IsNotNull", .yaml = "isNotNull", .json = "isNotNull"}),
      }};
  return d;
}

const RecordDesc& PathRequest::Describe() {
  using R = PathRequest;
  static const RecordDesc d{"PathRequest",
                            {
                                Field(&R::Name, {.name = "Name", .yaml = "name", .json = "name"}),
                                Field(&R::Type, {.name = "Type", .yaml = "type", .json = "type"}),
                            }};
  return d;
}

// Index is stored under the key "indextype", and both compound keys are all lower case, unlike the
// camel case of the neighbouring filters.
const RecordDesc& PathFilter::Describe() {
  using R = PathFilter;
  static const RecordDesc d{"PathFilter",
                            {
                                Field(&R::StorageType, {.name = "StorageType", .yaml = "storagetype", .json = "storagetype"}),
                                Field(&R::Index, {.name = "Index", .yaml = "indextype", .json = "indextype"}),
                                Field(&R::Paths, {.name = "Paths", .yaml = "paths", .json = "paths"}),
                            }};
  return d;
}

// The logical operators have upper-case keys and are marked omit_empty, while the plain conditions
// before them are not.
const RecordDesc& HostFilter::Describe() {
  using R = HostFilter;
  static const RecordDesc d{
      "HostFilter",
      {
          Field(&R::Certname, {.name = "Certname", .yaml = "certname", .json = "certname"}),
          Field(&R::Timestamp, {.name = "Timestamp", .yaml = "timestamp", .json = "timestamp"}),
          Field(&R::FactFilter, {.name = "FactFilter", .yaml = "factFilter", .json = "factFilter"}),
          Field(&R::PathFilter, {.name = "PathFilter", .yaml = "pathFilter", .json = "pathFilter"}),
          Field(&R::And, {.name = "And", .yaml = "AND", .json = "AND", .omit_empty = true}),
          Field(&R::Or, {.name = "Or", .yaml = "OR", .json = "OR", .omit_empty = true}),
          Field(&R::Not, {.name = "Not", .yaml = "NOT", .json = "NOT", .omit_empty = true}),
      }};
  return d;
}

// The default of Enabled is the text "true" in bool_def, an option separate from the def that text
// fields such as Schedule use. The remaining fields declare no default.
const RecordDesc& ChangeDetectionConfig::Describe() {
  using R = ChangeDetectionConfig;
  static const RecordDesc d{
      "ChangeDetectionConfig",
      {
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .json = "enabled", .bool_def = "true"}),
          Field(&R::MaxDuration, {.name = "MaxDuration", .yaml = "max_duration", .json = "max_duration"}),
          Field(&R::ScanSize, {.name = "ScanSize", .yaml = "scan_size", .json = "scan_size"}),
          Field(&R::RunTime, {.name = "RunTime", .yaml = "run_time", .json = "run_time"}),
          Field(&R::RunInterval, {.name = "RunInterval", .yaml = "run_interval", .json = "run_interval"}),
          Field(&R::WebhookDestination,
                {.name = "WebhookDestination", .yaml = "webhook_destination", .json = "webhook_destination"}),
          Field(&R::TargetIndex, {.name = "TargetIndex", .yaml = "target_index", .json = "target_index"}),
      }};
  return d;
}

// The member called Filter is stored under "host_filter", so its key cannot be derived from its
// name.
const RecordDesc& LostNodesConfig::Describe() {
  using R = LostNodesConfig;
  static const RecordDesc d{
      "LostNodesConfig",
      {
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .json = "enabled", .bool_def = "true"}),
          Field(&R::MaxDuration, {.name = "MaxDuration", .yaml = "max_duration", .json = "max_duration"}),
          Field(&R::RunTime, {.name = "RunTime", .yaml = "run_time", .json = "run_time"}),
          Field(&R::WebhookDestination,
                {.name = "WebhookDestination", .yaml = "webhook_destination", .json = "webhook_destination"}),
          Field(&R::TargetIndex, {.name = "TargetIndex", .yaml = "target_index", .json = "target_index"}),
          Field(&R::MissingThreshold,
                {.name = "MissingThreshold", .yaml = "missing_threshold", .json = "missing_threshold"}),
          Field(&R::PercentageThreshold,
                {.name = "PercentageThreshold", .yaml = "percentage_threshold", .json = "percentage_threshold"}),
          Field(&R::Filter, {.name = "Filter", .yaml = "host_filter", .json = "host_filter"}),
      }};
  return d;
}

const RecordDesc& AutogroupConfig::Describe() {
  using R = AutogroupConfig;
  static const RecordDesc d{
      "AutogroupConfig",
      {
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .json = "enabled", .bool_def = "true"}),
          Field(&R::MaxDuration, {.name = "MaxDuration", .yaml = "max_duration", .json = "max_duration"}),
          Field(&R::RunTime, {.name = "RunTime", .yaml = "run_time", .json = "run_time"}),
      }};
  return d;
}

// Unlike the change detection, lost nodes and autogroup jobs, this record has no Enabled field.
const RecordDesc& CustomAlertConfig::Describe() {
  using R = CustomAlertConfig;
  static const RecordDesc d{"CustomAlertConfig",
                            {
                                Field(&R::Action, {.name = "Action", .yaml = "action", .json = "action"}),
                                Field(&R::RunTime, {.name = "RunTime", .yaml = "run_time", .json = "run_time"}),
                            }};
  return d;
}

// Neither SlackEnabled nor EmailEnabled declares a bool_def, in contrast to the Enabled fields of
// the job records.
const RecordDesc& TessaryAlertConfig::Describe() {
  using R = TessaryAlertConfig;
  static const RecordDesc d{
      "TessaryAlertConfig",
      {
          Field(&R::WorkflowName, {.name = "WorkflowName", .yaml = "workflow_name", .json = "workflow_name"}),
          Field(&R::SlackEnabled, {.name = "SlackEnabled", .yaml = "slack_enabled", .json = "slack_enabled"}),
          Field(&R::SlackChannel, {.name = "SlackChannel", .yaml = "slack_channel", .json = "slack_channel"}),
          Field(&R::EmailEnabled, {.name = "EmailEnabled", .yaml = "email_enabled", .json = "email_enabled"}),
          Field(&R::EmailRecipients, {.name = "EmailRecipients", .yaml = "email_recipients", .json = "email_recipients"}),
      }};
  return d;
}

// Enabled here is separate from the Enabled fields inside the single jobs, and has the same "true"
// default.
const RecordDesc& JobsConfig::Describe() {
  using R = JobsConfig;
  static const RecordDesc d{
      "JobsConfig",
      {
          Field(&R::ChangeDetection, {.name = "ChangeDetection", .yaml = "change_detection", .json = "change_detection"}),
          Field(&R::LostNodes, {.name = "LostNodes", .yaml = "lost_nodes", .json = "lost_nodes"}),
          Field(&R::Autogroups, {.name = "Autogroups", .yaml = "autogroups", .json = "autogroups"}),
          Field(&R::UserAlerts, {.name = "UserAlerts", .yaml = "user_alerts", .json = "user_alerts"}),
          Field(&R::TessaryAlerts, {.name = "TessaryAlerts", .yaml = "tessary_alerts", .json = "tessary_alerts"}),
          Field(&R::Enabled, {.name = "Enabled", .yaml = "enabled", .json = "enabled", .bool_def = "true"}),
      }};
  return d;
}

// This is the root table, the one the methods below and ParseRegionConfig pass to the record
// functions. A field left out of it is unknown to all of them, even if the struct declares it.
const RecordDesc& RegionConfig::Describe() {
  using R = RegionConfig;
  static const RecordDesc d{
      "RegionConfig",
      {
          Field(&R::SetupComplete, {.name = "SetupComplete", .yaml = "setup_complete", .json = "setup_complete"}),
          Field(&R::RequiredFilters, {.name = "RequiredFilters", .yaml = "required_filters", .json = "required_filters"}),
          Field(&R::Filters, {.name = "Filters", .yaml = "filters", .json = "filters"}),
          Field(&R::Frontends, {.name = "Frontends", .yaml = "frontends"}),
          Field(&R::Jobs, {.name = "Jobs", .yaml = "jobs", .json = "jobs"}),
      }};
  return d;
}

void RegionConfig::CleanBools() { record::CleanBools(Describe(), this); }
// Merges src into this object. The last argument is fixed to false here, so callers of this method
// cannot choose it.
void RegionConfig::Merge(const RegionConfig& src) { record::Merge(Describe(), this, &src, false); }
// Works on this object in place, so copy the configuration first if its secrets are still needed.
// The returned Status has to be checked, as the operation can fail.
Status RegionConfig::DestroySecrets() { return record::DestroySecrets(Describe(), this); }
json::Ordered RegionConfig::ToJSON() const { return record::ToJSON(Describe(), this); }
std::string RegionConfig::ToJSONText() const { return record::ToJSONText(Describe(), this); }

// A default-constructed configuration after CleanBools. ParseRegionConfig does not take this step,
// so the two can differ even when the parsed text is just null.
RegionConfig BlankRegionConfig() {
  RegionConfig cfg;
  cfg.CleanBools();
  return cfg;
}

// Parses the JSON text first and then fills the record from the value. An error in either step
// returns early, and since cfg is local, a half-filled configuration never reaches the caller.
Result<RegionConfig> ParseRegionConfig(std::string_view text) {
  auto value = json::Parse(text);
  NTA_TRY(value);
  RegionConfig cfg;
  // A JSON null counts as a valid, empty configuration: the result is a default-constructed
  // record, not an error.
  if (value->is_null()) return cfg;
  NTA_TRY(record::FromJSON(RegionConfig::Describe(), &cfg, *value));
  return cfg;
}

// Used by FactFilters only while no required facts are configured. Dots separate the levels of a
// path, so "mountpoints./.available_bytes" goes through the key "/". The order here has no effect,
// because FactFilters sorts the combined list.
const std::vector<std::string>& DefaultFacts() {
  static const std::vector<std::string> facts = {
      "kernel",           "kernelversion",      "os.release.full",
      "os.release.major", "os.family",          "os.name",
      "clientversion",    "blockdevices",       "ipaddress",
      "os.selinux.enabled", "zr_patch.package_update_count", "load_averages.5m",
      "load_averages.1m", "load_averages.15m",  "memoryfree_mb",
      "swapfree_mb",      "mountpoints./.available_bytes", "all_packages",
  };
  return facts;
}

// ReportFilters adds these nine paths whatever the configuration says, so settings can widen the
// report filter but not drop one of them.
const std::vector<std::string>& FixedReportPaths() {
  static const std::vector<std::string> paths = {
      "metrics",          "metrics.events.failures", "all_modules",       "resources.User.vantor.failures",
      "resources.User.vantor.status", "modules",     "failed_resources",  "skipped_resources",
      "corrected_resources",
  };
  return paths;
}

namespace {

// Makes an unset list look like an empty one, so callers need no null check. The empty vector is
// static because the function returns a reference, and a local one would be gone on return. When
// the list is set, the reference points into the configuration itself and must not outlive it.
const std::vector<std::string>& Items(const TextList& list) {
  static const std::vector<std::string> none;
  return list ? *list : none;
}

// Sorting has to come first, since std::unique drops only equal neighbours: {os.name, kernel,
// os.name} becomes {kernel, os.name, os.name} and then {kernel, os.name}. Only identical texts
// merge, so "metrics" and "metrics.events.failures" both stay.
std::vector<std::string> DedupSort(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  // std::unique only moves the kept items forward and returns their new end; the erase cuts off
  // the leftovers behind it.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

}  // namespace

// Builds an allow filter from the configured facts, the required or default facts, and the package
// paths. With facts {virtual}, required {kernel} and packages {all_packages}, the result is
// {all_packages, kernel, virtual}. Without required facts the 18 defaults take their place;
// all_packages is among them, so the result has 19 paths.
filter::DocumentFilter RegionConfig::FactFilters() const {
  // Items returns a const reference into the configuration, so a copy is taken here before more
  // paths are appended.
  std::vector<std::string> paths = Items(Filters.Facts.Fields);
  const auto& required = Items(RequiredFilters.Facts.Fields);
  // Required facts replace the defaults rather than extend them: a single required entry is enough
  // to leave out the whole default list.
  const auto& add = required.empty() ? DefaultFacts() : required;
  paths.insert(paths.end(), add.begin(), add.end());
  const auto& packages = Items(Filters.Packages.Fields);
  paths.insert(paths.end(), packages.begin(), packages.end());
  return filter::DocumentFilter(std::string(types::kDocTypeFact), types::FilterConfigType::Facts,
                                filter::NewFilter(DedupSort(std::move(paths)), types::kFieldFilterAllow));
}

// A deny filter: the listed paths are the ones to be removed, the reverse of FactFilters. The list
// is passed on as configured, without sorting or removing duplicates.
filter::DocumentFilter RegionConfig::FactArchiveFilters() const {
  const auto& items = Items(Filters.FactArchive.Fields);
  // With nothing to deny, the inner filter is null. AllFilters tests for exactly this, so
  // returning an empty deny filter instead would change what it stores.
  if (items.empty()) return filter::DocumentFilter(std::string(types::kDocTypeFact), types::FilterConfigType::FactArchive, nullptr);
  return filter::DocumentFilter(std::string(types::kDocTypeFact), types::FilterConfigType::FactArchive,
                                filter::NewFilter(items, types::kFieldFilterDeny));
}

// An allow filter of the configured paths plus the fixed ones. With {logs, modules} configured,
// eleven paths are collected and ten remain, because modules is also a fixed path. With none
// configured, the nine fixed paths remain.
filter::DocumentFilter RegionConfig::ReportFilters() const {
  std::vector<std::string> paths = Items(Filters.Reports.Fields);
  const auto& fixed = FixedReportPaths();
  paths.insert(paths.end(), fixed.begin(), fixed.end());
  return filter::DocumentFilter(std::string(types::kDocTypeReport), types::FilterConfigType::Reports,
                                filter::NewFilter(DedupSort(std::move(paths)), types::kFieldFilterAllow));
}

// The mode depends on the list: configured paths make an allow filter, an empty or unset list a
// deny filter. Unlike FactArchiveFilters, the empty case still passes a filter object rather than
// a null pointer.
filter::DocumentFilter RegionConfig::ChangeAlertFilters() const {
  const auto& items = Items(Filters.ChangeAlerts.Fields);
  if (!items.empty()) {
    return filter::DocumentFilter(std::string(types::kDocTypeFact), types::FilterConfigType::ChangeAlerts,
                                  filter::NewFilter(items, types::kFieldFilterAllow));
  }
  // A deny filter without paths passes every document unchanged.
  return filter::DocumentFilter(std::string(types::kDocTypeFact), types::FilterConfigType::ChangeAlerts,
                                filter::NewFilter(std::vector<std::string>{}, types::kFieldFilterDeny));
}

// Collects the fact, archive and report filters by type, building new ones on each call. The
// change alert filter is not in the set; it comes from ChangeAlertFilters alone.
FilterSet RegionConfig::AllFilters() const {
  FilterSet set;
  set[types::FilterConfigType::Facts] = std::make_shared<filter::DocumentFilter>(FactFilters());
  auto archive = FactArchiveFilters();
  // The key is present even without archive paths, but its value is then null. Users of the set
  // must test the pointer and not just look for the key.
  set[types::FilterConfigType::FactArchive] =
      archive.Filter_ ? std::shared_ptr<const filter::FieldFilter>(std::make_shared<filter::DocumentFilter>(archive))
                      : nullptr;
  set[types::FilterConfigType::Reports] = std::make_shared<filter::DocumentFilter>(ReportFilters());
  return set;
}

}  // namespace nta::config
