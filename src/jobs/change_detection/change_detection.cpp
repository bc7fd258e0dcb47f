/*
 * Scans one time window of a region's fact sets page by page, oldest first, and compares each
 * accepted hit with the host's previous values. The comparison yields a tree of changes, which is
 * walked to raise one alert per changed leaf. New records collect in memory during the scan and
 * are written when an empty page ends it, followed by the run's start time, from which the next
 * window is computed. A run that fails before that point stores nothing, so the next one starts
 * from the same time again.
 */
#include "jobs/change_detection/change_detection.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "utils/duration.h"

namespace nta::jobs::change_detection {

namespace {

// Every JSON number counts as a number here, whatever kind the parser chose for it.
double AsDouble(const json::Value& v) {
  // The order matters: the JSON library counts an unsigned value as an integer too, and
  // 18446744073709551615 does not fit `int64_t`.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

const char* TypeName(const json::Value& v) { return v.type_name(); }

// The type of the new value picks the rule. When the old value has another type, it is shown as
// the new type's zero value: `five` to 5 is reported as 0 to 5, and 5 to `five` as empty text to
// `five`. Objects are the exception and show both sides as JSON.
void Compare(const std::string& key, const json::Value& now, const json::Value& before, Changes& out) {
  if (now.is_null()) return;
  if (now.is_object()) {
    if (before.is_object()) {
      // The entry is made even when nothing below it changed; `Walk` then finds an empty map and
      // raises nothing.
      out[key].nested = CalculateChanges(now, before);
      return;
    }
    out[key].result = ChangeResult{json::Encode(before), json::Encode(now)};
    return;
  }
  if (now.is_boolean()) {
    bool n = now.get<bool>();
    if (before.is_boolean()) {
      bool b = before.get<bool>();
      if (b != n) out[key].result = ChangeResult{b ? "true" : "false", n ? "true" : "false"};
      return;
    }
    out[key].result = ChangeResult{"false", n ? "true" : "false"};
    return;
  }
  if (now.is_number()) {
    double n = AsDouble(now);
    if (before.is_number()) {
      double b = AsDouble(before);
      // Differences up to 0.000001 count as equal, so 1 to 1.0000001 is no change.
      if (std::fabs(n - b) > 0.000001) out[key].result = ChangeResult{FormatFloat64(b), FormatFloat64(n)};
      return;
    }
    out[key].result = ChangeResult{"0", FormatFloat64(n)};
    return;
  }
  if (now.is_string()) {
    const auto& n = now.get_ref<const std::string&>();
    if (before.is_string()) {
      const auto& b = before.get_ref<const std::string&>();
      if (b != n) out[key].result = ChangeResult{b, n};
      return;
    }
    out[key].result = ChangeResult{"", n};
    return;
  }
  // Lists are not compared, so a changed list raises no alert.
  if (now.is_array()) return;
  LOG_INFO("Found an ill-understood type: {}: {}", key, TypeName(now));
}

// `known` tells a host without a record, which must not raise alerts, from one whose record holds
// no facts.
struct Previous {
  bool known = false;  // a record or an earlier hit exists
  std::optional<time::Time> producer_timestamp;
  json::Value values = json::Value::object();
};

// The host's entry of this run: its newest record, as stored at the end.
struct Seen {
  time::Time producer_timestamp;
  std::string record;  // EncodeAgentInformation
};

// Empty text means no record and is not an error. Text that is not a JSON object fails, but an
// absent or unreadable timestamp or `values` falls back to the defaults; without a timestamp the
// hit is compared whatever its age.
Result<Previous> DecodeRecord(std::string_view text) {
  Previous p;
  if (text.empty()) return p;
  auto doc = json::Parse(text);
  NTA_TRY(doc);
  if (!doc->is_object()) return Fail("stored host record is not a JSON object");
  p.known = true;
  if (auto it = doc->find("producer_timestamp"); it != doc->end() && it->is_string()) {
    auto t = time::Time::Parse(it->get_ref<const std::string&>());
    if (t) p.producer_timestamp = *t;
  }
  if (auto it = doc->find("values"); it != doc->end() && it->is_object()) p.values = std::move(*it);
  return p;
}

// Holds the state of one run. It keeps references, so the contexts, ids and `deps` passed in must
// outlive it. `CompareHit` fills `seen`, and no host record reaches the store until `Stash`.
struct Run {
  const Context& ctx;
  // The job's own context, without the run's deadline: what a scheduled run hands its
  // alerts off with.
  const Context& post_ctx;
  const ID& org;
  const ID& region;
  const Deps& deps;
  std::string destination;
  filter::DocumentFilter alert_filter;
  std::unordered_map<std::string, Seen> seen;

  void Alert(const std::string& path, const std::string& certname, const ChangeResult& change) {
    std::string dashboard;
    {
      // The inner block drops the config handle before the delivery, which is handed the same
      // manager.
      auto cfg = deps.manager.Read();
      dashboard = cfg->Jobs.DashboardURL;
    }
    std::string message = fmt::format("Detected a change for field {} on certname {} - value changed from {} to {}",
                                      path, certname, change.OriginalValue, change.NewValue);
    LOG_TRACE("{}", message);
    if (destination.empty()) return;
    webhooks::WebhookPayload payload = {
        {"message", message},
        {"url", fmt::format("{}/node-insights?compareSearch={}&certname={}&tab=compare", dashboard,
                            http::EscapeQuery(path, true), certname)},
        {"certname", certname},
        {"field", path},
        {"from", change.OriginalValue},
        {"to", change.NewValue},
    };
    // Delivery is not bounded by the run's deadline: an alert raised is sent.
    auto st = webhooks::FireWebhook(post_ctx.WithoutDeadline(), *deps.http, deps.manager, payload, destination,
                                    deps.webhook);
    // A failed delivery is logged and not counted as an error; the host's new values are still
    // recorded.
    if (!st) LOG_ERROR("Region {}: could not deliver the change alert for {} on {}: {}", region, path, certname,
                       st.error().Text());
  }

  // Builds dotted paths on the way down: `os`, then `os.release`, then `os.release.major`, where
  // the leaf holds a result and is alerted on.
  void Walk(const Changes& changes, const std::string& prefix, const std::string& certname) {
    for (const auto& [key, node] : changes) {
      std::string path = prefix.empty() ? key : prefix + "." + key;
      if (node.result) {
        Alert(path, certname, *node.result);
      } else {
        Walk(node.nested, path, certname);
      }
    }
  }

  // Compares one hit; an error is counted by the caller.
  Status CompareHit(json::Value& source) {
    if (!source.is_object()) return Fail("hit without a _source object");
    auto c = source.find("certname");
    if (c == source.end() || !c->is_string()) return Fail("hit without a certname");
    std::string certname = c->get<std::string>();
    auto t = source.find("producer_timestamp");
    if (t == source.end() || !t->is_string()) return Fail(fmt::format("{}: hit without a producer_timestamp", certname));
    auto ts = time::Time::Parse(t->get_ref<const std::string&>());
    if (!ts) return Fail(fmt::format("{}: producer_timestamp: {}", certname, ts.error().Text()));
    // Skipping returns success, so such a host does not use up the error allowance.
    if (IsReservedKey(org, region, certname)) {
      LOG_WARN("Region {}: host {} is skipped: its name is one of the service's own key names", region, text::Quote(certname));
      return {};
    }
    json::Value values = json::Value::object();
    if (auto v = source.find("values"); v != source.end() && v->is_object()) values = std::move(*v);
    // Filtering comes before comparison and storage, so the record holds filtered facts. A fact
    // let in later by a wider filter is absent from the old record and raises no alert the first
    // time.
    values = alert_filter.Filter(std::move(values));

    Previous prev;
    // An earlier hit of this run takes precedence, because the store still holds the older record.
    // With 7 stored and hits 8 and 9, the alerts are 7 to 8 and 8 to 9.
    if (auto it = seen.find(certname); it != seen.end()) {
      auto p = DecodeRecord(it->second.record);
      NTA_TRY(p);
      prev = std::move(*p);
    } else {
      auto stored = deps.kv->Get(ctx, org, region, certname);
      NTA_TRY(stored);
      auto p = DecodeRecord(*stored);
      NTA_TRY_WRAP(p, "stored record of {}", certname);
      prev = std::move(*p);
    }
    // A fact set not newer than the one compared last was seen already (a window scanned
    // again after a failed run): comparing it again would repeat its alerts.
    if (prev.producer_timestamp && *ts <= *prev.producer_timestamp) return {};

    if (prev.known) Walk(CalculateChanges(values, prev.values), "", certname);
    seen[certname] = Seen{*ts, EncodeAgentInformation(certname, *ts, values)};
    return {};
  }

  // Hosts first, the last-run time last: a run cut short between the two scans its
  // window again, and the stored timestamps keep it from alerting twice.
  Status Stash(const time::Time& now) {
    for (const auto& [certname, entry] : seen) {
      if (auto st = deps.kv->Set(ctx, org, region, certname, entry.record); !st) return st;
    }
    // Stores the run's start, not its end, so the next window begins at the upper bound of this
    // one.
    return deps.kv->Set(ctx, org, region, kLastRunKey, now.FormatSeconds());
  }
};

}  // namespace

std::string FormatFloat64(double v) {
  // Large enough for a finite double in fixed notation: the largest has 309 digits, and the
  // smallest need about 325 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return json::FormatNumber(v);
  std::string out(buf, r.ptr);
  if (out == "-0") out = "-0";
  return out;
}

// Calls `Compare` for the keys present on both sides, which calls back here for nested objects.
// New and vanished facts are therefore no change, while a fact that was null before is compared.
Changes CalculateChanges(const json::Value& current, const json::Value& previous) {
  Changes out;
  if (!current.is_object() || !previous.is_object()) return out;
  for (auto it = current.begin(); it != current.end(); ++it) {
    auto p = previous.find(it.key());
    if (p == previous.end()) continue;
    Compare(it.key(), it.value(), *p, out);
  }
  return out;
}

std::string EncodeAgentInformation(std::string_view certname, const time::Time& producer_timestamp,
                                   const json::Value& values) {
  std::string out = "{\"certname\":";
  json::QuoteTo(out, certname);
  out += ",\"producer_timestamp\":";
  json::QuoteTo(out, producer_timestamp.FormatTrimmed());
  out += ",\"values\":";
  json::EncodeTo(out, values);
  out += '}';
  return out;
}

bool IsReservedKey(const ID& org, const ID& region, std::string_view certname) {
  if (certname.empty()) return true;
  if (certname == kLastRunKey || certname == configmanager::kRegionConfigKey ||
      certname == "current-autogroups.json" || certname.starts_with("last-fact-time-") ||
      (certname.starts_with("nta-ossync-") && certname.ends_with("-checkpoints")))
    return true;
  if (org.String().empty() && region.String().empty()) {
    // In the bare scope keys are not prefixed, so they meet the process-wide names and
    // the lock names.
    if (certname == configmanager::kStoredConfigKey || certname == "nta-os-sync-lock" ||
        certname.starts_with("nta-region-lock-"))
      return true;
  }
  return false;
}

Status ChangeDetectionJob(const Context& ctx, const ID& org, const ID& region, const Deps& deps) {
  auto region_cfg = deps.manager.LoadRegionConfig(ctx, org, region);
  NTA_TRY(region_cfg);
  // Refers into `region_cfg`, which has to live as long as the settings are used.
  const auto& settings = (*region_cfg)->Jobs.ChangeDetection;
  auto max_duration = utils::ParseStandardDuration(settings.MaxDuration);
  NTA_TRY(max_duration);
  // A page size below 1 would make every page empty: the run would store a new start
  // time and skip the window's changes for good.
  if (settings.ScanSize < 1) return Fail("jobs.change_detection.scan_size must be at least 1");
  if (settings.TargetIndex.empty()) return Fail("jobs.change_detection.target_index must not be empty");
  if (!deps.es || !deps.kv || !deps.http) return Fail("change detection is not wired: a client is missing");
  auto index = types::GetNamespacedKey(org, region, settings.TargetIndex);
  NTA_TRY(index);

  // Bounds the searches and key-value calls; `Run` also gets the job's context for the alerts.
  Context run_ctx = ctx.WithTimeout(*max_duration);
  Run run{run_ctx, ctx, org, region, deps, settings.WebhookDestination, (*region_cfg)->ChangeAlertFilters(), {}};

  time::Time now = deps.now ? deps.now() : time::Time::Now();
  auto last_text = deps.kv->Get(run_ctx, org, region, kLastRunKey);
  NTA_TRY(last_text);
  // Without a stored time both bounds become the same instant, so a first run normally stores just
  // its start time.
  time::Time last = now;
  if (!last_text->empty()) {
    auto parsed = time::Time::Parse(*last_text);
    NTA_TRY(parsed);
    last = *parsed;
  }
  // Both bounds in the offset of the run's clock, whole seconds.
  std::string gte = last.Add(-kIndexLag).WithOffset(now.OffsetSeconds()).FormatSeconds();
  std::string lte = now.Add(-kIndexLag).FormatSeconds();

  json::Value body = {
      {"size", settings.ScanSize},
      // The id breaks ties: fact sets sharing a producer time may straddle pages.
      {"sort", json::Value::array({{{"producer_timestamp", {{"order", "asc"}}}}, {{"_id", {{"order", "asc"}}}}})},
      {"query", {{"range", {{"producer_timestamp", {{"gte", gte}, {"lte", lte}}}}}}},
  };

  // Failed searches and bad hits share one count. It is checked between pages, so the run gives up
  // once the count passes 100, after finishing the page at hand.
  int errors = 0;
  while (errors <= kMaxErrors) {
    auto resp = deps.es->Search(run_ctx, *index, body);
    if (!resp) {
      if (run_ctx.Done()) return std::unexpected(Wrap(resp.error(), "Error fetching data from ES"));
      LOG_INFO("Error fetching data from ES: {}", resp.error().Text());
      // The body is unchanged, so the next round asks for the same page again.
      ++errors;
      continue;
    }
    if (resp->status != 200) {
      LOG_INFO("{}", resp->body);
      return Fail(fmt::format("Error fetching search - {}", resp->status));
    }
    auto doc = json::Parse(resp->body);
    NTA_TRY(doc);
    json::Value* hits = nullptr;
    if (doc->is_object()) {
      auto h = doc->find("hits");
      if (h != doc->end() && h->is_object()) {
        auto hh = h->find("hits");
        if (hh != h->end() && hh->is_array()) hits = &*hh;
      }
    }
    if (hits == nullptr) return Fail("search answer without hits.hits");
    // An empty page marks the end of the window: with 250 hits and a page size of 100, the fourth
    // search comes back empty.
    if (hits->empty()) return run.Stash(now);
    for (auto& hit : *hits) {
      if (!hit.is_object()) {
        ++errors;
        continue;
      }
      auto src = hit.find("_source");
      json::Value none;
      auto st = run.CompareHit(src == hit.end() ? none : *src);
      if (!st) {
        LOG_INFO("Region {}: could not compare a fact set: {}", region, st.error().Text());
        ++errors;
      }
    }
    const json::Value& last_hit = hits->back();
    auto sort = last_hit.is_object() ? last_hit.find("sort") : last_hit.end();
    if (!last_hit.is_object() || sort == last_hit.end() || !sort->is_array())
      return Fail("search answer without sort values: cannot page on");
    // The next page starts after the last hit's timestamp and id. These sit beside `_source`, so
    // moving `values` out in `CompareHit` does not touch them.
    body["search_after"] = *sort;
  }
  return Fail("Could not run job - ES needs to be repaired");
}

}  // namespace nta::jobs::change_detection
