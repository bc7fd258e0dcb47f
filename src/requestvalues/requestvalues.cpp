#include "requestvalues/requestvalues.h"

#include <optional>

#include "platform/task/core_tokens.h"

namespace nta::requestvalues {
namespace {

// The only place these names exist.
const std::string kCaller = "caller";
const std::string kOrganization = "organization";
const std::string kRegion = "region";
const std::string kChecked = "route-checks";

// What the authentication middleware leaves about the caller, kept as one request value:
// every request that is authenticated sets most of it, and one record costs one boxed
// value and one look-up where a value apiece cost four.
struct Caller {
  std::optional<std::string> access_token;
  std::optional<types::ID> organization;
  std::optional<AuthControllerPtr> auth_controller;
  std::optional<types::ID> user;
  // Its credential passes for any organization it names: its flow is the credential's.
  bool names_any_organization = false;
};

const Caller* FindCaller(const http::RequestContext& c) { return c.Get<Caller>(kCaller); }

Caller& MutableCaller(http::RequestContext& c) {
  if (Caller* found = c.GetMutable<Caller>(kCaller)) return *found;
  c.Set<Caller>(kCaller, Caller{});
  return *c.GetMutable<Caller>(kCaller);
}

template <typename T>
const T* Field(const http::RequestContext& c, std::optional<T> Caller::*field) {
  const Caller* caller = FindCaller(c);
  if (!caller) return nullptr;
  const std::optional<T>& v = caller->*field;
  return v ? &*v : nullptr;
}

types::ID LoadID(const Context& ctx, const std::string& key) {
  const types::ID* v = ctx.ValueAs<types::ID>(key);
  return v ? *v : types::ID();
}

// Whether LoadID gives `id` already. Only LoadID reads these keys, so no reader can tell
// a child carrying the same value from ctx itself, and a request whose organization or
// region is none (or stored already) makes no child context for it.
bool Holds(const Context& ctx, const std::string& key, const types::ID& id) {
  const types::ID* held = ctx.ValueAs<types::ID>(key);
  return held ? *held == id : id.empty();
}

// A child carrying `id` under key, or ctx itself where it gives that already.
Context WithID(const Context& ctx, const std::string& key, const types::ID& id) {
  if (Holds(ctx, key, id)) return ctx;
  return ctx.WithValue(key, id);
}

}  // namespace

void SetAccessToken(http::RequestContext& c, std::string token) { MutableCaller(c).access_token = std::move(token); }
const std::string* AccessToken(const http::RequestContext& c) { return Field(c, &Caller::access_token); }

std::string CallerFlow(const http::RequestContext& c, const types::ID& org) {
  const Caller* caller = FindCaller(c);
  if (caller && caller->names_any_organization) {
    return task::CredentialFlow(caller->access_token ? *caller->access_token : std::string(), c.RemoteAddress());
  }
  return task::OrganizationFlow(org.String());
}

void JoinOrgFlow(const http::RequestContext& c, const types::ID& org) {
  if (org.empty()) return;
  const std::string flow = CallerFlow(c, org);
  task::NameFlow(c.Ctx(), flow);
  // The organization's room is keyed as its flow would be.
  c.ChargeTo(task::OrganizationFlow(org.String()), flow);
}

void SetOrganization(http::RequestContext& c, types::ID org) {
  JoinOrgFlow(c, org);
  MutableCaller(c).organization = std::move(org);
}
const types::ID* Organization(const http::RequestContext& c) { return Field(c, &Caller::organization); }

void SetAuthController(http::RequestContext& c, AuthControllerPtr controller) {
  MutableCaller(c).auth_controller = std::move(controller);
}
const AuthControllerPtr* AuthController(const http::RequestContext& c) { return Field(c, &Caller::auth_controller); }

void SetUser(http::RequestContext& c, types::ID user) { MutableCaller(c).user = std::move(user); }
const types::ID* User(const http::RequestContext& c) { return Field(c, &Caller::user); }

void SetCaller(http::RequestContext& c, std::string token, types::ID org, AuthControllerPtr controller,
               std::optional<types::ID> user, bool names_any_organization) {
  Caller* held = c.GetMutable<Caller>(kCaller);
  if (!held) {
    // The usual case: nothing stored yet, the record is made whole and stored once.
    c.Set<Caller>(kCaller, Caller{std::move(token), std::move(org), std::move(controller), std::move(user),
                                  names_any_organization});
    held = c.GetMutable<Caller>(kCaller);
  } else {
    held->access_token = std::move(token);
    held->organization = std::move(org);
    held->auth_controller = std::move(controller);
    if (user) held->user = std::move(user);
    held->names_any_organization = names_any_organization;
  }
  // Stored first: the caller's flow is its credential's where that names any organization.
  JoinOrgFlow(c, *held->organization);
}

CallerValues StoredCaller(const http::RequestContext& c) {
  const Caller* caller = FindCaller(c);
  if (!caller) return {};
  auto in = [](const auto& v) { return v ? &*v : nullptr; };
  return {in(caller->access_token), in(caller->organization), in(caller->auth_controller)};
}

const std::string& CheckedKey() { return kChecked; }

Context WithOrg(const Context& ctx, const types::ID& org) { return WithID(ctx, kOrganization, org); }
Context WithRegion(const Context& ctx, const types::ID& region) { return WithID(ctx, kRegion, region); }
Context WithOrgAndRegion(const Context& ctx, const types::ID& org, const types::ID& region) {
  return WithRegion(WithOrg(ctx, org), region);
}
void PutOrg(http::RequestContext& c, const types::ID& org) {
  if (!Holds(c.Ctx(), kOrganization, org)) c.SetCtx(c.Ctx().WithValue(kOrganization, org));
}
types::ID LoadOrg(const Context& ctx) { return LoadID(ctx, kOrganization); }
types::ID LoadRegion(const Context& ctx) { return LoadID(ctx, kRegion); }
std::pair<types::ID, types::ID> LoadOrgAndRegion(const Context& ctx) { return {LoadOrg(ctx), LoadRegion(ctx)}; }

}  // namespace nta::requestvalues
