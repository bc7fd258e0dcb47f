/*
 * Reads and writes organization rows, each operation as a body run by detail::Run on one session.
 * Single statements use a plain connection and take effect on their own; only the
 * read-change-write update holds a transaction. Reading and writing a row go through ReadRow and
 * WriteRow, so the locked update maps columns exactly as the plain get and the plain update do.
 * Times become Unix seconds on the way in and local times on the way out.
 */
#include "database/model/organizations.h"

#include "database/model/operation.h"

namespace nta::database::model {
namespace {

using detail::Hold;
using detail::Session;
using detail::Wrapped;
using postgres::Null;
using postgres::Text;

// The row as GetOrganization reads it, and as UpdateOrganizationWith locks it.
constexpr std::string_view kGetRow =
    "SELECT name, description, slack_redirect_uri, slack_oauth_token, slack_authorized_status, created, "
    "stripe_customer_id FROM organizations WHERE id = $1 ORDER BY name LIMIT 1";
// FOR UPDATE makes a second transaction that locks the same row wait until the first one ends. The
// columns must stay in the order of kGetRow, because ReadRow scans both results by position.
constexpr std::string_view kLockRow =
    "SELECT name, description, slack_redirect_uri, slack_oauth_token, slack_authorized_status, created, "
    "stripe_customer_id FROM organizations WHERE id = $1 FOR UPDATE";

// The created column is left out, so an update cannot change it. The placeholders follow the
// argument order in WriteRow, with the identifier first.
constexpr std::string_view kUpdate =
    "UPDATE organizations SET name = $2, description = $3, slack_redirect_uri = $4, slack_oauth_token = $5, "
    "slack_authorized_status = $6, stripe_customer_id = $7 WHERE id = $1";

// A missing customer is stored as NULL and not as empty text, because the unique customer column
// accepts many NULLs but each value only once.
postgres::Param Customer(const Organization& org) { return org.CustomerID ? Text(org.CustomerID->String()) : Null; }

// The row as kGetRow or kLockRow read it; no row gives 404.
Result<Organization> ReadRow(Session& s, std::string_view sql, const types::ID& id) {
  auto row = s.QueryRow(sql, {Text(id.String())});
  if (!row) {
    // Only an absent row becomes a 404. Every other failure keeps its cause under the scan
    // message.
    if (Is(row.error(), postgres::ErrNoRows))
      return std::unexpected(detail::NotFound(Wrapped("Organization not found: ", row.error())));
    return std::unexpected(Wrapped("Failed to scan organization: ", row.error()));
  }
  Organization org;
  // The statements do not select the identifier; it is the one the row was looked up by.
  org.ID = id;
  // Columns whose type differs from the member's are scanned into plain locals first and converted
  // afterwards.
  std::string token;
  int64_t created = 0;
  std::optional<std::string> customer;
  if (auto st = row->Scan(&org.Name, &org.Description, &org.SlackRedirectUri, &token, &org.SlackAuthorizedStatus,
                          &created, &customer);
      !st)
    return std::unexpected(Wrapped("Failed to scan organization: ", st.error()));
  org.SlackOAuthToken = config::EncryptedString(std::move(token));
  org.Created = LocalTime(created);
  if (customer) org.CustomerID = types::ID(std::move(*customer));
  return org;
}

// The number of rows changed is not looked at, so an identifier without a row still succeeds here.
// In UpdateOrganizationWith the row is known to exist, since it was read and locked just before.
Status WriteRow(Session& s, const Organization& org) {
  auto r = s.Exec(kUpdate, {Text(org.ID.String()), Text(org.Name), Text(org.Description), Text(org.SlackRedirectUri),
                            Text(org.SlackOAuthToken.String()), Text(org.SlackAuthorizedStatus), Customer(org)});
  if (!r) return std::unexpected(Wrapped("Failed to patch organization: ", r.error()));
  return {};
}

}  // namespace

Result<Organization> GetOrganization(const Context& ctx, const clients::postgres::PostgresClient& client,
                                     const types::ID& id) {
  return detail::Run(ctx, client, {.what = "organization get"}, [&](Session& s) {
    return ReadRow(s, kGetRow, id);
  });
}

Status CreateOrganization(const Context& ctx, const clients::postgres::PostgresClient& client, Organization& org) {
  org.Created = time::Time::Now();
  return detail::Run(ctx, client, {.what = "organization creation"}, [&](Session& s) -> Status {
    auto r = s.Exec(
        "INSERT INTO organizations (id, name, description, slack_redirect_uri, slack_oauth_token, "
        "slack_authorized_status, created, stripe_customer_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {Text(org.ID.String()), Text(org.Name), Text(org.Description), Text(org.SlackRedirectUri),
         Text(org.SlackOAuthToken.String()), Text(org.SlackAuthorizedStatus), postgres::Int(UnixSeconds(org.Created)),
         Customer(org)});
    if (!r)
      return std::unexpected(detail::InsertFailure(r.error(), "Organization", "Failed to create new organization: "));
    return {};
  });
}

Status UpdateOrganization(const Context& ctx, const clients::postgres::PostgresClient& client,
                          const Organization& org) {
  return detail::Run(ctx, client, {.what = "organization patch", .required_id = org.ID.String()},
                     [&](Session& s) { return WriteRow(s, org); });
}

Result<Organization> UpdateOrganizationWith(const Context& ctx, const clients::postgres::PostgresClient& client,
                                            const types::ID& id, const std::function<Status(Organization&)>& change) {
  const detail::Operation op{.what = "organization patch", .hold = Hold::kTransaction, .required_id = id.String()};
  return detail::Run(ctx, client, op, [&](Session& s) -> Result<Organization> {
    // Each early return from here on leaves the transaction uncommitted. The session then rolls it
    // back, which also releases the row lock.
    auto org = ReadRow(s, kLockRow, id);
    if (!org) return org;
    NTA_TRY(change(*org));
    // The row's identity and creation time are not the change's to make.
    org->ID = id;
    // This must run in the same session as the locking read. On another connection the update
    // would wait for the lock this transaction holds.
    NTA_TRY(WriteRow(s, *org));
    if (auto st = s.Commit(); !st) return std::unexpected(Wrapped("Failed to patch organization: ", st.error()));
    return org;
  });
}

Result<int64_t> DeleteOrganization(const Context& ctx, const clients::postgres::PostgresClient& client,
                                   const types::ID& id) {
  return detail::Run(ctx, client, {.what = "organization delete"}, [&](Session& s) -> Result<int64_t> {
    auto n = s.Exec("DELETE FROM organizations WHERE id = $1", {Text(id.String())});
    if (!n) return std::unexpected(Wrapped("Failed to delete organization: ", n.error()));
    // The identifier is the primary key, so the count tells the caller whether the row existed.
    return *n;
  });
}

}  // namespace nta::database::model
