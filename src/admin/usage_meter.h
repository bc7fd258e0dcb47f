// The usage meter: per region of an organization, the nodes counted in the current
// calendar month (UTC), with the organization's billing customer, for the billing
// process. One route, GET <group>/org/:org-id, behind the permission "billing:nta".
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "admin/admin.h"
#include "clients/postgres/postgres.h"
#include "graphql/graph/resolver.h"
#include "platform/json/json.h"
#include "platform/task/parallel_for.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::admin {

inline constexpr std::string_view kBillingScope = "billing:nta";
inline constexpr std::string_view kMeterNeedsDatabase =
    "Usage meter needs the tenancy database - set database.enabled";

// The process's shared handles the meter counts with.
struct BillingDeps {
  // The tenancy pool, schema brought up to date.
  std::function<Result<clients::postgres::PostgresClient>(const Context&)> pool;
  // The process's analytics resolver root.
  std::function<std::shared_ptr<graphql::graph::QueryResolver>()> resolver;
  // Where the regions' counts fan out to; null: counted one after another.
  std::shared_ptr<task::ElasticPool> tasks;
};

// Mounts the group's row (labels, the scope check) and its route. With `database.enabled`
// false the route answers 503 (there are no tenancy rows to count); otherwise a set-up
// failure ends the process.
void registerBillingHandler(http::RouterGroup& group, const ConfigManager& manager, const BillingDeps& deps);

// {"<region>": {"nodes": n}, ...} for the regions in the given order (an id met twice keeps
// one entry), each counted with the resolver's HostCount under the filter. A region whose
// search index does not exist yet counts 0; any other failure is "Failed to get node
// count for region %s: %s" (no status of its own: a 500).
// The counts run side by side, on `helpers` and the calling thread.
Result<json::Ordered> countRegionNodes(const Context& ctx, graphql::graph::QueryResolver& resolver,
                                       const types::ID& org, const std::vector<types::ID>& regions,
                                       const std::shared_ptr<graphql::model::HostFilter>& filter,
                                       task::Helpers helpers = {});

// The first instant of the month after t's month, 00:00:00 UTC.
time::Time addMonth(const time::Time& t);
// The first instant of t's month, 00:00:00 UTC.
time::Time monthStart(const time::Time& t);

}  // namespace nta::admin
