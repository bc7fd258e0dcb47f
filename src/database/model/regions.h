// Regions of an organization and proxies of a region in the tenancy store.
//
// The owning organization (and, for proxies, region) is an argument of every operation,
// never a member of the record. Every operation is bounded by 60 s from ctx and works on
// the pool it is given. Listings return at most 20 rows by name, with the total.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/postgres/postgres.h"
#include "database/model/operation.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/postgres/postgres.h"
#include "types/ids.h"
#include "types/records.h"

namespace nta::database::model {

// ---- regions ----

Result<Page<types::Region>> GetRegions(const Context& ctx, const clients::postgres::PostgresClient& client,
                                       const types::ID& org, int64_t offset);

// The organization's regions among ids, by name, in one statement; ids it does not own
// are left out.
Result<std::vector<types::Region>> GetRegionsByIDs(const Context& ctx, const clients::postgres::PostgresClient& client,
                                                   const types::ID& org, const std::vector<types::ID>& ids);

// 404 when the organization has no region of that identifier.
Result<types::Region> GetRegion(const Context& ctx, const clients::postgres::PostgresClient& client,
                                const types::ID& org, const types::ID& region);

// Whether the organization has a region of that name (names are unique per organization).
Result<bool> HasRegionNamed(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                            const std::string& name);

// Sets region.Created to now (the caller's record keeps it), then inserts the row; 409
// when the identifier is taken anywhere or the organization uses the name. With a
// `quota` above 0, 406 naming quotas.regions_per_organization when the organization
// holds that many regions already: counted and inserted under a lock of the
// organization's, so that creations at once cannot pass it together.
Result<types::Region> CreateRegion(const Context& ctx, const clients::postgres::PostgresClient& client,
                                   const types::ID& org, types::Region& region, int64_t quota = 0);
// The organization's regions.
Result<int64_t> CountRegions(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org);

// Changes the members that are present; 406 for an empty identifier. No member present
// fails with the database's refusal; no row matching is no error.
Status PatchRegion(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                   const types::Region& region);

// The region's proxies stay. No row matching is no error.
Status DeleteRegion(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                    const types::ID& region);

// True when the region belongs to the organization. Read-only: the transaction it reads
// in is rolled back.
Result<bool> CheckRegionInOrg(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                              const types::ID& region);

// ---- proxies ----

Result<Page<types::Proxy>> GetProxies(const Context& ctx, const clients::postgres::PostgresClient& client,
                                      const types::ID& org, const types::ID& region, int64_t offset);

// 404 when the region of the organization has no proxy of that identifier.
Result<types::Proxy> GetProxy(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                              const types::ID& region, const types::ID& proxy);

// Sets proxy.Created to now (the caller's record keeps it), then inserts the row, which
// starts inactive and without token time, and returns the row as stored (as GetProxy
// reads it). A name used in the region is a plain error.
Result<types::Proxy> CreateProxy(const Context& ctx, const clients::postgres::PostgresClient& client,
                                 const types::ID& org, const types::ID& region, types::Proxy& proxy);

// As PatchRegion, for description, name and the active flag.
Status PatchProxy(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                  const types::ID& region, const types::Proxy& proxy);

// No row matching is no error; the database's error is returned as it comes.
Status DeleteProxy(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                   const types::ID& region, const types::ID& proxy);

// ---- patch statements ----

struct PatchStatement {
  postgres::Params args;  // the patch values, in placeholder order
  std::string statement;
};

// Fills the one "%s" slot of statement with the assignments of the members present
// (description, then name), numbered from first_placeholder. Only fixed column names and
// placeholders enter the text.
PatchStatement generateRegionPatchSQL(int first_placeholder, const types::Region& region, std::string_view statement);
// The same for proxies: description, name, then active.
PatchStatement generateProxyPatchSQL(int first_placeholder, std::string_view statement, const types::Proxy& proxy);

}  // namespace nta::database::model
