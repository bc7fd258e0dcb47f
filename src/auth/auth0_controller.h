// The access controller of a listener in SSO mode: tokens are judged by an access
// checker, tenancy operations go to the identity-provider client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "auth/access_checker.h"
#include "auth/controller.h"
#include "clients/auth0/client.h"
#include "clients/postgres/postgres.h"

namespace nta::configmanager {
// A forward declaration is enough, as this header names the manager only by reference; the source
// file includes the full definition.
class ConfigManager;
}

namespace nta::auth {

// The checks of SSO mode: tokens are judged by an access checker.
class Auth0Authorizer : public virtual Authorizer {
 public:
  // The validator must not be null: the token checks call through it without testing it.
  Auth0Authorizer(std::shared_ptr<accessChecker> validator, std::string issuer)
      : validator_(std::move(validator)), issuer_(std::move(issuer)) {}

  // Sets a WWW-Authenticate header that carries the issuer, so it depends on issuer_ alone and not
  // on the checker.
  void AttachAuthenticateDirective(http::RequestContext& request) const override;
  Result<bool> CheckOrgMember(const Context& ctx, const types::ID& org, const std::string& token) const override;
  Result<bool> CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                               const std::string& permission, const std::string& token) const override;
  // Gives the verdict without the claims. Use CheckScopeAndGetClaims when the claims are needed
  // too, rather than calling both, since each call runs the whole check again.
  Result<bool> CheckScope(const Context& ctx, const types::ID& org, const types::ID& region,
                          const std::string& permission, const std::string& token) const override;
  Result<ClaimsResult> CheckScopeAndGetClaims(const Context& ctx, const types::ID& org, const types::ID& region,
                                              const std::string& permission,
                                              const std::string& token) const override;
  // Always fails with ErrNotImpl, whatever the text. Code that must read a token back from its
  // serialized form cannot rely on this mode, whereas the basic-auth authorizer does parse it.
  Result<ProxyTokenPtr> Deserialize(std::string_view text) const override { return Fail(ErrNotImpl); }
  // The org argument exists to fit the interface and is ignored; the basic-auth counterpart does
  // the reverse and returns it.
  Result<types::ID> GetOrgID(const Context& ctx, const types::ID& org, const types::ID& region,
                             const std::string& token) const override;
  Result<types::ID> GetUserID(const Context& ctx, const types::ID& region, const std::string& token) const override;
  // The token object knows its own written form, so this adds nothing and works for whichever kind
  // of ProxyToken is passed.
  SerializedProxyToken Serialize(const ProxyToken& token) const override { return token.Serialize(); }

 private:
  // Either the single-tenant or the per-region checker. It is set once at construction, so
  // changing the mode means building a new controller.
  std::shared_ptr<accessChecker> validator_;
  std::string issuer_;
};

// The tenancy directory of SSO mode: the identity-provider client.
class Auth0TenancyDirectory : public virtual TenancyDirectory {
 public:
  // The client may be null, which stands for a disabled identity provider; the operations then
  // fail one by one instead of construction failing.
  Auth0TenancyDirectory(std::shared_ptr<clients::auth0::Auth0Client> client,
                        std::optional<clients::postgres::PostgresClient> pgClient, std::string issuer)
      : client_(std::move(client)), pgClient_(std::move(pgClient)), issuer_(std::move(issuer)) {}

  // Succeeds only if the client reports no error at all. An error that comes with a partly built
  // organization is returned as an error, and the partial value is lost to the caller.
  Result<std::optional<types::Organization>> CreateOrganization(const Context& ctx, const std::string& name,
                                                                const std::string& description,
                                                                const types::ID& creator) const override;
  Result<types::Proxy> CreateProxy(const Context& ctx, const types::ID& region,
                                   const types::Proxy& proxy) const override;
  Result<types::Region> CreateRegion(const Context& ctx, const types::ID& org, const types::ID& creator,
                                     const types::Region& region) const override;
  Status DeleteOrganization(const Context& ctx, const types::ID& org) const override;
  Status DeleteOrganizationUser(const Context& ctx, const types::ID& org, const types::ID& user) const override;
  Status DeleteProxy(const Context& ctx, const types::ID& proxy) const override;
  Status DeleteRegion(const Context& ctx, const types::ID& org, const types::ID& region) const override;
  // Needs one user lookup at the identity provider per call and keeps no cache. An empty list with
  // the flag set means that no region was found for the user in that organization, so callers
  // should read the flag and the list together.
  Result<AllowedRegions> GetAllowedRegions(const Context& ctx, const types::ID& org,
                                           const types::ID& user) const override;
  // The optional is imposed by the interface; in this mode a successful result is always filled.
  Result<std::optional<types::Organization>> GetOrganization(const Context& ctx, const types::ID& org) const override;
  Result<std::optional<types::Organization>> GetOrganizationByName(const Context& ctx,
                                                                   const std::string& name) const override;
  Result<std::vector<types::User>> GetOrganizationUsers(const Context& ctx, const types::ID& org,
                                                        const std::string& query, int size,
                                                        int after) const override;
  Result<types::Region> GetRegion(const Context& ctx, const types::ID& org, const types::ID& region) const override;
  Result<std::vector<std::string>> GetRegionPermissions(const Context& ctx, const types::ID& org,
                                                        const types::ID& region,
                                                        const types::ID& user) const override;
  Status InviteToOrganization(const Context& ctx, const types::ID& org, const std::string& inviter,
                              const std::string& invitee_email, const std::vector<std::string>& roles) const override;
  // The returned token holds the proxy's client secret, so treat it as a credential and keep it
  // out of logs.
  Result<ProxyTokenPtr> IssueToken(const Context& ctx, const types::ID& org, const types::ID& region,
                                   const types::ID& proxy) const override;
  Result<std::vector<types::Organization>> ListAllOrganizationsFor(const Context& ctx,
                                                                   const types::ID& user) const override;
  Result<std::vector<types::User>> ListOutstandingInvites(const Context& ctx, const types::ID& org) const override;
  Result<std::vector<types::Role>> ListRoles(const Context& ctx) const override;
  Result<types::User> LookupUser(const Context& ctx, const types::ID& user) const override;
  // Acts on the whole proxy: org and region do not narrow it down.
  Status RevokeToken(const Context& ctx, const types::ID& org, const types::ID& region,
                     const types::ID& proxy) const override;
  Status SetRegionPermissions(const Context& ctx, const types::ID& org, const types::ID& region,
                              const types::ID& user, const std::vector<std::string>& permissions) const override;
  Status UpdateOrganizationUser(const Context& ctx, const types::ID& org, const types::ID& user,
                                const std::vector<types::Role>& roles) const override;

 private:
  // Directory methods must go through this rather than read client_ themselves, or a disabled
  // provider would end in a null dereference.
  Result<clients::auth0::Auth0Client*> client() const;

  std::shared_ptr<clients::auth0::Auth0Client> client_;  // null with the identity provider disabled
  std::optional<clients::postgres::PostgresClient> pgClient_;
  // Passed into each token that IssueToken makes. The authorizer half keeps its own copy for the
  // challenge header.
  std::string issuer_;
};

// Joins the two halves into one controller and adds no behaviour of its own, so a change to token
// checks belongs in Auth0Authorizer and a change to tenancy operations in Auth0TenancyDirectory.
// Both halves inherit their interfaces virtually, which lets an object combining several such
// classes hold one copy of each interface.
class Auth0AuthController final : public AuthController, public Auth0Authorizer, public Auth0TenancyDirectory {
 public:
  // The issuer goes to both halves by copy. Moving it into the first would leave the second with a
  // moved-from string.
  Auth0AuthController(std::shared_ptr<clients::auth0::Auth0Client> client, std::shared_ptr<accessChecker> validator,
                      std::optional<clients::postgres::PostgresClient> pgClient, std::string issuer)
      : Auth0Authorizer(std::move(validator), issuer),
        Auth0TenancyDirectory(std::move(client), std::move(pgClient), issuer) {}
};

// The process's tenancy database as the SSO controller needs it: the pool, the pool once
// the tenancy schema is up to date, and the tenancy store's region-ownership check over
// that pool (the multi-tenant region check asks it). The composition root fills it, so
// that auth reads no table of the tenancy store itself.
struct TenancyAccess {
  // Called once per controller built, in single-tenant mode too; an error from it stops the build.
  std::function<Result<clients::postgres::PostgresClient>(const Context&)> pool;
  // Called only when the per-region checker is built, as it may have to wait for schema changes.
  // The pool it returns is the one later passed to region_in_org.
  std::function<Result<clients::postgres::PostgresClient>(const Context&)> migrated;
  // Copied into the per-region checker and called during checks, long after start-up. Whatever it
  // captures must therefore outlive the controller, and it must cope with concurrent calls if
  // requests are checked in parallel.
  std::function<Result<bool>(const Context&, const clients::postgres::PostgresClient&, const types::ID& org,
                             const types::ID& region)>
      region_in_org;
};

// Discovery path of the identity provider, appended to the issuer (which ends in "/").
inline constexpr std::string_view kAuth0DiscoveryPath = ".well-known/openid-configuration";

// Copies the identity-provider and database settings under the manager's read lock,
// releases it, then builds the client, the pool and the checker. The caller must not
// hold the lock.
Result<std::shared_ptr<const AuthController>> InitAuth0AuthController(const Context& ctx, const std::string& issuer,
                                                                      const std::string& coreAudience,
                                                                      bool single_tenant,
                                                                      const configmanager::ConfigManager& manager,
                                                                      const TenancyAccess& tenancy);

// The same from settings already copied.
Result<std::shared_ptr<const AuthController>> InitAuth0AuthControllerFrom(const Context& ctx, const std::string& issuer,
                                                                          const std::string& coreAudience,
                                                                          bool single_tenant, const config::Config& cfg,
                                                                          const TenancyAccess& tenancy);

}  // namespace nta::auth
