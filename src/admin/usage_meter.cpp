#include "admin/usage_meter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "admin/routes.h"
#include "clients/elasticsearch/client.h"
#include "database/model/organizations.h"
#include "database/model/regions.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace nta::admin {

namespace {

constexpr std::chrono::minutes kMeterTimeout{30};
// Regions counted at once by one meter request.
constexpr size_t kCountWorkers = 8;

void SendError(http::RequestContext& c, const Error& err) { error_utils::sendErrorResponse(c, err); }

// Only the search engine's own "no such index": a 404 of a proxy in front of it, or of
// anything else, must not bill a region as empty.
bool IsMissingIndex(const Error& err) { return Is(err, clients::elasticsearch::ErrIndexNotFound); }

time::Time FirstOfMonth(std::chrono::year y, std::chrono::month m) {
  auto days = std::chrono::sys_days(std::chrono::year_month_day(y, m, std::chrono::day(1)));
  return time::Time::FromUnix(std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count());
}

std::chrono::year_month_day Civil(const time::Time& t) {
  auto secs = std::chrono::sys_seconds(std::chrono::seconds(t.Unix()));
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(secs));
}

// Every region id of the organization, 20 per pass.
Result<std::vector<types::ID>> WalkRegions(const Context& ctx, const clients::postgres::PostgresClient& pool,
                                           const types::ID& org) {
  std::vector<types::ID> ids;
  while (true) {
    auto page = database::model::GetRegions(ctx, pool, org, static_cast<int64_t>(ids.size()));
    NTA_TRY(page);
    size_t before = ids.size();
    for (const auto& r : page->Items) ids.push_back(r.ID);
    if (static_cast<int64_t>(ids.size()) >= page->Info.TotalElements) return ids;
    if (ids.size() == before)
      return Fail(fmt::format("While walking region page for org {}, found an infinite loop - returning error.",
                              org.String()));
  }
}

http::HandlerFunc getOrgBillingInfo(clients::postgres::PostgresClient pool,
                                    std::shared_ptr<graphql::graph::QueryResolver> resolver,
                                    std::shared_ptr<task::ElasticPool> tasks) {
  return [pool, resolver, tasks](http::RequestContext& c) {
    types::ID org(c.Param("org-id"));
    Context ctx = c.Ctx().WithTimeout(kMeterTimeout);
    auto ids = WalkRegions(ctx, pool, org);
    if (!ids) return SendError(c, ids.error());
    auto row = database::model::GetOrganization(ctx, pool, org);
    if (!row) return SendError(c, Wrap(row.error(), "Failed to read organization"));
    if (!row->CustomerID) {
      LOG_ERROR("Found an org with an set CustomerID - can't bill.");
      return SendError(c, Wrap(error_utils::ErrInvalidDataFormat, "CustomerID not initalized"));
    }
    // The month is taken in UTC and is half-open: its first instant counts, the next
    // month's first instant does not.
    time::Time start = monthStart(time::Time::Now());
    auto filter = std::make_shared<graphql::model::HostFilter>();
    filter->Timestamp = graphql::model::TimeFilter{.LessThan = addMonth(start), .GreaterThanOrEqualTo = start};
    auto regions = countRegionNodes(ctx, *resolver, org, *ids, filter, tasks.get());
    if (!regions) return SendError(c, regions.error());
    c.OrderedJSON(200, json::Ordered{{"CustomerID", row->CustomerID->String()}, {"regions", std::move(*regions)}});
  };
}

}  // namespace

Result<json::Ordered> countRegionNodes(const Context& ctx, graphql::graph::QueryResolver& resolver,
                                       const types::ID& org, const std::vector<types::ID>& ids,
                                       const std::shared_ptr<graphql::model::HostFilter>& filter,
                                       task::Helpers helpers) {
  std::vector<types::ID> unique;
  std::set<std::string> seen;
  for (const auto& id : ids)
    if (seen.insert(id.String()).second) unique.push_back(id);
  // The regions are counted a few at a time (each count waits on the search and the
  // archive); the answer and the first failure still follow the walk's order.
  std::vector<Result<int64_t>> counts(unique.size(), Result<int64_t>(0));
  task::ParallelFor(helpers, unique.size(), kCountWorkers, [&](size_t i) {
    // The organization goes in with the region: the acknowledged hosts left out of
    // the count are the organization's.
    graphql::graph::TenantContext qctx(requestvalues::WithOrgAndRegion(ctx, org, unique[i]), {org, unique[i]});
    auto count = resolver.HostCount(qctx, filter);
    // A region that never sent data has no index yet: it had no nodes this month.
    if (!count && IsMissingIndex(count.error())) count = 0;
    counts[i] = std::move(count);
  });
  json::Ordered regions = json::Ordered::object();
  for (size_t i = 0; i < unique.size(); ++i) {
    if (!counts[i])
      return Fail(Error(fmt::format("Failed to get node count for region {}: {}", unique[i].String(),
                                    counts[i].error().Text())));
    regions[unique[i].String()] = json::Ordered{{"nodes", *counts[i]}};
  }
  return regions;
}

time::Time monthStart(const time::Time& t) {
  auto ymd = Civil(t);
  return FirstOfMonth(ymd.year(), ymd.month());
}

time::Time addMonth(const time::Time& t) {
  auto ymd = Civil(t);
  unsigned m = static_cast<unsigned>(ymd.month());
  unsigned n = (m % 12) + 1;
  auto year = n < m ? ymd.year() + std::chrono::years(1) : ymd.year();
  return FirstOfMonth(year, std::chrono::month(n));
}

void registerBillingHandler(http::RouterGroup& group, const ConfigManager& manager, const BillingDeps& deps) {
  bool enabled = false;
  {
    auto cfg = manager.Read();
    enabled = cfg->Database.Enabled.value_or(true);
  }
  CountByRequestURI(group);
  group.Checks({RequireScope(std::string(kBillingScope))});
  if (!enabled) {
    // Without the tenancy database there is nothing to count: the route says so rather
    // than ending a process that runs without it.
    group.GET("/org/:org-id", [](http::RequestContext& c) { error_utils::ReplyText(c, 503, kMeterNeedsDatabase); });
    return;
  }
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto pool = deps.pool ? deps.pool(ctx) : Result<clients::postgres::PostgresClient>(Fail("no tenancy pool"));
  if (!pool) LOG_FATAL("Failed to initialize clients in admin handler: {}", pool.error().Text());
  auto resolver = deps.resolver ? deps.resolver() : nullptr;
  if (!resolver) LOG_FATAL("Failed to initialize clients in admin handler: {}", "no analytics resolver");
  group.GET("/org/:org-id", getOrgBillingInfo(*pool, std::move(resolver), deps.tasks));
}

}  // namespace nta::admin
