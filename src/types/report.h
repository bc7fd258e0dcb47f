// Run reports as the configuration-management servers post them, and their flattening
// into the nested object that the backends store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace nta::types {

struct MetricValue {
  std::string Category;
  std::string Name;
  double Value = 0;
};

// One event of a resource.
struct ZREvent {
  std::string Status;
  std::string Timestamp;  // kept as sent
  std::string Name;
  std::string Property;
  std::string NewValue;
  std::string OldValue;
  bool CorrectiveChange = false;
  std::string Message;
};

struct ResourceValue {
  bool Skipped = false;
  std::optional<time::Time> Timestamp;  // absent: written as the zero time
  std::string ResourceType;
  std::string ResourceTitle;
  std::string File;
  int64_t Line = 0;
  bool CorrectiveChange = false;
  std::optional<std::vector<ZREvent>> Events;  // absent or null: written as null
  bool Failed = false;
  bool FailedToRestart = false;
  std::optional<std::vector<std::string>> ContainmentPath;
  int64_t Failures = 0;
  std::string Status;
};

struct Report {
  std::string Certname;
  std::vector<MetricValue> Metrics;
  std::vector<ResourceValue> Resources;
  std::optional<time::Time> ProducerTimestamp;
  std::optional<time::Time> StartTime;
  std::optional<time::Time> EndTime;
  std::string TransactionUUID;
  // Read from the key "environmnet", spelled so by the uploaders we serve.
  std::string Environment;
  std::string Status;
  std::string JobID;
  std::string VantorVersion;
  int64_t ReportFormat = 0;
  std::string ConfigurationVersion;
  bool Noop = false;
  bool NoopPending = false;
  bool CorrectiveChange = false;
  std::optional<json::Value> Logs;
  std::optional<std::vector<std::string>> FailedResources;
  std::optional<std::vector<std::string>> SkippedResources;
  std::optional<std::vector<std::string>> CorrectedResources;

  // Flattens the report into {"metrics", "resources", "all_modules", "modules",
  // "corrected_resources", "skipped_resources", "failed_resources"}, working out each
  // resource's failures and status on the way (the report is changed in place).
  json::Value Deflatten();
};

// Decodes a report from its JSON text; keys not listed are ignored, a value of the
// wrong type fails the whole report.
Result<Report> DecodeReport(std::string_view text);
Result<Report> DecodeReportJSON(const json::Value& value);

// The JSON form of a resource, keyed by its JSON keys (what Mapify makes of it).
json::Value ResourceToJSON(const ResourceValue& resource);
void to_json(json::Value& j, const ResourceValue& resource);
void to_json(json::Value& j, const ZREvent& event);

// The helpers of Deflatten: the module set as a list and the module map as an object.
// `set` holds each module once, in the order met.
json::Value keys(const std::vector<std::string>& set);
json::Value interfaceify(const std::map<std::string, std::vector<std::string>>& modules);

// The module a containment-path element names ("Apache::Vhost" -> "Apache"), if any.
std::optional<std::string> ModuleOf(std::string_view element);

}  // namespace nta::types
