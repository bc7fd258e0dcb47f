// The provider implementation of Auth0Client: the tenant's Management API over HTTPS,
// authenticated with a client-credentials token that is fetched once and reused until
// shortly before it expires.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "clients/auth0/client.h"
#include "config/config.h"

namespace nta::clients::auth0 {

class ManagementAPI;

// The provider's grant type of a password login against one connection ("realm").
inline constexpr std::string_view kPasswordRealmGrant = "http://auth0.com/oauth/grant-type/password-realm";
// The branding logo of every new organization.
inline constexpr std::string_view kOrganizationLogoURL = "https://assets.vantor.io/nta/logo.png";

// The parts of a URL that the client uses: "" host when there is none.
struct DomainURL {
  std::string scheme;
  std::string host;  // host[:port], without user information
  std::string WithoutPath() const;
};
// Reads a URL the way the configuration's domain setting is read: a text without a
// scheme is a path and has no host. Fails on control characters and on a missing scheme
// before ":".
Result<DomainURL> ParseDomainURL(std::string_view text);

class ProviderClient final : public Auth0Client {
 public:
  static Result<std::shared_ptr<ProviderClient>> Create(const Context& ctx, const config::Auth0Config& cfg,
                                                        std::string core_audience,
                                                        const ClientSettings& settings = {});
  ~ProviderClient() override;

  // Does nothing.
  Status Init() { return {}; }
  // The provider user of that e-mail whose identifier contains "auth0"; 404 when none.
  Result<User> ReadAuth0UserByEmail(const Context& ctx, const std::string& email);

  Result<bool> CheckOrgMembership(const Context& ctx, const ID& org, const ID& user) override;
  PartialResult<std::optional<Organization>> CreateOrganization(const Context& ctx, const std::string& name,
                                                          const std::string& description,
                                                          const ID& creator) override;
  PartialResult<Proxy> CreateProxy(const Context& ctx, const ID& region, const Proxy& proxy) override;
  PartialResult<Region> CreateRegion(const Context& ctx, const ID& org, const ID& creator, const Region& region) override;
  Result<User> CreateUser(const Context& ctx, const User& user, const std::string& password) override;
  Status DeleteOrganization(const Context& ctx, const ID& org) override;
  Status DeleteOrganizationUser(const Context& ctx, const ID& org, const ID& user) override;
  Status DeleteProxy(const Context& ctx, const ID& proxy) override;
  Status DeleteRegion(const Context& ctx, const ID& org, const ID& region) override;
  Status DeleteUser(const Context& ctx, const ID& user) override;
  std::string GetDomain() override;
  Result<Organization> GetOrganization(const Context& ctx, const ID& org) override;
  Result<Organization> GetOrganizationByName(const Context& ctx, const std::string& name) override;
  PartialResult<std::vector<User>> GetOrganizationUsers(const Context& ctx, const ID& org, const std::string& filter,
                                                  int limit, int skip) override;
  Result<Application> GetProxy(const Context& ctx, const ID& proxy) override;
  Result<Region> GetRegion(const Context& ctx, const ID& org, const ID& region) override;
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
  Result<Application> RotateSecret(const Context& ctx, const ID& proxy) override;
  Status SetRegionPermissions(const Context& ctx, const ID& org, const ID& region, const ID& user,
                              const std::vector<std::string>& permissions) override;
  Status UpdateOrganizationUser(const Context& ctx, const ID& org, const ID& user,
                                const std::vector<Role>& roles) override;

 private:
  ProviderClient(config::Auth0Config cfg, std::string core_audience, std::unique_ptr<ManagementAPI> api);

  Status AssignAllOrganizationRoles(const Context& ctx, const ID& creator, const ID& org);
  Status AssignAllRegionPermissions(const Context& ctx, const ID& creator, const ID& org, const Region& region);
  Result<std::string> FindRoleExactly(const Context& ctx, std::string_view role, std::string_view missing_cause);
  Result<std::string> ResolveRoleID(const Context& ctx, std::string_view role);
  Result<std::string> GetGoogleConn(const Context& ctx);
  Status AddOrgConns(const Context& ctx, const ID& org);
  Status SetRegionPermissionsLocked(const Context& ctx, const ID& org, const ID& region, const ID& user,
                                    const std::vector<std::string>& permissions);
  std::mutex& UserLock(const ID& user);

  config::Auth0Config cfg_;
  std::string core_audience_;
  std::unique_ptr<ManagementAPI> api_;
  // Serialises read-modify-write of one user's app metadata within this process.
  std::array<std::mutex, 64> user_locks_;
};

}  // namespace nta::clients::auth0
