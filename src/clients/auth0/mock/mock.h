// The in-memory identity-provider client: the Auth0Client contract over tables held in
// the process. One instance per process (Instance()); one read/write lock guards all
// its tables, and records leave it only as copies.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clients/auth0/client.h"

namespace nta::clients::auth0::mock {

// Tables refer to one another by id alone, and nothing cascades between them: a method that adds
// or removes a record must decide for itself what happens to entries naming it.
class MockClient final : public Auth0Client {
 public:
  MockClient() = default;

  // Not part of the Auth0Client contract, so callers need the concrete type to use it.
  void SetDomain(std::string domain);

  Result<bool> CheckOrgMembership(const Context& ctx, const ID& org, const ID& user) override;
  // The optional is filled on every call here, and the creator becomes a member at once.
  PartialResult<std::optional<Organization>> CreateOrganization(const Context& ctx, const std::string& name,
                                                          const std::string& description,
                                                          const ID& creator) override;
  PartialResult<Proxy> CreateProxy(const Context& ctx, const ID& region, const Proxy& proxy) override;
  // The region must arrive with its id set, since that id becomes the key. An existing region with
  // the same id is replaced.
  PartialResult<Region> CreateRegion(const Context& ctx, const ID& org, const ID& creator, const Region& region) override;
  Result<User> CreateUser(const Context& ctx, const User& user, const std::string& password) override;
  Status DeleteOrganization(const Context& ctx, const ID& org) override;
  Status DeleteOrganizationUser(const Context& ctx, const ID& org, const ID& user) override;
  // Fails with a 404 when the proxy is unknown, whereas the other deletes succeed.
  Status DeleteProxy(const Context& ctx, const ID& proxy) override;
  Status DeleteRegion(const Context& ctx, const ID& org, const ID& region) override;
  Status DeleteUser(const Context& ctx, const ID& user) override;
  std::string GetDomain() override;
  Result<Organization> GetOrganization(const Context& ctx, const ID& org) override;
  Result<Organization> GetOrganizationByName(const Context& ctx, const std::string& name) override;
  // The limit caps the returned page, and skip counts matching users passed over before it.
  PartialResult<std::vector<User>> GetOrganizationUsers(const Context& ctx, const ID& org, const std::string& filter,
                                                  int limit, int skip) override;
  Result<Application> GetProxy(const Context& ctx, const ID& proxy) override;
  Result<Region> GetRegion(const Context& ctx, const ID& org, const ID& region) override;
  // An empty list can mean either that nothing was set or that an empty list was set.
  Result<std::vector<std::string>> GetRegionPermissions(const Context& ctx, const ID& org, const ID& region,
                                                        const ID& user) override;
  Result<std::string> GetTokenForUser(const Context& ctx, const ID& org, const ID& audience,
                                      const std::string& username, const std::string& password,
                                      const std::vector<std::string>& scopes) override;
  Status InviteToOrganization(const Context& ctx, const ID& org, const std::string& inviter_name,
                              const std::string& invitee_email, const std::vector<std::string>& role_ids) override;
  Result<std::vector<Organization>> ListAllOrganizationsFor(const Context& ctx, const ID& user) override;
  Result<std::vector<User>> ListOutstandingInvites(const Context& ctx, const ID& org) override;
  Result<std::vector<Role>> ListRoles(const Context& ctx) override;
  Result<User> LookupUser(const Context& ctx, const ID& user) override;
  // Returns the application with its new secret, or a 404 for an unknown proxy.
  Result<Application> RotateSecret(const Context& ctx, const ID& proxy) override;
  Status SetRegionPermissions(const Context& ctx, const ID& org, const ID& region, const ID& user,
                              const std::vector<std::string>& permissions) override;
  Status UpdateOrganizationUser(const Context& ctx, const ID& org, const ID& user,
                                const std::vector<Role>& roles) override;

 private:
  // Not recursive: a method holding it must not call another that locks, since relocking in the
  // same thread is undefined. It is not mutable either, so even the reading methods are non-const.
  std::shared_mutex mu_;
  // Keyed by the record's own id. The ordering by id decides which of two equal names
  // GetOrganizationByName finds.
  std::map<ID, Organization> organizations_;
  // May lack users that appear in org_roles_ or region_perms_, because neither needs a stored
  // record.
  std::map<ID, User> users_;
  // The presence of the inner key is the membership; the list may be empty.
  std::map<ID, std::map<ID, std::vector<std::string>>> org_roles_;     // user -> org -> roles
  // Written together with region_orgs_, so both hold the same user and region pairs.
  std::map<ID, std::map<ID, std::vector<std::string>>> region_perms_;  // user -> region -> permissions
  // user -> region -> the organization named when they were set: LookupUser hands the
  // permissions back as the provider keeps them, in app metadata by organization.
  std::map<ID, std::map<ID, ID>> region_orgs_;
  // Keyed by region id alone, with no trace of the owning organization beyond what the record
  // itself holds.
  std::map<ID, Region> regions_;
  std::map<ID, std::string> proxies_;  // machine client id -> its secret
  // Empty until SetDomain is called, and guarded by the same lock as the tables.
  std::string domain_;
};

// The process-wide in-memory client.
std::shared_ptr<MockClient> Instance();

}  // namespace nta::clients::auth0::mock
