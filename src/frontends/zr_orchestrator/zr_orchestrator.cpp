/*
 * Fetches the orchestrator's jobs and then its plan jobs over HTTP and uploads each item as an
 * event document. NewFrontend builds the HTTP client, with the configured CA certificates if there
 * are any, and the fetcher reuses it on every run. UploadAllResources reloads the address and
 * token each time, and ItemDocument checks an item against the field table and fills in what is
 * absent. The first error stops the run, a backend's refusal included, and what was uploaded
 * before it is not taken back.
 */
#include "frontends/zr_orchestrator/zr_orchestrator.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "backends/shared/documents.h"
#include "ca/ca.h"
#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::frontends::zr_orchestrator {

namespace {

// Sets both the check a member must pass and what stands in for it when absent: "" for text, 0 for
// number and integer, null for time, object and any.
enum class Kind { text, number, integer, time, object, any };

struct ItemField {
  const char* json;
  Kind kind;
};

// The answer's item members, in order; every one appears in "values" (its zero value
// when the answer leaves it out, null for times and the untyped members).
constexpr ItemField kFields[] = {
    {"id", Kind::text},          {"name", Kind::text},
    {"state", Kind::text},       {"command", Kind::text},
    {"type", Kind::text},        {"options", Kind::any},
    {"owner", Kind::object},     {"description", Kind::text},
    {"timestamp", Kind::time},   {"created_timestamp", Kind::time},
    {"finished_timestamp", Kind::time}, {"duration", Kind::number},
    {"node_count", Kind::integer}, {"node_states", Kind::any},
    {"nodes", Kind::any},        {"report", Kind::any},
    {"events", Kind::any},       {"userdata", Kind::any},
};

}  // namespace

Result<std::string> ItemDocument(const json::Value& item, time::Time* created) {
  if (!item.is_object()) return Fail("an item of the answer is not an object");
  *created = time::Time();
  json::Value values = json::Value::object();
  for (const auto& f : kFields) {
    auto it = item.find(f.json);
    // The end test must come first, because it may not be dereferenced when the member is missing.
    // A null is treated like a missing member.
    bool absent = it == item.end() || it->is_null();
    switch (f.kind) {
      case Kind::text:
        if (!absent && !it->is_string()) return Fail(fmt::format("item member {} is not a text", f.json));
        values[f.json] = absent ? json::Value("") : *it;
        break;
      case Kind::number:
        if (!absent && !it->is_number()) return Fail(fmt::format("item member {} is not a number", f.json));
        values[f.json] = absent ? json::Value(0) : *it;
        break;
      // Stricter than number: 3 passes, but 3.0 is held as a floating-point value and is refused.
      case Kind::integer:
        if (!absent && !it->is_number_integer()) return Fail(fmt::format("item member {} is not an integer", f.json));
        values[f.json] = absent ? json::Value(0) : *it;
        break;
      case Kind::object:
        if (!absent && !it->is_object()) return Fail(fmt::format("item member {} is not an object", f.json));
        values[f.json] = absent ? json::Value(nullptr) : *it;
        break;
      case Kind::any:
        values[f.json] = absent ? json::Value(nullptr) : *it;
        break;
      case Kind::time: {
        if (absent) {
          values[f.json] = nullptr;
          break;
        }
        if (!it->is_string()) return Fail(fmt::format("item member {} is not a time", f.json));
        auto t = time::Time::Parse(it->get_ref<const std::string&>());
        NTA_TRY_WRAP(t, "item member {}", f.json);
        // The time as RFC 3339 text: the answer's own form, normalised.
        values[f.json] = t->FormatTrimmed();
        // Compared as a string_view so that the characters are compared and not the pointers. The
        // other times are written to values but do not reach the caller.
        if (std::string_view(f.json) == "created_timestamp") *created = *t;
        break;
      }
    }
  }
  backends::Event ev;
  ev.Certname = "zr_orchestrator_jobs";
  ev.ProducerTimestamp = *created;
  ev.Values = std::move(values);
  return backends::EncodeEvent(ev);
}

Result<std::shared_ptr<ZROrchestratorFrontend>> NewFrontend(const Context&, const config::RegionConfig& cfg,
                                                            const configmanager::ConfigManager& manager) {
  LOG_TRACE("Creating ZR Orchastrator frontend");
  const auto& z = cfg.Frontends.ZROrchastrator;
  http::ClientOptions o;
  o.timeout = kRequestTimeout;
  // The file is read once, here, so a changed CA file takes effect only when a new frontend is
  // made.
  if (!z.CAFile.empty()) {
    std::ifstream in(z.CAFile, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: cannot read the orchestrator's CA file", z.CAFile));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return Fail(fmt::format("read {}: cannot read the orchestrator's CA file", z.CAFile));
    // A file without a certificate, an empty one included, is refused at start-up and not left to
    // fail on the first request.
    if (ca::CountPEMCertificates(text.str()) == 0) return Fail(error_utils::ErrInvalidPEM);
    o.ca_pem = text.str();
  }
  return std::make_shared<ZROrchestratorFrontend>(std::make_shared<http::Client>(o), manager);
}

Status ZROrchestratorFrontend::UploadAllResources(const Context& ctx, const ID& org, const ID& region,
                                                  const backends::BackendList& list,
                                                  const config::FilterSet& filters) {
  auto cfg = cfg_mgr_.LoadRegionConfig(ctx, org, region);
  NTA_TRY(cfg);
  const std::string base = (*cfg)->Frontends.ZROrchastrator.BaseURL;
  const std::string token = (*cfg)->Frontends.ZROrchastrator.Token;
  // The kind is the last part of the URL and also the end of the request's certname. An error on
  // "jobs" returns before "plan_jobs" is asked for.
  for (const std::string kind : {"jobs", "plan_jobs"}) {
    http::Request req;
    req.url = fmt::format("{}/{}", base, kind);
    // Sent even when empty: the orchestrator tells a missing token from a wrong one.
    req.headers.emplace_back("X-Authentication", token);
    // The client's own time-out bounds the call, not the run's context.
    auto resp = client_->Do(Context::Background(), req);
    NTA_TRY(resp);
    // The quoted body is both logged and put into the returned error, so the orchestrator's own
    // explanation reaches the caller.
    if (resp->status != 200) {
      std::string body = http::QuoteBody(resp->body);
      LOG_INFO("{}", body);
      return std::unexpected(error_utils::InvalidStatusCode(resp->status, Error(body)));
    }
    auto doc = json::Parse(resp->body);
    NTA_TRY_WRAP(doc, "the orchestrator's {} answer", kind);
    if (!doc->is_object()) return Fail(fmt::format("the orchestrator's {} answer is not an object", kind));
    auto items = doc->find("items");
    // An answer without items counts as an empty list, and the loop moves on to the next kind.
    if (items == doc->end() || items->is_null()) continue;
    if (!items->is_array()) return Fail(fmt::format("the orchestrator's {} answer: \"items\" is not a list", kind));
    // Items are converted and uploaded one at a time, so those before a malformed item have
    // already been sent when the run fails.
    for (const auto& item : *items) {
      time::Time created;
      auto body = ItemDocument(item, &created);
      NTA_TRY_WRAP(body, "the orchestrator's {} answer", kind);
      // The producer time is the item's own creation time and not the time of the run. It is the
      // zero time when the item has none.
      backends::DataUploadRequest req{"zr_orchestrator_" + kind, "events", "v1", created, std::move(*body), org,
                                      region};
      // Set when a backend reports an error; the callback also answers false, and the run then
      // ends with that error.
      std::optional<Error> first;
      UploadToBackends(ctx, list, req, filters, [&](const backends::DataBackend&, const Error& err) {
        first = err;
        return false;
      });
      if (first) return std::unexpected(*first);
    }
  }
  return {};
}

}  // namespace nta::frontends::zr_orchestrator
