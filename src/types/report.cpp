/*
 * Decodes an uploaded report's JSON into a Report and flattens that into the nested object for
 * storage. DecodeReport parses the text and passes the tree to DecodeReportJSON, which reads
 * fields through small typed readers: an absent or null key leaves the field's default, a wrong
 * type returns an error, and the first error ends the decoding. Deflatten then works out failures
 * and status per resource, writes them back into the Report, and encodes each resource through
 * to_json. Since it adds to the counts already stored there, a second call on the same Report
 * would count the same failures again.
 */
#include "types/report.h"

#include <re2/re2.h>

#include <unordered_set>

#include <fmt/format.h>

namespace nta::types {
namespace {

// A decoding failure names the field, as a reader of the upload's log needs it.
Error TypeError(std::string_view field, std::string_view want, const json::Value& got) {
  return Error(fmt::format("cannot decode report: field \"{}\" must be {}, got {}", field, want,
                           got.type_name()));
}

using Object = json::Value::object_t;

// Treats a null value like an absent key, so the readers below need a single check for both. The
// pointer points into `obj` and holds only while `obj` lives unchanged.
const json::Value* Member(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status Text(const json::Value& obj, const char* key, std::string& out) {
  const json::Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(TypeError(key, "a text", *v));
  out = v->get<std::string>();
  return {};
}

Status Bool(const json::Value& obj, const char* key, bool& out) {
  const json::Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(TypeError(key, "a boolean", *v));
  out = v->get<bool>();
  return {};
}

// Accepts whole numbers that fit int64_t. A number with a fraction, such as 1.5, is refused and
// not rounded.
Status Int(const json::Value& obj, const char* key, int64_t& out) {
  const json::Value* v = Member(obj, key);
  if (!v) return {};
  // Unsigned values are tested first because is_number_integer is true for them as well. Without
  // the range check, 9223372036854775808 would turn negative in the cast.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail(TypeError(key, "an integer in range", *v));
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v->is_number_integer()) return Fail(TypeError(key, "an integer", *v));
  out = v->get<int64_t>();
  return {};
}

Status Double(const json::Value& obj, const char* key, double& out) {
  const json::Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(TypeError(key, "a number", *v));
  out = v->get<double>();
  return {};
}

// Wrong type and unreadable text are separate errors: 12 fails the type check, while "yesterday"
// passes it and fails in Parse, whose error is wrapped with the field's name.
Status Time(const json::Value& obj, const char* key, std::optional<time::Time>& out) {
  const json::Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(TypeError(key, "RFC 3339 text", *v));
  NTA_ASSIGN_OR_RETURN_WRAP(out, time::Time::Parse(v->get_ref<const std::string&>()),
                            "cannot decode report: field \"{}\"", key);
  return {};
}

// An absent or null key leaves `out` unset, while [] sets it to an empty list. TextsOrNull later
// writes the two differently, as null and [].
Status Texts(const json::Value& obj, const char* key, std::optional<std::vector<std::string>>& out) {
  const json::Value* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_array()) return Fail(TypeError(key, "a list of texts", *v));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_null()) {
      // A null element becomes an empty text, so the list keeps its length and order.
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      return Fail(TypeError(key, "a list of texts", item));
    }
  }
  // Assigned once the whole list has been read, so an error halfway leaves `out` as it was.
  out = std::move(list);
  return {};
}

// A null event is accepted and keeps its defaults, so it still takes its place in the list. An
// error for an element that is no object names "events" without its index.
Status DecodeEvent(const json::Value& v, ZREvent& e) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError("events", "a list of objects", v));
  NTA_TRY(Text(v, "status", e.Status));
  NTA_TRY(Text(v, "timestamp", e.Timestamp));
  NTA_TRY(Text(v, "name", e.Name));
  NTA_TRY(Text(v, "property", e.Property));
  NTA_TRY(Text(v, "new_value", e.NewValue));
  NTA_TRY(Text(v, "old_value", e.OldValue));
  NTA_TRY(Bool(v, "corrective_change", e.CorrectiveChange));
  NTA_TRY(Text(v, "message", e.Message));
  return {};
}

// Reads one element of "resources" into a default-built `r`; null leaves it at those defaults. The
// uploaded "failures" and "status" are read too: Deflatten counts on from the first and overwrites
// the second.
Status DecodeResource(const json::Value& v, ResourceValue& r) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError("resources", "a list of objects", v));
  NTA_TRY(Bool(v, "skipped", r.Skipped));
  NTA_TRY(Time(v, "timestamp", r.Timestamp));
  NTA_TRY(Text(v, "resource_type", r.ResourceType));
  NTA_TRY(Text(v, "resource_title", r.ResourceTitle));
  NTA_TRY(Text(v, "file", r.File));
  NTA_TRY(Int(v, "line", r.Line));
  NTA_TRY(Bool(v, "corrective_change", r.CorrectiveChange));
  // Events is set only when the key holds a list, so an absent or null key stays distinct from an
  // empty list and is written back as null.
  if (const json::Value* ev = Member(v, "events")) {
    if (!ev->is_array()) return Fail(TypeError("events", "a list of objects", *ev));
    std::vector<ZREvent> events(ev->size());
    for (size_t i = 0; i < ev->size(); ++i) NTA_TRY(DecodeEvent((*ev)[i], events[i]));
    r.Events = std::move(events);
  }
  NTA_TRY(Bool(v, "failed", r.Failed));
  NTA_TRY(Bool(v, "failed_to_restart", r.FailedToRestart));
  NTA_TRY(Texts(v, "containment_path", r.ContainmentPath));
  NTA_TRY(Int(v, "failures", r.Failures));
  NTA_TRY(Text(v, "status", r.Status));
  return {};
}

std::string TimeText(const std::optional<time::Time>& t) {
  // The zero time of records that never held one.
  return t ? t->FormatTrimmed() : std::string("0001-01-01T00:00:00Z");
}

json::Value TextsOrNull(const std::optional<std::vector<std::string>>& list) {
  return list ? json::Value(*list) : json::Value(nullptr);
}

// Compiled on the first call and shared by later ones. The first group captures the part before
// any "::", which is the one ModuleOf returns.
const RE2& ModulePattern() {
  // \w in RE2 is ASCII only, as the module names are.
  static const RE2 pattern("^(\\w+)(::\\w+)*$");
  return pattern;
}

}  // namespace

void to_json(json::Value& j, const ZREvent& e) {
  j = json::Value::object();
  j["status"] = e.Status;
  j["timestamp"] = e.Timestamp;
  j["name"] = e.Name;
  j["property"] = e.Property;
  j["new_value"] = e.NewValue;
  j["old_value"] = e.OldValue;
  j["corrective_change"] = e.CorrectiveChange;
  j["message"] = e.Message;
}

// Writes each key whatever its value, so a stored resource has the same 13 keys even if the upload
// named only its type and title. Deflatten calls this after it has settled failures and status.
void to_json(json::Value& j, const ResourceValue& r) {
  j = json::Value::object();
  j["skipped"] = r.Skipped;
  j["timestamp"] = TimeText(r.Timestamp);
  j["resource_type"] = r.ResourceType;
  j["resource_title"] = r.ResourceTitle;
  j["file"] = r.File;
  j["line"] = r.Line;
  j["corrective_change"] = r.CorrectiveChange;
  if (r.Events) {
    json::Value events = json::Value::array();
    for (const auto& e : *r.Events) events.push_back(e);
    j["events"] = std::move(events);
  } else {
    j["events"] = nullptr;
  }
  j["failed"] = r.Failed;
  j["failed_to_restart"] = r.FailedToRestart;
  j["containment_path"] = TextsOrNull(r.ContainmentPath);
  j["failures"] = r.Failures;
  j["status"] = r.Status;
}

json::Value ResourceToJSON(const ResourceValue& resource) { return json::Value(resource); }

Result<Report> DecodeReport(std::string_view text) {
  auto parsed = json::Parse(text);
  NTA_TRY(parsed);
  return DecodeReportJSON(*parsed);
}

// A null document gives an empty report without an error; any other value that is not an object is
// refused.
Result<Report> DecodeReportJSON(const json::Value& v) {
  Report r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(TypeError("report", "an object", v));
  NTA_TRY(Text(v, "certname", r.Certname));
  if (const json::Value* m = Member(v, "metrics")) {
    if (!m->is_array()) return Fail(TypeError("metrics", "a list of objects", *m));
    // Sized first and filled by index, so a null item stays as a default metric. Deflatten then
    // writes it as value 0 under category "count" with an empty name.
    r.Metrics.resize(m->size());
    for (size_t i = 0; i < m->size(); ++i) {
      const json::Value& item = (*m)[i];
      if (item.is_null()) continue;
      if (!item.is_object()) return Fail(TypeError("metrics", "a list of objects", item));
      NTA_TRY(Text(item, "category", r.Metrics[i].Category));
      NTA_TRY(Text(item, "name", r.Metrics[i].Name));
      NTA_TRY(Double(item, "value", r.Metrics[i].Value));
    }
  }
  if (const json::Value* res = Member(v, "resources")) {
    if (!res->is_array()) return Fail(TypeError("resources", "a list of objects", *res));
    r.Resources.resize(res->size());
    for (size_t i = 0; i < res->size(); ++i) NTA_TRY(DecodeResource((*res)[i], r.Resources[i]));
  }
  NTA_TRY(Time(v, "producer_timestamp", r.ProducerTimestamp));
  NTA_TRY(Time(v, "start_time", r.StartTime));
  NTA_TRY(Time(v, "end_time", r.EndTime));
  NTA_TRY(Text(v, "transaction_uuid", r.TransactionUUID));
  NTA_TRY(Text(v, "environmnet", r.Environment));
  NTA_TRY(Text(v, "status", r.Status));
  NTA_TRY(Text(v, "job_id", r.JobID));
  NTA_TRY(Text(v, "vantor_version", r.VantorVersion));
  NTA_TRY(Int(v, "report_format", r.ReportFormat));
  NTA_TRY(Text(v, "configuration_version", r.ConfigurationVersion));
  NTA_TRY(Bool(v, "noop", r.Noop));
  NTA_TRY(Bool(v, "noop_pending", r.NoopPending));
  NTA_TRY(Bool(v, "corrective_change", r.CorrectiveChange));
  // Only the outer list is checked. Its elements are kept as sent, whatever their types.
  if (const json::Value* logs = Member(v, "logs")) {
    if (!logs->is_array()) return Fail(TypeError("logs", "a list", *logs));
    r.Logs = json::Copy(*logs);
  }
  NTA_TRY(Texts(v, "failed_resources", r.FailedResources));
  NTA_TRY(Texts(v, "skipped_resources", r.SkippedResources));
  NTA_TRY(Texts(v, "corrected_resources", r.CorrectedResources));
  return r;
}

#undef NTA_TRY

// The whole element must match, so "Apache::Vhost" gives "Apache", while "Stage[main]", "Apache::"
// and an empty element give nothing.
std::optional<std::string> ModuleOf(std::string_view element) {
  std::string module;
  if (!RE2::FullMatch(re2::StringPiece(element.data(), element.size()), ModulePattern(), &module)) {
    return std::nullopt;
  }
  return module;
}

json::Value keys(const std::vector<std::string>& set) {
  // Starts as an array, so an empty set is written as [] and not as null.
  json::Value out = json::Value::array();
  for (const auto& k : set) out.push_back(k);
  return out;
}

json::Value interfaceify(const std::map<std::string, std::vector<std::string>>& modules) {
  json::Value out = json::Value::object();
  for (const auto& [name, paths] : modules) out[name] = paths;
  return out;
}

// Runs in one pass over Resources. For each resource the order matters: count failures, choose the
// status, then encode, because the encoded object carries both results.
json::Value Report::Deflatten() {
  json::Value metrics = json::Value::object();
  for (const auto& m : Metrics) {
    // Metrics without a category are grouped under "count". Where category and name repeat, the
    // later value replaces the earlier one.
    const std::string& category = m.Category.empty() ? std::string("count") : m.Category;
    metrics[category][m.Name] = m.Value;
  }

  // The uploaded failed list is dropped and built anew, so it is written as a list even when
  // nothing failed. The skipped and corrected lists keep their uploaded entries, and new names are
  // appended.
  FailedResources = std::vector<std::string>{};
  json::Value resources = json::Value::object();
  std::vector<std::string> module_set;
  std::unordered_set<std::string> seen_modules;
  std::map<std::string, std::vector<std::string>> modules;

  for (auto& r : Resources) {
    if (r.Events) {
      for (const auto& e : *r.Events) {
        // The comparison is case-sensitive: "Failure" does not count. The count starts from the
        // uploaded number.
        if (e.Status == "failure") ++r.Failures;
      }
    }
    // Adds one even if both flags are set. Two failed events plus failed_to_restart give 3.
    if (r.Failed || r.FailedToRestart) ++r.Failures;

    std::string name = fmt::format("{}.{}", r.ResourceType, r.ResourceTitle);
    // The first matching case wins: failure, then corrective change, then skipped. A resource
    // therefore joins at most one list here. An uploaded failure count above 0 is enough for
    // "failure", even with `failed` false.
    if (r.Failed || r.Failures > 0) {
      r.Status = "failure";
      FailedResources->push_back(std::move(name));
    } else if (r.CorrectiveChange) {
      r.Status = "corrective_change";
      if (!CorrectedResources) CorrectedResources.emplace();
      CorrectedResources->push_back(std::move(name));
    } else if (r.Skipped) {
      r.Status = "skipped";
      if (!SkippedResources) SkippedResources.emplace();
      SkippedResources->push_back(std::move(name));
    } else {
      r.Status = "unchanged";
    }

    // Type and title are keys as they stand, dots and slashes included.
    json::Value& by_type = resources[r.ResourceType];
    if (!by_type.is_object()) by_type = json::Value::object();
    by_type[r.ResourceTitle] = json::Value(r);

    if (r.ContainmentPath) {
      for (const auto& element : *r.ContainmentPath) {
        auto module = ModuleOf(element);
        if (!module) continue;
        // The set finds repeats while the vector keeps the order in which modules were first met.
        if (seen_modules.insert(*module).second) module_set.push_back(*module);
        // Added for each matching element, so a path through "Base::Hosts" and
        // "Base::Hosts::Entry" lists the resource twice under "Base". The path is formatted afresh
        // because `name` may have been moved from above.
        modules[*module].push_back(fmt::format("resources.{}.{}", r.ResourceType, r.ResourceTitle));
      }
    }
  }

  json::Value out = json::Value::object();
  out["metrics"] = std::move(metrics);
  out["resources"] = std::move(resources);
  out["all_modules"] = keys(module_set);
  out["modules"] = interfaceify(modules);
  out["corrected_resources"] = TextsOrNull(CorrectedResources);
  out["skipped_resources"] = TextsOrNull(SkippedResources);
  out["failed_resources"] = TextsOrNull(FailedResources);
  return out;
}

}  // namespace nta::types
