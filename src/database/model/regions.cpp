/*
 * Stores regions and the proxies inside them, with each statement limited to the caller's
 * organization, and for proxies to the region too. Operations run through detail::Run: listings
 * hand both queries to detail::ListPage, patches build their SET list with BuildPatch and finish
 * in RunPatch, and rows become records in ScanRegion and ScanProxy. Bodies that write in a
 * transaction must commit before returning, since an uncommitted session is rolled back. Creating
 * a region under a quota also takes a lock per organization, so that counting and inserting act as
 * one step.
 */
#include "database/model/regions.h"

#include <fmt/format.h>

#include "config/config.h"
#include "error_utils/error_utils.h"
#include "platform/json/json.h"

namespace nta::database::model {
namespace {

using detail::Hold;
using detail::Session;
using detail::Wrapped;
using postgres::Null;
using postgres::Text;

// An absent member is written as NULL, which keeps it distinct from a present but empty text.
postgres::Param OptionalText(const std::optional<std::string>& v) { return v ? Text(*v) : Null; }

// One "column = value" pair of a patch. The column name becomes part of the SQL text, so it must
// be a fixed name from the code; the value travels as a parameter.
struct Assignment {
  std::string_view column;
  postgres::Param value;
};

// Joins the assignments of the present members into the statement's "%s" slot.
PatchStatement BuildPatch(int first_placeholder, std::string_view statement,
                          std::initializer_list<std::optional<Assignment>> members) {
  // With first_placeholder 3 and both description and name present, the slot becomes
  // "description=$3,name=$4" and args holds the two values in that order. With only the name
  // present it becomes "name=$3".
  PatchStatement out;
  std::string assignments;
  int n = first_placeholder;
  for (const auto& m : members) {
    // Absent members use up no placeholder number, so the numbers stay consecutive and match the
    // positions in args.
    if (!m) continue;
    if (!assignments.empty()) assignments += ',';
    assignments += fmt::format("{}=${}", m->column, n++);
    out.args.push_back(m->value);
  }
  out.statement = std::string(statement);
  // Only the first "%s" is filled; a statement without one is left as it is.
  if (auto slot = out.statement.find("%s"); slot != std::string::npos) out.statement.replace(slot, 2, assignments);
  return out;
}

// Turns an optional member into an assignment. An absent member gives none, so a patch leaves that
// column untouched instead of setting it to NULL.
template <typename T>
std::optional<Assignment> Present(std::string_view column, const std::optional<T>& v) {
  if (!v) return std::nullopt;
  // Chosen at compile time, because a bool and a text need different parameter constructors and
  // only one of the branches would compile for a given T.
  if constexpr (std::is_same_v<T, bool>)
    return Assignment{column, postgres::Bool(*v)};
  else
    return Assignment{column, Text(*v)};
}

// Runs a patch statement after the fixed leading arguments, then commits.
Status RunPatch(Session& s, const postgres::Params& leading, const PatchStatement& patch, std::string_view failed) {
  // The leading arguments fill $1 onwards and the patch values follow. The number of leading
  // arguments must therefore be one less than the first_placeholder the patch was built with.
  postgres::Params args = leading;
  args.insert(args.end(), patch.args.begin(), patch.args.end());
  // The number of changed rows is not checked, so a patch that matches no row still commits and
  // succeeds.
  if (auto r = s.Exec(patch.statement, args); !r) return std::unexpected(Wrapped(failed, r.error()));
  return s.Commit();
}

// Scans by position, so each query that uses it must select id, name, description, created in this
// order. The name goes through a plain string and therefore ends up present in the record.
Result<types::Region> ScanRegion(const postgres::Row& row) {
  types::Region r;
  std::string id, name;
  int64_t created = 0;
  NTA_TRY(row.Scan(&id, &name, &r.Description, &created));
  r.ID = types::ID(std::move(id));
  r.Name = std::move(name);
  r.Created = LocalTime(created);
  return r;
}

// Needs the columns id, name, description, created, token_created_at, active in this order. All
// three proxy queries that return rows keep to it.
Result<types::Proxy> ScanProxy(const postgres::Row& row) {
  types::Proxy p;
  std::string id, name;
  int64_t created = 0;
  std::optional<int64_t> token_created;
  bool active = false;
  NTA_TRY(row.Scan(&id, &name, &p.Description, &created, &token_created, &active));
  p.ID = types::ID(std::move(id));
  p.Name = std::move(name);
  p.Created = LocalTime(created);
  // A NULL token time leaves the member unset; converting a zero instead would give a time in
  // 1970.
  if (token_created) p.TokenCreatedAt = LocalTime(*token_created);
  p.Active = active;
  return p;
}

}  // namespace

// The order of the list sets the order of the columns and of the parameters: the description comes
// before the name.
PatchStatement generateRegionPatchSQL(int first_placeholder, const types::Region& region, std::string_view statement) {
  return BuildPatch(first_placeholder, statement,
                    {Present("description", region.Description), Present("name", region.Name)});
}

// A present active flag is written even when it is false, because presence and not the value
// decides. That is how a proxy can be switched off by a patch.
PatchStatement generateProxyPatchSQL(int first_placeholder, std::string_view statement, const types::Proxy& proxy) {
  return BuildPatch(
      first_placeholder, statement,
      {Present("description", proxy.Description), Present("name", proxy.Name), Present("active", proxy.Active)});
}

// ---- regions ----

Result<Page<types::Region>> GetRegions(const Context& ctx, const clients::postgres::PostgresClient& client,
                                       const types::ID& org, int64_t offset) {
  // The transaction lets ListPage send the page, the count and the closing ROLLBACK in one round
  // trip. Nothing is written, so there is nothing to commit.
  const detail::Operation op{.what = "region config", .hold = Hold::kTransaction, .offset = offset};
  return detail::Run(ctx, client, op, [&](Session& s) {
    // ListPage appends the offset after the filter parameters, which makes it $2 here. An offset
    // of 40 skips two full pages and returns the 41st to the 60th region by name.
    return detail::ListPage<types::Region>(
        s, "SELECT id, name, description, created FROM regions WHERE org = $1 ORDER BY name ASC LIMIT 20 OFFSET $2",
        "SELECT count(id) FROM regions WHERE org = $1", {Text(org.String())}, offset,
        {.fetch_failed = "Failed to fetch regions from org ",
         .org = org.String(),
         .scan_failed = "Failed to scan region: ",
         .count_failed = "Failed to fetch the total number of regions for this org: "},
        ScanRegion);
  });
}

Result<std::vector<types::Region>> GetRegionsByIDs(const Context& ctx, const clients::postgres::PostgresClient& client,
                                                   const types::ID& org, const std::vector<types::ID>& ids) {
  // Built before the session is opened, so no connection is held meanwhile. An empty list becomes
  // an empty JSON array, which matches no row and gives an empty result.
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id.String());
  return detail::Run(ctx, client, {.what = "region list"}, [&](Session& s) -> Result<std::vector<types::Region>> {
    // The identifiers travel as one JSON parameter: one statement whatever their number.
    auto rows = s.Query(
        "SELECT id, name, description, created FROM regions WHERE org = $1 AND "
        "id IN (SELECT jsonb_array_elements_text($2::jsonb)) ORDER BY name ASC",
        {Text(org.String()), Text(json::Encode(list))});
    if (!rows)
      return std::unexpected(Wrapped(fmt::format("Failed to fetch regions from org {}: ", org.String()), rows.error()));
    std::vector<types::Region> out;
    // Identifiers that are unknown or belong to another organization are simply missing from the
    // result, and a repeated one gives its region once. The result can thus be shorter than the
    // list, and it is ordered by name, not by the order of ids.
    out.reserve(rows->rows.size());
    for (const auto& row : rows->rows) {
      auto r = ScanRegion(row);
      if (!r) return std::unexpected(Wrapped("Failed to scan region: ", r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  });
}

Result<types::Region> GetRegion(const Context& ctx, const clients::postgres::PostgresClient& client,
                                const types::ID& org, const types::ID& region) {
  return detail::Run(ctx, client, {.what = "region get"}, [&](Session& s) -> Result<types::Region> {
    auto row = s.QueryRow("SELECT name, description, created FROM regions WHERE org = $1 AND id = $2 LIMIT 1",
                          {Text(org.String()), Text(region.String())});
    if (!row) {
      // A region of another organization is reported just like one that does not exist, because
      // the filter covers both columns.
      if (Is(row.error(), postgres::ErrNoRows)) return std::unexpected(detail::NotFound(row.error()));
      return std::unexpected(Wrapped("Failed to scan region: ", row.error()));
    }
    types::Region r;
    std::string name;
    int64_t created = 0;
    if (auto st = row->Scan(&name, &r.Description, &created); !st)
      return std::unexpected(Wrapped("Failed to scan region: ", st.error()));
    // The query does not return the identifier; the row matched the one asked for.
    r.ID = region;
    r.Name = std::move(name);
    r.Created = LocalTime(created);
    return r;
  });
}

namespace {

// "<n> regions exceeds the quota quotas.regions_per_organization (<quota>)" (406).
Error RegionQuotaRefusal(int64_t regions, int64_t quota) {
  // The first number is the count the organization would reach with the new region, not the count
  // it has now.
  return error_utils::NewHTTPError(
      406, config::QuotaMessage(fmt::format("{} regions", regions), config::kQuotaRegions, quota));
}

// Takes the caller's session so that CreateRegion can count inside its own transaction, while it
// holds the lock. CountRegions uses it on a plain connection.
Result<int64_t> CountIn(Session& s, const types::ID& org) {
  auto row = s.QueryRow("SELECT count(id) FROM regions WHERE org = $1", {Text(org.String())});
  int64_t count = 0;
  // Folds a failed query and a failed scan into one status, so both get the same message.
  Status scanned = row ? row->Scan(&count) : Status(std::unexpected(row.error()));
  if (!scanned) return std::unexpected(Wrapped("Failed to count regions: ", scanned.error()));
  return count;
}

}  // namespace

Result<int64_t> CountRegions(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org) {
  return detail::Run(ctx, client, {.what = "region count"}, [&](Session& s) { return CountIn(s, org); });
}

Result<types::Region> CreateRegion(const Context& ctx, const clients::postgres::PostgresClient& client,
                                   const types::ID& org, types::Region& region, int64_t quota) {
  // Set before the session opens, so the caller's record carries the new time even when the
  // creation fails.
  region.Created = time::Time::Now();
  const detail::Operation op{.what = "region creation", .hold = Hold::kTransaction};
  return detail::Run(ctx, client, op, [&](Session& s) -> Result<types::Region> {
    // A quota of 0 or below means no limit, and then neither the lock nor the count is needed. The
    // lock's second key is a hash of the organization, so two organizations with equal hashes
    // merely wait for each other.
    if (quota > 0) {
      // Held to the end of the transaction: the count and the insert of one creation
      // are not split by another's.
      if (auto locked = s.Exec("SELECT pg_advisory_xact_lock(7305, hashtext($1))", {Text(org.String())}); !locked)
        return std::unexpected(Wrapped("Failed to create new region: ", locked.error()));
      // Counted only once the lock is held. Counting first would let two creations both see the
      // last free place and both insert.
      auto count = CountIn(s, org);
      NTA_TRY(count);
      // With a quota of 5, a count of 4 passes and the new region becomes the fifth. A count of 5
      // is refused with 6 in the message. The return rolls the transaction back and so frees the
      // lock.
      if (*count >= quota) return std::unexpected(RegionQuotaRefusal(*count + 1, quota));
    }
    auto r = s.Exec("INSERT INTO regions (id, name, description, created, org) VALUES ($1, $2, $3, $4, $5)",
                    {Text(region.ID.String()), OptionalText(region.Name), OptionalText(region.Description),
                     postgres::Int(UnixSeconds(region.Created)), Text(org.String())});
    if (!r) {
      // A reused identifier, or a name already used in the organization, becomes a 409. What
      // remains is logged and returned with its cause.
      if (auto dup = detail::Duplicate(r.error(), "Region")) return std::unexpected(*dup);
      detail::LogUnexpected(r.error());
      return std::unexpected(Wrapped("Failed to create new region: ", r.error()));
    }
    // The advisory lock ends with the transaction, so the next creation in this organization goes
    // on only after this row is committed.
    NTA_TRY(s.Commit());
    return region;
  });
}

Status PatchRegion(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                   const types::Region& region) {
  const detail::Operation op{.what = "region patch", .hold = Hold::kTransaction, .required_id = region.ID.String()};
  return detail::Run(ctx, client, op, [&](Session& s) {
    // The patch starts at $3 because $1 and $2 are the identifier and the organization, passed in
    // that order to RunPatch below.
    auto patch = generateRegionPatchSQL(3, region, "UPDATE regions SET %s WHERE id = $1 AND org = $2");
    return RunPatch(s, {Text(region.ID.String()), Text(org.String())}, patch, "Failed to patch region: ");
  });
}

Status DeleteRegion(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                    const types::ID& region) {
  const detail::Operation op{.what = "region delete", .hold = Hold::kTransaction};
  return detail::Run(ctx, client, op, [&](Session& s) -> Status {
    if (auto r = s.Exec("DELETE FROM regions WHERE id = $1 AND org = $2", {Text(region.String()), Text(org.String())});
        !r)
      return std::unexpected(Wrapped("Failed to delete region: ", r.error()));
    // Reached also when no row matched, so deleting an absent region, or one of another
    // organization, succeeds.
    return s.Commit();
  });
}

Result<bool> CheckRegionInOrg(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                              const types::ID& region) {
  // Held as a transaction only for its single round trip; on a plain connection the same call
  // would just run the query.
  const detail::Operation op{.what = "region in org check", .hold = Hold::kTransaction};
  return detail::Run(ctx, client, op, [&](Session& s) -> Result<bool> {
    // BEGIN, the count and ROLLBACK in one round trip.
    auto results = s.QueryAllThenRollback(
        {{"SELECT count(id) FROM regions WHERE id = $1 AND org = $2", {Text(region.String()), Text(org.String())}}});
    // One statement was sent, so there is exactly one result to look at.
    auto& rows = results.front();
    int64_t count = 0;
    Status scanned = !rows                ? Status(std::unexpected(rows.error()))
                     : rows->rows.empty() ? Status(std::unexpected(postgres::ErrNoRows))
                                          : rows->rows.front().Scan(&count);
    if (!scanned) return std::unexpected(Wrapped("Failed to check if org owns region region: ", scanned.error()));
    // The identifier is unique among regions, so the count is 0 or 1.
    return count > 0;
  });
}

Result<bool> HasRegionNamed(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                            const std::string& name) {
  // The answer holds only for the moment of the query. Another caller may take the name before an
  // insert, which the unique constraint then refuses.
  return detail::Run(ctx, client, {.what = "region name check"}, [&](Session& s) -> Result<bool> {
    auto row = s.QueryRow("SELECT count(id) FROM regions WHERE org = $1 AND name = $2",
                          {Text(org.String()), Text(name)});
    int64_t count = 0;
    Status scanned = row ? row->Scan(&count) : Status(std::unexpected(row.error()));
    if (!scanned) return std::unexpected(Wrapped("Failed to check region name: ", scanned.error()));
    return count > 0;
  });
}

// ---- proxies ----

Result<Page<types::Proxy>> GetProxies(const Context& ctx, const clients::postgres::PostgresClient& client,
                                      const types::ID& org, const types::ID& region, int64_t offset) {
  // The filter has two parameters here, so the offset that ListPage appends is $3 in the page
  // query. The count query gets the filter alone and must not mention the offset.
  const detail::Operation op{.what = "proxy fetch", .hold = Hold::kTransaction, .offset = offset};
  return detail::Run(ctx, client, op, [&](Session& s) {
    return detail::ListPage<types::Proxy>(
        s,
        "SELECT id, name, description, created, token_created_at, active FROM proxies "
        "WHERE org = $1 AND region = $2 ORDER BY name ASC LIMIT 20 OFFSET $3",
        "SELECT count(id) FROM proxies WHERE org = $1 AND region = $2", {Text(org.String()), Text(region.String())},
        offset,
        {.fetch_failed = "Failed to fetch proxies from org ",
         .org = org.String(),
         .scan_failed = "Failed to scan proxy: ",
         .count_failed = "Failed to fetch the total number of proxies for this org: "},
        ScanProxy);
  });
}

Result<types::Proxy> GetProxy(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                              const types::ID& region, const types::ID& proxy) {
  // Organization, region and proxy must all match, so a proxy asked for under the wrong region
  // gives a 404.
  return detail::Run(ctx, client, {.what = "proxy get"}, [&](Session& s) -> Result<types::Proxy> {
    auto row = s.QueryRow(
        "SELECT id, name, description, created, token_created_at, active FROM proxies "
        "WHERE org = $1 AND region = $2 AND id = $3 LIMIT 1",
        {Text(org.String()), Text(region.String()), Text(proxy.String())});
    if (!row) {
      if (Is(row.error(), postgres::ErrNoRows))
        return std::unexpected(detail::NotFound(Wrapped("Proxy not found :", row.error())));
      return std::unexpected(Wrapped("Failed to scan proxy: ", row.error()));
    }
    // Scanning can still fail after a row was found, for instance on an unexpected NULL in a
    // member that is not optional.
    auto p = ScanProxy(*row);
    if (!p) return std::unexpected(Wrapped("Failed to scan proxy: ", p.error()));
    return p;
  });
}

Result<types::Proxy> CreateProxy(const Context& ctx, const clients::postgres::PostgresClient& client,
                                 const types::ID& org, const types::ID& region, types::Proxy& proxy) {
  // The caller's record gets the time with its fraction, while the row stores whole seconds; the
  // record returned below has the stored time.
  proxy.Created = time::Time::Now();
  const detail::Operation op{.what = "proxy creation", .hold = Hold::kTransaction};
  return detail::Run(ctx, client, op, [&](Session& s) -> Result<types::Proxy> {
    // The row as the table made it (whole seconds, the column defaults of the flag and the
    // token time), not the caller's record: the reply must read as every later read does.
    auto row = s.QueryRow(
        "INSERT INTO proxies (id, name, description, created, org, region) VALUES ($1, $2, $3, $4, $5, $6) "
        "RETURNING id, name, description, created, token_created_at, active",
        {Text(proxy.ID.String()), OptionalText(proxy.Name), OptionalText(proxy.Description),
         postgres::Int(UnixSeconds(proxy.Created)), Text(org.String()), Text(region.String())});
    if (!row) return std::unexpected(Wrapped("Failed to create new proxy: ", row.error()));
    // Scanned before the commit, so a row that cannot be read back is rolled back and not left
    // stored behind an error.
    auto stored = ScanProxy(*row);
    if (!stored) return std::unexpected(Wrapped("Failed to create new proxy: ", stored.error()));
    NTA_TRY(s.Commit());
    return stored;
  });
}

Status PatchProxy(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                  const types::ID& region, const types::Proxy& proxy) {
  const detail::Operation op{.what = "proxy patch", .hold = Hold::kTransaction, .required_id = proxy.ID.String()};
  return detail::Run(ctx, client, op, [&](Session& s) {
    // Three leading arguments take $1 to $3, so the patched columns begin at $4. With only active
    // present the slot becomes "active=$4".
    auto patch = generateProxyPatchSQL(4, "UPDATE proxies SET %s WHERE id = $1 AND org = $2 AND region = $3", proxy);
    return RunPatch(s, {Text(proxy.ID.String()), Text(org.String()), Text(region.String())}, patch,
                    "Failed to patch proxy: ");
  });
}

Status DeleteProxy(const Context& ctx, const clients::postgres::PostgresClient& client, const types::ID& org,
                   const types::ID& region, const types::ID& proxy) {
  // A single statement needs no transaction of its own, so a plain connection is enough and there
  // is no commit.
  return detail::Run(ctx, client, {.what = "proxy delete"}, [&](Session& s) -> Status {
    auto r = s.Exec("DELETE FROM proxies WHERE org = $1 AND region = $2 AND id = $3",
                    {Text(org.String()), Text(region.String()), Text(proxy.String())});
    // Only a failure is passed on. The row count is dropped, so deleting a proxy that is not there
    // succeeds.
    NTA_TRY(r);
    return {};
  });
}

}  // namespace nta::database::model
