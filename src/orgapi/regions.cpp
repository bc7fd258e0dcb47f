// Regions, one user's permissions on a region, the region configuration and its tracked
// attribute paths.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "config/region.h"
#include "auth/middleware.h"
#include "orgapi/handler.h"
#include "orgapi/handlers.h"
#include "orgapi/internal.h"
#include "database/model/regions.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "platform/log/log.h"

namespace nta::orgapi {

namespace model = database::model;

namespace {

using error_utils::ErrorLog;

void SendError(http::RequestContext& c, const Error& err) { error_utils::sendErrorResponse(c, err, ErrorLog::kEvery); }

// {"regions": [...], "page_info": {"total_elements": total}}, written as it is read out
// of the rows instead of through a document of the whole page.
void AnswerRegions(http::RequestContext& c, const std::vector<types::Region>& regions, int64_t total) {
  std::string body;
  body.reserve(64 + regions.size() * 160);
  body += R"({"regions":[)";
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) body += ',';
    types::EncodeTo(body, regions[i]);
  }
  body += R"(],"page_info":)";
  json::EncodeTo(body, ToJSON(database::PaginationInfo{total}));
  body += '}';
  c.RawJSON(200, std::move(body));
}

// The Region of a body; the binder's failure is the refusal's cause.
Result<types::Region> BindRegion(const http::RequestContext& c) {
  auto body = BindBody(c);
  NTA_TRY(body);
  auto folded = FoldKeys(*body, {"id", "created", "description", "name"});
  NTA_TRY(folded);
  return types::RegionFromJSON(*folded);
}

// The answer texts of cached region records, so that a record read by many requests is
// encoded once. A cached record is never changed (a write caches a new one), so its text
// stays right while the record lives; the weak reference tells a live record from a new
// one at a freed one's address. Records made for one request only (held by nobody else)
// are not kept.
class EncodedRegionConfigs {
 public:
  std::string Text(const std::shared_ptr<const config::RegionConfig>& cfg) {
    if (cfg.use_count() < 2) return cfg->ToJSONText();
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(cfg.get());
      if (it != entries_.end() && it->second.cfg.lock() == cfg) return it->second.text;
    }
    std::string text = cfg->ToJSONText();
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) std::erase_if(entries_, [](const auto& e) { return e.second.cfg.expired(); });
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[cfg.get()] = Entry{cfg, text};
    return text;
  }

 private:
  static constexpr size_t kMaxEntries = 128;
  struct Entry {
    std::weak_ptr<const config::RegionConfig> cfg;
    std::string text;
  };
  std::mutex mu_;
  std::unordered_map<const config::RegionConfig*, Entry> entries_;
};

EncodedRegionConfigs& EncodedConfigs() {
  static EncodedRegionConfigs cache;
  return cache;
}

bool IsNotFound(const Error& err) {
  auto http = error_utils::IsHttpError(err);
  return http && http->Code() == 404;
}

struct PathOperation {
  Status (configmanager::ConfigManager::*apply)(const Context&, const std::vector<std::string>&, std::string_view,
                                                 const types::ID&, const types::ID&) const;
  const char* failed;  // the error line: attribute, organization, region
};

void TrackOrUntrack(http::RequestContext& c, const configmanager::ConfigManager& manager, const PathOperation& op) {
  std::string attribute = c.Param("attribute");
  const Scope* s = Checked(c);
  auto body = BindBody(c);
  auto paths = body ? TextList(*body) : Result<std::vector<std::string>>(std::unexpected(body.error()));
  if (!paths) return RejectPayload(c, "Could not decode payload");
  auto st = (manager.*op.apply)(s->ctx, *paths, attribute, s->org, s->region);
  if (st) return OK(c);
  if (IsNotFound(st.error())) return error_utils::ReplyText(c, 404, fmt::format("Attribute not found: {}", attribute));
  // Past the quota: refused with the setting named, nothing stored.
  if (auto http = error_utils::IsHttpError(st.error()); http && http->Code() == 406)
    return error_utils::ReplyText(c, 406, http->Detail());
  LOG_ERROR("{}", fmt::format(fmt::runtime(op.failed), attribute, s->org.String(), s->region.String()));
  error_utils::ReplyText(c, 500, error_utils::ErrFetchingData.Text());
}

size_t AlertCount(const config::RegionConfig& cfg) { return cfg.Jobs.UserAlerts ? cfg.Jobs.UserAlerts->size() : 0; }

bool OrgAlertQuotaOn(const configmanager::ConfigManager& manager) {
  auto cfg = manager.Read();
  return cfg->Quotas.UserAlertsPerOrganization > 0;
}

// The user alerts of the organization's other regions, from their stored configurations.
Result<int64_t> AlertsElsewhere(const Scope& s, const OrgApiDeps& d) {
  int64_t alerts = 0;
  for (int64_t offset = 0;;) {
    auto page = model::GetRegions(s.ctx, d.pool, s.org, offset);
    NTA_TRY(page);
    if (page->Items.empty()) break;
    for (const auto& r : page->Items) {
      if (r.ID == s.region) continue;
      auto cfg = d.config.LoadRegionConfig(s.ctx, s.org, r.ID);
      if (!cfg) {
        if (IsNotFound(cfg.error())) continue;  // never configured
        return std::unexpected(cfg.error());
      }
      alerts += static_cast<int64_t>(AlertCount(**cfg));
    }
    offset += static_cast<int64_t>(page->Items.size());
    if (offset >= page->Info.TotalElements) break;
  }
  return alerts;
}

}  // namespace

http::HandlerFunc RegionOwned(std::shared_ptr<const OrgApiDeps> d) {
  return [d = std::move(d)](http::RequestContext& c) {
    const Scope* s = Checked(c);
    // The provider's twin is shared by every organization: only a region of this
    // organization may reach it.
    if (auto found = model::GetRegion(s->ctx, d->pool, s->org, s->region); !found) {
      SendError(c, found.error());
      c.Abort();
    }
  };
}

void getAllRegions(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto page = model::GetRegions(s->ctx, d.pool, s->org, 0);
  if (!page) return SendError(c, page.error());
  AnswerRegions(c, page->Items, page->Info.TotalElements);
}

void getRegions(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const auth::AllowedRegions* allowed = &s->allowed;
  const types::OrganizationID& org = s->org;
  auto pool = d.pool;
  if (!allowed->restricted) {
    auto page = model::GetRegions(ctx, pool, org, 0);
    if (!page) return SendError(c, page.error());
    return AnswerRegions(c, page->Items, page->Info.TotalElements);
  }
  // Permissions outlive a deleted region: ids without a row of this organization are
  // passed over instead of failing the whole listing.
  std::vector<types::ID> ids;
  ids.reserve(allowed->regions.size());
  for (const auto& r : allowed->regions) ids.emplace_back(r);
  auto regions = model::GetRegionsByIDs(ctx, pool, org, ids);
  if (!regions) return SendError(c, regions.error());
  if (regions->size() < ids.size())
    LOG_INFO("Listing regions of {}: {} permitted regions have no row", org.String(), ids.size() - regions->size());
  AnswerRegions(c, *regions, static_cast<int64_t>(regions->size()));
}

void createRegion(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto region = BindRegion(c);
  // Without a name the row cannot be stored: refuse before the provider makes a twin.
  if (!region || !region->Name) return RejectPayload(c, kMalformed);
  region->ID = types::ID(types::NewUUID().String());
  int64_t quota;
  {
    auto cfg = d.config.Read();
    quota = cfg->Quotas.RegionsPerOrganization;
  }
  // Refused before the provider makes a twin; the insert counts again under the
  // organization's lock, so that creations at once cannot pass the quota together.
  if (quota > 0) {
    auto count = model::CountRegions(s->ctx, d.pool, s->org);
    if (!count) return SendError(c, count.error());
    if (*count >= quota)
      return SendError(c, error_utils::NewHTTPError(406, config::QuotaMessage(fmt::format("{} regions", *count + 1),
                                                                             config::kQuotaRegions, quota)));
  }
  auto made = s->caller.controller->CreateRegion(s->ctx, s->org, s->user, *region);
  if (!made) return SendError(c, made.error());
  types::Region stored = *made;
  auto saved = model::CreateRegion(s->ctx, d.pool, s->org, stored, quota);
  if (!saved) {
    if (auto http = error_utils::IsHttpError(saved.error()); http && http->Code() == 406) {
      // Another creation took the last place: the twin made for this one goes again.
      if (auto st = s->caller.controller->DeleteRegion(s->ctx, s->org, stored.ID); !st)
        LOG_ERROR("Could not remove the twin of a region refused by its quota: {}", st.error().Text());
    }
    return SendError(c, saved.error());
  }
  c.OrderedJSON(200, types::ToJSON(*saved));
}

void getRegion(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto found = model::GetRegion(s->ctx, d.pool, s->org, s->region);
  if (!found) return SendError(c, found.error());
  c.OrderedJSON(200, types::ToJSON(*found));
}

void patchRegion(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto body = BindRegion(c);
  if (!body) return RejectPayload(c, kMalformed);
  types::Region record;
  record.ID = s->region;
  record.Name = body->Name;
  record.Description = body->Description;
  if (auto st = model::PatchRegion(s->ctx, d.pool, s->org, record); !st) return SendError(c, st.error());
  OK(c);
}

void deleteRegion(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const auto& controller = s->caller.controller;
  const types::RegionID& region = s->region;
  auto pool = d.pool;
  if (auto st = model::DeleteRegion(s->ctx, pool, s->org, region); !st) return SendError(c, st.error());
  if (auto st = controller->DeleteRegion(s->ctx, s->org, region); !st) return SendError(c, st.error());
  OK(c);
}

void getUserRegionPermissions(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  std::string user = c.Param("user-id");
  auto perms = s->caller.controller->GetRegionPermissions(s->ctx, s->org, s->region, types::ID(user));
  if (!perms) return SendError(c, perms.error());
  c.OrderedJSON(200, json::Ordered(*perms));
}

void setUserRegionPermissions(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  std::string user = c.Param("user-id");
  auto body = BindBody(c);
  auto perms = body ? TextList(*body) : Result<std::vector<std::string>>(std::unexpected(body.error()));
  if (!perms) {
    // Answered as an internal error under status 400; the metrics record 500.
    LOG_ERROR("Error message - {}", perms.error().Text());
    return RejectPayload(c, error_utils::kInternalServerErrorText, 500);
  }
  if (auto st = s->caller.controller->SetRegionPermissions(s->ctx, s->org, s->region, types::ID(user), *perms); !st)
    return SendError(c, st.error());
  c.OrderedJSON(200, json::Ordered(*perms));
}

void getRegionConfig(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto cfg = d.config.LoadRegionConfig(s->ctx, s->org, s->region);
  if (!cfg) {
    if (IsNotFound(cfg.error())) return error_utils::ReplyText(c, 404, "Not found");
    LOG_ERROR("Failed to load region config during get region config: {}", cfg.error().Text());
    return error_utils::ReplyText(c, 500, error_utils::ErrFetchingData.Text());
  }
  // The JSON form carries no secret member (the frontends, which hold the only one,
  // have no JSON name), so the cached record is answered as it is.
  c.RawJSON(200, EncodedConfigs().Text(*cfg));
}

void updateRegionConfig(http::RequestContext& c, const OrgApiDeps& d) {
  const auto& manager = d.config;
  // Decoded before the permission check.
  config::RegionConfig update = config::BlankRegionConfig();
  auto body = BindBody(c);
  if (!body) return RejectPayload(c, kNotAcceptable);
  const auto given = FoldRecordKeys(config::RegionConfig::Describe(), *body);
  if (!config::record::FromJSON(config::RegionConfig::Describe(), &update, given))
    return RejectPayload(c, kNotAcceptable);
  auto s = CheckRegionScope(c, "admin:region", LoadCaller(c), ContextOrPathOrg(c));
  if (!s) return;
  // A write that names user alerts under the organization's quota counts those of the
  // other regions first (outside the region's lock, which it need not hold that long).
  int64_t elsewhere = 0;
  if (OrgAlertQuotaOn(manager) && update.Jobs.UserAlerts) {
    auto counted = AlertsElsewhere(*s, d);
    if (!counted) return SendError(c, counted.error());
    elsewhere = *counted;
  }
  // Always from the store under the region's lock, never from the cache, so that
  // concurrent writers do not lose each other's changes.
  auto writable = manager.LoadRegionConfigWrite(s->ctx, s->org, s->region);
  if (!writable) return SendError(c, writable.error());
  config::RegionConfig merged = writable->config;
  merged.Merge(update);
  // A member given as {} (host_filter: {}) is emptied, not kept.
  config::record::ClearGivenEmpty(config::RegionConfig::Describe(), &merged, given);
  if (auto st = manager.WriteRegionConfigWithinQuotas(s->ctx, s->org, s->region, writable->lock, writable->config,
                                                      std::move(merged), elsewhere);
      !st)
    return SendError(c, st.error());
  OK(c);
}

void handleTrackAttributes(http::RequestContext& c, const OrgApiDeps& d) {
  TrackOrUntrack(c, d.config, {&configmanager::ConfigManager::TrackPaths,
                     "Failed to track new attributes: attr - {}, org - {}, region - {}"});
}

void handleUntrackAttributes(http::RequestContext& c, const OrgApiDeps& d) {
  TrackOrUntrack(c, d.config, {&configmanager::ConfigManager::UntrackPaths,
                     "Failed to untrack attributes: attr - {}, org - {}, region - {}"});
}

}  // namespace nta::orgapi
