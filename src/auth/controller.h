// The per-listener access controller that every handler asks whether the caller may do
// what it asks, who it is, and through which it issues proxy credentials and manages
// the tenancy records. It joins two halves that implementations write apart: the
// authorizer (the checks) and the tenancy directory (the records).
//
// Permission operations answer a refusal with false and no error; an error means the
// question could not be answered. Callers refuse the request in both cases.
// Implementations are shared by all requests of a listener and safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/proxy_token.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "types/ids.h"
#include "types/records.h"

namespace nta::http {
class RequestContext;
}

namespace nta::auth {

// Claims of a verified token: a JSON object.
using Claims = json::Value;

struct ClaimsResult {
  Claims claims;  // an object on a grant; null otherwise
  bool granted = false;
};

struct AllowedRegions {
  std::vector<std::string> regions;
  bool restricted = false;
};

// "Not impl": the answer of an operation an implementation does not support.
inline const Error ErrNotImpl = Error::Sentinel("Not impl");

// Who the caller is and what it may do: the permission checks, the authentication
// challenge and the text form of proxy credentials.
class Authorizer {
 public:
  virtual ~Authorizer() = default;

  // Whether one credential passes for any organization it names (no membership behind it):
  // its caller's flow is then the credential, not the organization (task::CredentialFlow).
  virtual bool NamesAnyOrganization() const { return false; }
  // Sets the implementation's "WWW-Authenticate" header on the answer (before a 401).
  virtual void AttachAuthenticateDirective(http::RequestContext& request) const = 0;
  virtual Result<bool> CheckOrgMember(const Context& ctx, const types::ID& org, const std::string& token) const = 0;
  virtual Result<bool> CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                       const std::string& permission, const std::string& token) const = 0;
  // Exactly the bool and error of CheckScopeAndGetClaims.
  virtual Result<bool> CheckScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                  const std::string& permission, const std::string& token) const = 0;
  virtual Result<ClaimsResult> CheckScopeAndGetClaims(const Context& ctx, const types::ID& org,
                                                      const types::ID& region, const std::string& permission,
                                                      const std::string& token) const = 0;
  virtual Result<ProxyTokenPtr> Deserialize(std::string_view text) const = 0;
  virtual Result<types::ID> GetOrgID(const Context& ctx, const types::ID& org, const types::ID& region,
                                     const std::string& token) const = 0;
  virtual Result<types::ID> GetUserID(const Context& ctx, const types::ID& region, const std::string& token) const = 0;
  virtual SerializedProxyToken Serialize(const ProxyToken& token) const = 0;
};

// The tenancy records behind the checks: organizations and their members, invitations
// and roles, regions and their permissions, proxies and their credentials.
class TenancyDirectory {
 public:
  virtual ~TenancyDirectory() = default;

  virtual Result<std::optional<types::Organization>> CreateOrganization(const Context& ctx, const std::string& name,
                                                                        const std::string& description,
                                                                        const types::ID& creator) const = 0;
  virtual Result<types::Proxy> CreateProxy(const Context& ctx, const types::ID& region,
                                           const types::Proxy& proxy) const = 0;
  virtual Result<types::Region> CreateRegion(const Context& ctx, const types::ID& org, const types::ID& creator,
                                             const types::Region& region) const = 0;
  virtual Status DeleteOrganization(const Context& ctx, const types::ID& org) const = 0;
  virtual Status DeleteOrganizationUser(const Context& ctx, const types::ID& org, const types::ID& user) const = 0;
  virtual Status DeleteProxy(const Context& ctx, const types::ID& proxy) const = 0;
  virtual Status DeleteRegion(const Context& ctx, const types::ID& org, const types::ID& region) const = 0;
  virtual Result<AllowedRegions> GetAllowedRegions(const Context& ctx, const types::ID& org,
                                                   const types::ID& user) const = 0;
  virtual Result<std::optional<types::Organization>> GetOrganization(const Context& ctx,
                                                                     const types::ID& org) const = 0;
  virtual Result<std::optional<types::Organization>> GetOrganizationByName(const Context& ctx,
                                                                           const std::string& name) const = 0;
  virtual Result<std::vector<types::User>> GetOrganizationUsers(const Context& ctx, const types::ID& org,
                                                                const std::string& query, int size,
                                                                int after) const = 0;
  virtual Result<types::Region> GetRegion(const Context& ctx, const types::ID& org, const types::ID& region) const = 0;
  virtual Result<std::vector<std::string>> GetRegionPermissions(const Context& ctx, const types::ID& org,
                                                                const types::ID& region,
                                                                const types::ID& user) const = 0;
  virtual Status InviteToOrganization(const Context& ctx, const types::ID& org, const std::string& inviter,
                                      const std::string& invitee_email, const std::vector<std::string>& roles) const = 0;
  virtual Result<ProxyTokenPtr> IssueToken(const Context& ctx, const types::ID& org, const types::ID& region,
                                           const types::ID& proxy) const = 0;
  virtual Result<std::vector<types::Organization>> ListAllOrganizationsFor(const Context& ctx,
                                                                           const types::ID& user) const = 0;
  virtual Result<std::vector<types::User>> ListOutstandingInvites(const Context& ctx, const types::ID& org) const = 0;
  virtual Result<std::vector<types::Role>> ListRoles(const Context& ctx) const = 0;
  virtual Result<types::User> LookupUser(const Context& ctx, const types::ID& user) const = 0;
  virtual Status RevokeToken(const Context& ctx, const types::ID& org, const types::ID& region,
                             const types::ID& proxy) const = 0;
  virtual Status SetRegionPermissions(const Context& ctx, const types::ID& org, const types::ID& region,
                                      const types::ID& user, const std::vector<std::string>& permissions) const = 0;
  virtual Status UpdateOrganizationUser(const Context& ctx, const types::ID& org, const types::ID& user,
                                        const std::vector<types::Role>& roles) const = 0;
};

// What a listener hands every request: an authorizer and its tenancy directory. An
// implementation writes each half on its own (the bases are virtual) and joins them here.
class AuthController : public virtual Authorizer, public virtual TenancyDirectory {
 public:
  ~AuthController() override = default;
};

using AuthControllerPtr = std::shared_ptr<const AuthController>;

}  // namespace nta::auth
