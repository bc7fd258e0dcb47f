// Organization rows of the tenancy store: what the identity provider does not keep (the
// chat-service connection and the billing customer).
//
// Every operation is bounded by 60 s from ctx and works on the pool it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "clients/postgres/postgres.h"
#include "config/secrets.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::database::model {

// The database row (not the identity provider's record of the same name).
struct Organization {
  types::ID ID;
  std::string Name;
  std::string Description;
  time::Time Created;
  std::string SlackRedirectUri;
  config::EncryptedString SlackOAuthToken;
  types::SlackAuthorizedStatus SlackAuthorizedStatus;
  std::optional<types::ID> CustomerID;  // stripe_customer_id, null when absent
  bool operator==(const Organization&) const = default;
};

// 404 when no row has the identifier.
Result<Organization> GetOrganization(const Context& ctx, const clients::postgres::PostgresClient& client,
                                     const types::ID& id);

// Sets org.Created to now (kept by the caller's record even on failure), then inserts
// the row; 409 when the identifier or the customer is taken.
Status CreateOrganization(const Context& ctx, const clients::postgres::PostgresClient& client, Organization& org);

// Overwrites every column but `created` with the record's members: callers pass the whole
// row as read, with their changes. 406 for an empty identifier; no row matching is no
// error. Two read-change-write callers at once lose one change: use
// UpdateOrganizationWith where that matters.
Status UpdateOrganization(const Context& ctx, const clients::postgres::PostgresClient& client, const Organization& org);

// Reads the row with SELECT ... FOR UPDATE, applies change, writes it as
// UpdateOrganization does and commits, all in one transaction: concurrent changes of one
// organization follow one another and none is lost. A failing change rolls back and is
// returned as it is. The row stays locked while change runs, so change should be quick.
// 406 for an empty identifier, 404 when no row has it. Returns the row as written.
Result<Organization> UpdateOrganizationWith(const Context& ctx, const clients::postgres::PostgresClient& client,
                                            const types::ID& id, const std::function<Status(Organization&)>& change);

// The number of rows deleted (0 or 1); the organization's credentials go with it, its
// regions and proxies stay.
Result<int64_t> DeleteOrganization(const Context& ctx, const clients::postgres::PostgresClient& client,
                                   const types::ID& id);

}  // namespace nta::database::model
