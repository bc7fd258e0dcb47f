// Region queries of the tenancy store.
#pragma once

#include "clients/postgres/postgres.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::database::model {

// True when the region belongs to the organization. Read-only: the transaction it reads
// in is rolled back. Bounded by 60 s from ctx.
Result<bool> CheckRegionInOrg(const Context& ctx, const clients::postgres::PostgresClient& client,
                              const types::ID& org, const types::ID& region);

}  // namespace nta::database::model
