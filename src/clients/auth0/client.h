// The identity-provider management contract and its construction.
//
// Two implementations: the provider client (management.cpp), which speaks the tenant's
// Management API over HTTPS, and the process-wide in-memory client (mock/), selected by
// the `auth0.mock` setting. Every operation but GetDomain takes the caller's context,
// whose deadline and cancellation bound each provider call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "types/records.h"

namespace nta::config {
struct Config;
}

namespace nta::clients::auth0 {

using types::ID;
using types::Organization;
using types::Proxy;
using types::Region;
using types::Role;
using types::User;

// A value together with an error, for operations that hand back what they achieved
// even when a later step failed (the created organization, region or proxy; the
// members listed so far).
template <typename T>
struct PartialResult {
  T value{};
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// The provider's application (client) object of a proxy, as the provider returns it.
struct Application {
  json::Value raw = json::Value::object();
  std::string ClientID() const;
  std::string ClientSecret() const;
};

// Role names of the tenant.
inline constexpr std::string_view kRoleOrganizationAdmin = "NTA Organization Admin";
inline constexpr std::string_view kRoleDataViewer = "NTA Data Viewer";
inline constexpr std::string_view kRoleOperator = "NTA Operator";

class Auth0Client {
 public:
  virtual ~Auth0Client() = default;

  // 1. Whether the user is a member of the organization; an error means "not a member".
  virtual Result<bool> CheckOrgMembership(const Context& ctx, const ID& org, const ID& user) = 0;
  // 2. The organization is returned beside an error once the provider has created it.
  virtual PartialResult<std::optional<Organization>> CreateOrganization(const Context& ctx, const std::string& name,
                                                                  const std::string& description,
                                                                  const ID& creator) = 0;
  // 3. The proxy with its new ID (also beside a later error).
  virtual PartialResult<Proxy> CreateProxy(const Context& ctx, const ID& region, const Proxy& proxy) = 0;
  // 4. The region unchanged, also beside an error.
  virtual PartialResult<Region> CreateRegion(const Context& ctx, const ID& org, const ID& creator,
                                       const Region& region) = 0;
  // 5.
  virtual Result<User> CreateUser(const Context& ctx, const User& user, const std::string& password) = 0;
  // 6-10.
  virtual Status DeleteOrganization(const Context& ctx, const ID& org) = 0;
  virtual Status DeleteOrganizationUser(const Context& ctx, const ID& org, const ID& user) = 0;
  virtual Status DeleteProxy(const Context& ctx, const ID& proxy) = 0;
  virtual Status DeleteRegion(const Context& ctx, const ID& org, const ID& region) = 0;
  virtual Status DeleteUser(const Context& ctx, const ID& user) = 0;
  // 11. The `auth0.domain` setting exactly as configured.
  virtual std::string GetDomain() = 0;
  // 12-13.
  virtual Result<Organization> GetOrganization(const Context& ctx, const ID& org) = 0;
  virtual Result<Organization> GetOrganizationByName(const Context& ctx, const std::string& name) = 0;
  // 14. Members whose e-mail or name starts with `filter`, passing over `skip` matches,
  // at most `limit`; a limit of 0 or below gives an empty list. On a failure after some
  // members were listed, those come back beside the error.
  virtual PartialResult<std::vector<User>> GetOrganizationUsers(const Context& ctx, const ID& org,
                                                          const std::string& filter, int limit, int skip) = 0;
  // 15.
  virtual Result<Application> GetProxy(const Context& ctx, const ID& proxy) = 0;
  // 16-17.
  virtual Result<Region> GetRegion(const Context& ctx, const ID& org, const ID& region) = 0;
  virtual Result<std::vector<std::string>> GetRegionPermissions(const Context& ctx, const ID& org,
                                                                const ID& region, const ID& user) = 0;
  // 18. Password-grant token for a user (no caller in the server).
  virtual Result<std::string> GetTokenForUser(const Context& ctx, const ID& org, const ID& audience,
                                              const std::string& username, const std::string& password,
                                              const std::vector<std::string>& scopes) = 0;
  // 19. One invitation; without role identifiers the role "NTA Data Viewer" is used.
  virtual Status InviteToOrganization(const Context& ctx, const ID& org, const std::string& inviter_name,
                                      const std::string& invitee_email,
                                      const std::vector<std::string>& role_ids) = 0;
  // 20-22.
  virtual Result<std::vector<Organization>> ListAllOrganizationsFor(const Context& ctx, const ID& user) = 0;
  // Pending invitations as users: Email, and Roles whose Name holds the role identifier.
  virtual Result<std::vector<User>> ListOutstandingInvites(const Context& ctx, const ID& org) = 0;
  virtual Result<std::vector<Role>> ListRoles(const Context& ctx) = 0;
  // 23. The user with its app metadata, without roles.
  virtual Result<User> LookupUser(const Context& ctx, const ID& user) = 0;
  // 24. The application with a new client secret.
  virtual Result<Application> RotateSecret(const Context& ctx, const ID& proxy) = 0;
  // 25. Keeps only permissions that are scopes of the region.
  virtual Status SetRegionPermissions(const Context& ctx, const ID& org, const ID& region, const ID& user,
                                      const std::vector<std::string>& permissions) = 0;
  // 26. Only each role's ID counts.
  virtual Status UpdateOrganizationUser(const Context& ctx, const ID& org, const ID& user,
                                        const std::vector<Role>& roles) = 0;
};

// Extra settings of the provider client that the configuration does not carry.
struct ClientSettings {
  // PEM bundle to trust for the tenant (else SSL_CERT_FILE, else the system's).
  std::string ca_file;
};

// The client for `cfg.Auth0`: the process-wide in-memory client when `auth0.mock` is
// on (its domain set to `auth0.domain`), else a provider client for the tenant.
Result<std::shared_ptr<Auth0Client>> NewClient(const Context& ctx, const config::Config& cfg,
                                               const std::string& core_audience, const ClientSettings& settings = {});

}  // namespace nta::clients::auth0
