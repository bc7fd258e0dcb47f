/*
 * Answers the identity-provider calls from maps held in memory. Calls that touch the tables hold
 * the lock shared to read and exclusively to write, and hand back copies. Memberships and region
 * permissions are keyed by user id and kept apart from the user, organization and region records.
 * Deleting a record therefore leaves those entries behind, and the reading methods have to cope
 * with an entry whose record is gone.
 */
#include "clients/auth0/mock/mock.h"

#include <mutex>

#include "clients/auth0/mock/random.h"
#include "error_utils/error_utils.h"
#include "platform/time/time.h"

namespace nta::clients::auth0::mock {

namespace {

// Wraps the text as the cause of a 404. The tests unwrap it and compare the text exactly, so the
// wording is part of the behaviour.
Error NotFound(const char* what) { return error_utils::InvalidStatusCode(404, Error(what)); }

Application AppOf(const ID& proxy, const std::string& secret) {
  Application app;
  app.raw = json::Value{{"client_id", proxy.String()}, {"client_secret", secret}};
  return app;
}

}  // namespace

// The static is built on the first call, which the language makes thread-safe. Every caller shares
// the same tables for the life of the process.
std::shared_ptr<MockClient> Instance() {
  static const std::shared_ptr<MockClient> instance = std::make_shared<MockClient>();
  return instance;
}

void MockClient::SetDomain(std::string domain) {
  std::unique_lock lock(mu_);
  domain_ = std::move(domain);
}

// Membership is the presence of the organization's key, whatever the role list holds, so an empty
// list still counts. The organization record is not consulted: the answer stays true after
// DeleteOrganization.
Result<bool> MockClient::CheckOrgMembership(const Context&, const ID& org, const ID& user) {
  std::shared_lock lock(mu_);
  // Uses find because operator[] would insert a missing user, a write that the shared lock does
  // not permit.
  auto u = org_roles_.find(user);
  return u != org_roles_.end() && u->second.contains(org);
}

// Makes the id and time before locking, then writes the record and the creator's membership under
// one lock, so no reader sees one without the other. Names are not checked for duplicates, and the
// creator needs no user record.
PartialResult<std::optional<Organization>> MockClient::CreateOrganization(const Context&, const std::string& name,
                                                                    const std::string& description,
                                                                    const ID& creator) {
  Organization org{ID(RandomAuth0OrgId()), name, description, time::Time::Now()};
  std::unique_lock lock(mu_);
  organizations_[org.ID] = org;
  org_roles_[creator][org.ID] = {"admin", "member"};
  return {org, std::nullopt};
}

// Replaces the caller's id with a new one and stores just that id with a fresh secret. The other
// fields go back to the caller but are not kept.
PartialResult<Proxy> MockClient::CreateProxy(const Context&, const ID&, const Proxy& proxy) {
  Proxy out = proxy;
  out.ID = types::NewID();
  std::unique_lock lock(mu_);
  proxies_[out.ID] = types::NewUUID().String();
  return {out, std::nullopt};
}

// Keeps the caller's id, unlike the other create calls. A second region with the same id replaces
// the first, and the creator is given no permissions.
PartialResult<Region> MockClient::CreateRegion(const Context&, const ID&, const ID&, const Region& region) {
  std::unique_lock lock(mu_);
  regions_[region.ID] = region;
  return {region, std::nullopt};
}

// Overwrites any id in the argument and drops the password. Two users may share an email address.
Result<User> MockClient::CreateUser(const Context&, const User& user, const std::string&) {
  User stored = user;
  stored.ID = types::NewID();
  std::unique_lock lock(mu_);
  users_[stored.ID] = stored;
  return stored;
}

// Removes the record alone. Role entries naming the organization stay, and an unknown id is still
// a success.
Status MockClient::DeleteOrganization(const Context&, const ID& org) {
  std::unique_lock lock(mu_);
  organizations_.erase(org);
  return {};
}

// The user's outer entry stays even when its last organization goes, so LookupUser still finds
// that user.
Status MockClient::DeleteOrganizationUser(const Context&, const ID& org, const ID& user) {
  std::unique_lock lock(mu_);
  if (auto u = org_roles_.find(user); u != org_roles_.end()) u->second.erase(org);
  return {};
}

// Unlike the other deletes here, this one reports an unknown id: erase returns the number of
// entries removed, which is 0 when there was none.
Status MockClient::DeleteProxy(const Context&, const ID& proxy) {
  std::unique_lock lock(mu_);
  if (proxies_.erase(proxy) == 0) return Fail(NotFound("Proxy not found"));
  return {};
}

// Permissions set on the region stay, and GetRegionPermissions goes on returning them.
Status MockClient::DeleteRegion(const Context&, const ID&, const ID& region) {
  std::unique_lock lock(mu_);
  regions_.erase(region);
  return {};
}

// Memberships and permissions stay. While the user has either, LookupUser still answers, with the
// id but without the stored name and email.
Status MockClient::DeleteUser(const Context&, const ID& user) {
  std::unique_lock lock(mu_);
  users_.erase(user);
  return {};
}

std::string MockClient::GetDomain() {
  std::shared_lock lock(mu_);
  return domain_;
}

Result<Organization> MockClient::GetOrganization(const Context&, const ID& org) {
  std::shared_lock lock(mu_);
  auto it = organizations_.find(org);
  if (it == organizations_.end()) return Fail(NotFound("Org not found"));
  return it->second;
}

// Scans in id order for an exact, case-sensitive match. Among organizations of the same name the
// one with the lowest id wins, which need not be the oldest.
Result<Organization> MockClient::GetOrganizationByName(const Context&, const std::string& name) {
  std::shared_lock lock(mu_);
  for (const auto& [id, org] : organizations_)
    if (org.Name == name) return org;
  return Fail(NotFound("Org not found"));
}

// Pages through the members in user id order, keeping those whose email or name begins with the
// filter. With five matches, a limit of 2 and a skip of 4, the first four are counted but not
// returned, and the page holds the fifth.
PartialResult<std::vector<User>> MockClient::GetOrganizationUsers(const Context&, const ID& org, const std::string& filter,
                                                            int limit, int skip) {
  PartialResult<std::vector<User>> out;
  std::shared_lock lock(mu_);
  int count = 0;
  for (const auto& [user_id, orgs] : org_roles_) {
    // The cast keeps the comparison signed, so a limit of 0 or -1 ends the loop at once. Unsigned,
    // -1 would become the largest size and lift the limit.
    if (static_cast<int>(out.value.size()) >= limit) break;
    if (!orgs.contains(org)) continue;
    auto u = users_.find(user_id);
    // A member without a stored record is treated as a blank user, which passes an empty filter
    // and no other.
    User record = u != users_.end() ? u->second : User{};
    if (!record.Email.starts_with(filter) && !record.Name.starts_with(filter)) continue;
    // Counts matches rather than members, so skip pages over the filtered list.
    ++count;
    if (count > skip) out.value.push_back(record);
  }
  return out;
}

Result<Application> MockClient::GetProxy(const Context&, const ID& proxy) {
  std::shared_lock lock(mu_);
  auto it = proxies_.find(proxy);
  if (it == proxies_.end()) return Fail(NotFound("Proxy not found"));
  return AppOf(proxy, it->second);
}

// Region ids form one space across organizations, so the organization argument plays no part.
Result<Region> MockClient::GetRegion(const Context&, const ID&, const ID& region) {
  std::shared_lock lock(mu_);
  auto it = regions_.find(region);
  if (it == regions_.end()) return Fail(NotFound("Region not found"));
  return it->second;
}

// An unknown user or region yields an empty list rather than a 404. The organization argument is
// not compared with the one given to SetRegionPermissions.
Result<std::vector<std::string>> MockClient::GetRegionPermissions(const Context&, const ID&, const ID& region,
                                                                  const ID& user) {
  std::shared_lock lock(mu_);
  auto u = region_perms_.find(user);
  if (u == region_perms_.end()) return std::vector<std::string>{};
  auto r = u->second.find(region);
  if (r == u->second.end()) return std::vector<std::string>{};
  return r->second;
}

Result<std::string> MockClient::GetTokenForUser(const Context&, const ID&, const ID&, const std::string&,
                                                const std::string&, const std::vector<std::string>&) {
  return Fail("Test only function - this is depcreciated");
}

// Reports success without recording anything.
Status MockClient::InviteToOrganization(const Context&, const ID&, const std::string&, const std::string&,
                                        const std::vector<std::string>&) {
  return {};
}

// Joins the user's memberships with the organization records. Memberships whose organization was
// deleted are skipped, and an unknown user gets an empty list.
Result<std::vector<Organization>> MockClient::ListAllOrganizationsFor(const Context&, const ID& user) {
  std::shared_lock lock(mu_);
  std::vector<Organization> out;
  auto u = org_roles_.find(user);
  if (u == org_roles_.end()) return out;
  for (const auto& [org_id, roles] : u->second)
    if (auto it = organizations_.find(org_id); it != organizations_.end()) out.push_back(it->second);
  return out;
}

Result<std::vector<User>> MockClient::ListOutstandingInvites(const Context&, const ID&) { return Fail("Not impl"); }

Result<std::vector<Role>> MockClient::ListRoles(const Context&) { return Fail("Not impl"); }

// Assembles the user from three tables. The metadata is rebuilt on each call and replaces any that
// was stored with the user.
Result<User> MockClient::LookupUser(const Context&, const ID& user) {
  std::shared_lock lock(mu_);
  auto it = users_.find(user);
  auto perms = region_perms_.find(user);
  // A user known only through permissions or memberships is still a user of the tenant.
  if (it == users_.end() && perms == region_perms_.end() && !org_roles_.contains(user))
    return Fail(NotFound("User not found"));
  User out = it != users_.end() ? it->second : User{};
  out.ID = user;
  // Starts as an object so that a user without permissions gets empty metadata and not null.
  json::Value meta = json::Value::object();
  if (perms != region_perms_.end()) {
    auto orgs = region_orgs_.find(user);
    for (const auto& [region, list] : perms->second) {
      if (orgs == region_orgs_.end()) break;
      // Indexing creates the nested objects on demand. Permissions "admin:region" on r1, set under
      // org_a, become {"org_a":{"r1":["admin:region"]}}.
      if (auto o = orgs->second.find(region); o != orgs->second.end()) meta[o->second.String()][region.String()] = list;
    }
  }
  out.AppMetadata = std::move(meta);
  return out;
}

// Overwrites the secret in place, so the old one is no longer returned by GetProxy, while the
// client id stays the same.
Result<Application> MockClient::RotateSecret(const Context&, const ID& proxy) {
  std::unique_lock lock(mu_);
  auto it = proxies_.find(proxy);
  if (it == proxies_.end()) return Fail(NotFound("Proxy not found"));
  it->second = types::NewUUID().String();
  return AppOf(proxy, it->second);
}

// Replaces the earlier list instead of adding to it. Both tables are written under one lock
// because LookupUser joins them by user and region. One organization is kept per pair, so naming
// another moves the permissions there.
Status MockClient::SetRegionPermissions(const Context&, const ID& org, const ID& region, const ID& user,
                                        const std::vector<std::string>& permissions) {
  std::unique_lock lock(mu_);
  region_perms_[user][region] = permissions;
  region_orgs_[user][region] = org;
  return {};
}

// Replaces the role list, keeping the role ids and dropping their names. An empty list still makes
// the user a member, and neither the user nor the organization has to exist.
Status MockClient::UpdateOrganizationUser(const Context&, const ID& org, const ID& user,
                                          const std::vector<Role>& roles) {
  std::vector<std::string> ids;
  for (const auto& r : roles) ids.push_back(r.ID.String());
  std::unique_lock lock(mu_);
  org_roles_[user][org] = std::move(ids);
  return {};
}

}  // namespace nta::clients::auth0::mock
