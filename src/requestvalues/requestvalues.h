// Every value that one part of a request's handling leaves for a later part, each with
// one typed setter and getter. The keys under which they are stored are private to
// requestvalues.cpp: nothing else names them, so a value cannot be written under one
// type and read under another.
//
// Two kinds: values of the HTTP request (set by middleware and handlers, read by later
// handlers and the request metrics) and values of the task Context that outbound calls
// and resolvers receive (organization and region).
//
// They carry what the request itself brings: the caller (credential, user and the
// controller that judges them), the organization and region it names, and what a route's
// checks found. The metric labels are not among them: each route's row says how it is
// counted (http::RouteOptions::labels). Clients and stores are not request values: each
// component gets them in its own deps when it is mounted. The access controller stays here
// because it belongs to the caller: each listener's authentication middleware picks it
// together with the credential it judges.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/http/router.h"
#include "types/ids.h"

namespace nta::auth {
class AuthController;
}

namespace nta::requestvalues {

using AuthControllerPtr = std::shared_ptr<const auth::AuthController>;

// --- set by the authentication middleware -------------------------------------------

// The caller's credential as the access controller judges it.
void SetAccessToken(http::RequestContext& c, std::string token);
const std::string* AccessToken(const http::RequestContext& c);

// The organization named by the request ("NTA-Organization"). Setting it (or SetCaller)
// also puts the request's later waits for the cores in the organization's flow: the handler
// that waits runs only once the request's checks have passed.
void SetOrganization(http::RequestContext& c, types::ID org);
// Puts the request's waits for the cores still to come, its body and its parses in its
// caller's flow (task::OrganizationFlow of `org`; task::CredentialFlow where SetCaller was
// told the credential may name any organization; `org` empty: as they were, the
// client's address), and its body and parses in the organization's room of the listener's
// share of the body budget too.
void JoinOrgFlow(const http::RequestContext& c, const types::ID& org);
const types::ID* Organization(const http::RequestContext& c);

// The controller that judges the caller's permissions.
void SetAuthController(http::RequestContext& c, AuthControllerPtr controller);
const AuthControllerPtr* AuthController(const http::RequestContext& c);

// The caller's user, where the authentication mode knows one.
void SetUser(http::RequestContext& c, types::ID user);
const types::ID* User(const http::RequestContext& c);

// The credential, organization and controller as stored (each null when absent), found in
// one look-up: for the checks every request passes.
struct CallerValues {
  const std::string* access_token = nullptr;
  const types::ID* organization = nullptr;
  const AuthControllerPtr* auth_controller = nullptr;
};
CallerValues StoredCaller(const http::RequestContext& c);

// The three above (and the user, when given; else the one set before stays) in one step,
// as the middleware stores them for every request it lets through. `names_any_organization`:
// the controller lets the credential pass for any organization it names (its flow is then
// the credential's, not the organization's).
void SetCaller(http::RequestContext& c, std::string token, types::ID org, AuthControllerPtr controller,
               std::optional<types::ID> user = std::nullopt, bool names_any_organization = false);

// --- left by a route's header-phase checks for its handler ----------------------------

// What the checks of a route's row found (http::RouteOptions::checks), for its handler:
// one record type per route, so a handler reads only what its own checks left. CheckedKey
// serves these two alone.
const std::string& CheckedKey();
template <typename T>
void SetChecked(http::RequestContext& c, std::shared_ptr<T> found) {
  c.Set<std::shared_ptr<T>>(CheckedKey(), std::move(found));
}
template <typename T>
T* Checked(const http::RequestContext& c) {
  const std::shared_ptr<T>* found = c.Get<std::shared_ptr<T>>(CheckedKey());
  return found ? found->get() : nullptr;
}

// --- values of the task context -------------------------------------------------------

// Children of ctx carrying the organization and/or region (ctx itself for a value it
// holds already, or for an empty one it does not hold: the loads below give the same).
Context WithOrg(const Context& ctx, const types::ID& org);
Context WithRegion(const Context& ctx, const types::ID& region);
Context WithOrgAndRegion(const Context& ctx, const types::ID& org, const types::ID& region);
// Makes the request's task context carry the organization, as WithOrg would (no child
// where it gives that already).
void PutOrg(http::RequestContext& c, const types::ID& org);
// The organization and region stored in the context (empty when absent).
types::ID LoadOrg(const Context& ctx);
types::ID LoadRegion(const Context& ctx);
std::pair<types::ID, types::ID> LoadOrgAndRegion(const Context& ctx);

}  // namespace nta::requestvalues
