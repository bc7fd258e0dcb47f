// The access controller of a listener in basic mode: one user name and password grant
// every permission for every organization and region; there is no tenancy store
// behind it, so tenancy operations answer fixed or empty values.
#pragma once

#include <string>

#include "auth/controller.h"

namespace nta::auth {

// The checks of basic mode: the one user name and password grant every permission.
class BasicAuthAuthorizer : public virtual Authorizer {
 public:
  // One user and password stand for every organization.
  bool NamesAnyOrganization() const override { return true; }
  BasicAuthAuthorizer(std::string user, std::string password);

  const std::string& User() const { return user_; }

  void AttachAuthenticateDirective(http::RequestContext& request) const override;
  Result<bool> CheckOrgMember(const Context& ctx, const types::ID& org, const std::string& token) const override;
  Result<bool> CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                               const std::string& permission, const std::string& token) const override;
  Result<bool> CheckScope(const Context& ctx, const types::ID& org, const types::ID& region,
                          const std::string& permission, const std::string& token) const override;
  Result<ClaimsResult> CheckScopeAndGetClaims(const Context& ctx, const types::ID& org, const types::ID& region,
                                              const std::string& permission,
                                              const std::string& token) const override;
  Result<ProxyTokenPtr> Deserialize(std::string_view text) const override;
  Result<types::ID> GetOrgID(const Context& ctx, const types::ID& org, const types::ID& region,
                             const std::string& token) const override;
  Result<types::ID> GetUserID(const Context& ctx, const types::ID& region, const std::string& token) const override;
  SerializedProxyToken Serialize(const ProxyToken& token) const override { return token.Serialize(); }

 private:
  // True when the token carries this controller's user and password.
  bool checkCredentials(const std::string& token) const;
  bool DecodeAndCheck(std::string_view token) const;

  std::string user_;
  std::string password_;
  // The spelling BasicAuthorization gives of the accepted user and password, when the
  // full check accepts it: a token that equals it passes without being decoded (every
  // request of the RBAC and disabled modes carries it). Empty: no such spelling.
  std::string accepted_spelling_;
};

// The tenancy directory of basic mode: no tenancy store stands behind it, so it answers
// fixed or empty values, and the proxy credentials it issues carry the basic credentials.
class BasicAuthTenancyDirectory : public virtual TenancyDirectory {
 public:
  BasicAuthTenancyDirectory(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}

  Result<std::optional<types::Organization>> CreateOrganization(const Context& ctx, const std::string& name,
                                                                const std::string& description,
                                                                const types::ID& creator) const override;
  Result<types::Proxy> CreateProxy(const Context& ctx, const types::ID& region,
                                   const types::Proxy& proxy) const override;
  Result<types::Region> CreateRegion(const Context& ctx, const types::ID& org, const types::ID& creator,
                                     const types::Region& region) const override;
  Status DeleteOrganization(const Context& ctx, const types::ID& org) const override { return {}; }
  Status DeleteOrganizationUser(const Context& ctx, const types::ID& org, const types::ID& user) const override {
    return {};
  }
  Status DeleteProxy(const Context& ctx, const types::ID& proxy) const override { return {}; }
  Status DeleteRegion(const Context& ctx, const types::ID& org, const types::ID& region) const override { return {}; }
  Result<AllowedRegions> GetAllowedRegions(const Context& ctx, const types::ID& org,
                                           const types::ID& user) const override;
  Result<std::optional<types::Organization>> GetOrganization(const Context& ctx, const types::ID& org) const override;
  Result<std::optional<types::Organization>> GetOrganizationByName(const Context& ctx,
                                                                   const std::string& name) const override;
  Result<std::vector<types::User>> GetOrganizationUsers(const Context& ctx, const types::ID& org,
                                                        const std::string& query, int size,
                                                        int after) const override {
    return std::vector<types::User>{};
  }
  Result<types::Region> GetRegion(const Context& ctx, const types::ID& org, const types::ID& region) const override;
  Result<std::vector<std::string>> GetRegionPermissions(const Context& ctx, const types::ID& org,
                                                        const types::ID& region,
                                                        const types::ID& user) const override {
    return std::vector<std::string>{};
  }
  Status InviteToOrganization(const Context& ctx, const types::ID& org, const std::string& inviter,
                              const std::string& invitee_email, const std::vector<std::string>& roles) const override {
    return {};
  }
  Result<ProxyTokenPtr> IssueToken(const Context& ctx, const types::ID& org, const types::ID& region,
                                   const types::ID& proxy) const override;
  Result<std::vector<types::Organization>> ListAllOrganizationsFor(const Context& ctx,
                                                                   const types::ID& user) const override {
    return std::vector<types::Organization>{};
  }
  Result<std::vector<types::User>> ListOutstandingInvites(const Context& ctx, const types::ID& org) const override {
    return std::vector<types::User>{};
  }
  Result<std::vector<types::Role>> ListRoles(const Context& ctx) const override { return std::vector<types::Role>{}; }
  Result<types::User> LookupUser(const Context& ctx, const types::ID& user) const override;
  Status RevokeToken(const Context& ctx, const types::ID& org, const types::ID& region,
                     const types::ID& proxy) const override {
    return {};
  }
  Status SetRegionPermissions(const Context& ctx, const types::ID& org, const types::ID& region,
                              const types::ID& user, const std::vector<std::string>& permissions) const override {
    return {};
  }
  Status UpdateOrganizationUser(const Context& ctx, const types::ID& org, const types::ID& user,
                                const std::vector<types::Role>& roles) const override {
    return {};
  }

 private:
  std::string user_;
  std::string password_;
};

class BasicAuthAuthController final : public AuthController,
                                      public BasicAuthAuthorizer,
                                      public BasicAuthTenancyDirectory {
 public:
  BasicAuthAuthController(std::string user, std::string password)
      : BasicAuthAuthorizer(user, password), BasicAuthTenancyDirectory(user, password) {}

  // Not part of the contract; kept for callers that ask for write access explicitly.
  Result<bool> CheckOrgWriteAccess(const Context& ctx, const types::ID& org) const { return true; }
};

// The organization identifier every basic controller hands out.
inline constexpr std::string_view kBasicAuthOrganizationID = "org_ABCDEF0123456789";

}  // namespace nta::auth
