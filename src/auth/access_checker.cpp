/*
 * Decides what a token allows, by verifying it and then reading its claims. In the single-tenant
 * checker a verified token is enough for the scope checks. The per-region checker picks a verifier
 * by audience, then tests the organization, the region's ownership and last the permission. A
 * token that does not verify, or a lookup that fails, comes back as an error, while a token that
 * lacks the right gives an ordinary result that says no.
 */
#include "auth/access_checker.h"

#include <fmt/format.h>

#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::auth {
namespace {

// Elements are compared whole and case-sensitively. Ones that are not strings are skipped before
// get_ref, which requires a string.
bool ArrayHolds(const json::Value& array, const std::string& permission) {
  for (const auto& e : array)
    if (e.is_string() && e.get_ref<const std::string&>() == permission) return true;
  return false;
}

// A list as "[a b]", the way the log lines of this layer print them.
std::string ListText(const json::Value* array) {
  std::string out = "[";
  if (array != nullptr && array->is_array()) {
    bool first = true;
    for (const auto& e : *array) {
      if (!first) out += ' ';
      first = false;
      out += e.is_string() ? e.get<std::string>() : json::Encode(e);
    }
  }
  return out + "]";
}

// A missing claim and one that is not a string give the same error; what serves only to name the
// claim in it.
Result<types::ID> TextClaim(const json::Value& claims, const char* name, std::string_view what) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string())
    return Fail(Wrap(error_utils::ErrAuth0Data, "Could not find {} claim in JWT", what));
  return types::ID(it->get<std::string>());
}

Error FailedToValidate(const Error& cause) {
  return Wrap(cause, "Failed to validate access token");
}

// The permission test itself; callers that keep the claims copy them on a grant.
bool Grants(const json::Value& claims, const std::string& coreAudience, const types::ID& region,
            const std::string& permission) {
  const json::Value* permissions = nullptr;
  if (auto it = claims.find("permissions"); it != claims.end() && it->is_array()) {
    permissions = &*it;
    if (ArrayHolds(*it, permission)) return true;
  }
  if (auto it = claims.find("scope"); it != claims.end()) {
    // A scope claim that is not a string refuses here, before the region claim is looked at and
    // without the log line below.
    if (!it->is_string()) return false;
    std::string_view scope = it->get_ref<const std::string&>();
    size_t start = 0;
    // Cuts the scope at single spaces: "a bc" is read as 0 to 1 and 2 to 4, then start becomes 5,
    // past the size of 4, and the loop ends. Words are compared whole, so a permission that is
    // only the beginning of a word does not match.
    while (start <= scope.size()) {
      size_t end = scope.find(' ', start);
      if (end == std::string_view::npos) end = scope.size();
      if (scope.substr(start, end - start) == permission) return true;
      start = end + 1;
    }
  }
  // Permissions for one region sit in a claim named by the core audience and the region id:
  // audience "core" and region "r1" give "core/r1".
  if (auto it = claims.find(coreAudience + "/" + region.String()); it != claims.end() && it->is_array()) {
    if (ArrayHolds(*it, permission)) return true;
  }
  LOG_INFO("Token submitted expecting permission {} - but true permissions were {}", permission,
           ListText(permissions));
  return false;
}

}  // namespace

// A refusal is an empty ClaimsResult, not an error, so callers must look at the value as well as
// at success.
ClaimsResult checkPermissions(const json::Value& claims, const std::string& coreAudience, const types::ID& region,
                              const std::string& permission) {
  if (Grants(claims, coreAudience, region, permission)) return {claims, true};
  return {};
}

std::shared_ptr<accessChecker> newSingleTenantChecker(std::shared_ptr<const KeySet> keys, std::string issuer,
                                                      std::string coreAudience) {
  // Built first because it copies coreAudience, which the next line moves away.
  Verifier verifier(std::move(keys), coreAudience);
  return std::make_shared<singleTenantChecker>(std::move(verifier), std::move(issuer), std::move(coreAudience));
}

// --- single tenant ---

Result<types::ID> singleTenantChecker::GetUserID(const Context& ctx, const types::ID& region,
                                                 const std::string& token) const {
  auto claims = verifier_.Verify(ctx, token);
  NTA_TRY(claims);
  return TextClaim(**claims, "sub", "subject");
}

Result<types::ID> singleTenantChecker::GetOrgID(const Context& ctx, const types::ID& region,
                                                const std::string& token) const {
  auto claims = verifier_.Verify(ctx, token);
  NTA_TRY(claims);
  return TextClaim(**claims, "org_id", "org_id");
}

Result<ClaimsResult> singleTenantChecker::CheckScopeAndGetClaims(const Context& ctx, const types::ID& org,
                                                                 const types::ID& region,
                                                                 const std::string& permission,
                                                                 const std::string& token) const {
  auto claims = verifier_.Verify(ctx, token);
  NTA_TRY(claims);
  return ClaimsResult{**claims, true};
}

Result<bool> singleTenantChecker::CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                                  const std::string& permission, const std::string& token) const {
  auto claims = verifier_.Verify(ctx, token);
  NTA_TRY(claims);
  return true;
}

Result<bool> singleTenantChecker::CheckOrgMember(const Context& ctx, const types::ID& org,
                                                 const std::string& token) const {
  // Goes through GetUserID, so the token must hold a subject as well as verify; the empty region
  // is not used there.
  auto user = GetUserID(ctx, types::ID(), token);
  NTA_TRY(user);
  return true;
}

// --- per region ---

Result<types::ID> regionRBACEnabled::GetUserID(const Context& ctx, const types::ID& region,
                                               const std::string& token) const {
  auto claims = getVerifier(audienceFor(region)).Verify(ctx, token);
  NTA_TRY(claims);
  return TextClaim(**claims, "sub", "subject");
}

Result<types::ID> regionRBACEnabled::GetOrgID(const Context& ctx, const types::ID& region,
                                              const std::string& token) const {
  auto claims = getVerifier(audienceFor(region)).Verify(ctx, token);
  NTA_TRY(claims);
  return TextClaim(**claims, "org_id", "org_id");
}

Result<bool> regionRBACEnabled::CheckOrgMember(const Context& ctx, const types::ID& org,
                                               const std::string& token) const {
  // Membership belongs to the organization, so the verifier is picked with an empty region. The
  // subject is read first: a token that does not verify fails here, before membership_ is asked.
  auto user = GetUserID(ctx, types::ID(), token);
  NTA_TRY(user);
  // With no membership lookup set, the answer is an error rather than false, so it cannot be taken
  // for "not a member".
  if (!membership_) return Fail("organization membership cannot be checked without the identity provider");
  return membership_(ctx, org, *user);
}

Result<ClaimsResult> regionRBACEnabled::CheckScopeAndGetClaims(const Context& ctx, const types::ID& org,
                                                               const types::ID& region,
                                                               const std::string& permission,
                                                               const std::string& token) const {
  auto claims = getVerifier(audienceFor(region)).Verify(ctx, token);
  if (!claims) return std::unexpected(FailedToValidate(claims.error()));
  const json::Value& verified = **claims;
  if (!org.empty()) {
    // A missing or non-text org_id is refused like a different one. With an empty org neither this
    // nor the ownership test below runs, and the permission test decides.
    auto org_claim = verified.find("org_id");
    if (org_claim == verified.end() || !org_claim->is_string() ||
        org_claim->get_ref<const std::string&>() != org.String())
      return ClaimsResult{};
    if (!region.empty()) {
      // A matching org_id does not show that the region belongs to the organization, so that is
      // looked up. A failed lookup is returned as an error, not as a refusal.
      auto owned = regionInOrg_(ctx, org, region);
      NTA_TRY(owned);
      if (!*owned) return ClaimsResult{};
    }
  }
  return checkPermissions(verified, coreAudience_, region, permission);
}

Result<bool> regionRBACEnabled::CheckProxyScope(const Context& ctx, const types::ID& org, const types::ID& region,
                                                const std::string& permission, const std::string& token) const {
  // A proxy's machine token is issued for its region's audience; no core-audience fallback.
  auto claims = getVerifier(region.String()).Verify(ctx, token);
  if (!claims) return std::unexpected(FailedToValidate(claims.error()));
  // The org_id claim is not read here, unlike in CheckScopeAndGetClaims; the region's owner is
  // looked up instead.
  if (!org.empty()) {
    auto owned = regionInOrg_(ctx, org, region);
    NTA_TRY(owned);
    if (!*owned) return false;
  }
  return Grants(**claims, coreAudience_, region, permission);
}

}  // namespace nta::auth
