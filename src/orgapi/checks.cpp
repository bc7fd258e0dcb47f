// The header-phase checks of the route rows: each one step of a route's chain, run before
// its handler and before any of its body is read.
#include "auth/middleware.h"
#include "orgapi/internal.h"
#include "platform/log/log.h"
#include "requestvalues/requestvalues.h"

namespace nta::orgapi {

namespace {

// The request's Scope, opened by the first check that needs it.
Scope& Open(http::RequestContext& c) {
  // Later checks find the Scope stored here and get the same one back, so the timeout, caller and
  // parsed identifiers carry from step to step.
  if (Scope* s = requestvalues::Checked<Scope>(c)) return *s;
  auto s = std::make_shared<Scope>(Scope{HandlerContext(c), LoadCaller(c)});
  // The reference is taken before the pointer is moved away; it stays good because the Scope
  // itself sits on the heap and the request now holds it.
  Scope& found = *s;
  requestvalues::SetChecked(c, std::move(s));
  return found;
}

types::ID OrgOf(const http::RequestContext& c, OrgFrom from) {
  return from == OrgFrom::kCaller ? ContextOrPathOrg(c) : PathOrg(c);
}

}  // namespace

Scope* Checked(const http::RequestContext& c) {
  Scope* s = requestvalues::Checked<Scope>(c);
  // A handler that asks for its Scope when no check of its row opened one has no context or caller
  // to work with, so the request is aborted instead of running unchecked.
  if (!s) throw RequestAbort("organization API route mounted without its checks - dev error.");
  return s;
}

http::HandlerFunc ControllerPresent() {
  // The returned controller is dropped; the call is made for its throw when the request carries
  // none.
  return [](http::RequestContext& c) { getAuthController(c); };
}

http::HandlerFunc CallerUser(LogAt level, std::string_view log_format) {
  return [level, log_format](http::RequestContext& c) {
    Scope& s = Open(c);
    auto user = CallerUserID(c, s.ctx, s.caller, level, log_format);
    if (!user) return c.Abort();
    // PermittedRegions passes this user to GetAllowedRegions, so in a row that has both, this step
    // has to come first.
    s.user = std::move(*user);
  };
}

http::HandlerFunc OrgPermission() {
  return [](http::RequestContext& c) {
    Scope& s = Open(c);
    if (!CheckScope(c, s.ctx, s.caller, PathOrg(c), types::ID(), "admin:organization")) c.Abort();
  };
}

http::HandlerFunc OrgPermissionWithClaims() {
  return [](http::RequestContext& c) {
    Scope& s = Open(c);
    auto granted = s.caller.controller->CheckScopeAndGetClaims(s.ctx, PathOrg(c), types::ID(), "admin:organization",
                                                               s.caller.token);
    // A failed check and a plain refusal look the same to the client: both give 401.
    if (!granted || !granted->granted) {
      Unauthorized(c);
      return c.Abort();
    }
    s.claims = std::move(granted->claims);
  };
}

http::HandlerFunc RegionPermission(std::string permission, OrgFrom from) {
  return [permission = std::move(permission), from](http::RequestContext& c) {
    Scope& s = Open(c);
    if (!CheckScope(c, s.ctx, s.caller, OrgOf(c, from), types::ID(c.Param("region-id")), permission)) c.Abort();
  };
}

http::HandlerFunc OrgMember() {
  return [](http::RequestContext& c) {
    Scope& s = Open(c);
    auto member = s.caller.controller->CheckOrgMember(s.ctx, PathOrg(c), s.caller.token);
    // Only a successful answer of true lets the chain go on; an error falls through to the 401
    // below.
    if (member && *member) return;
    Unauthorized(c);
    c.Abort();
  };
}

http::HandlerFunc PermittedRegions() {
  return [](http::RequestContext& c) {
    Scope& s = Open(c);
    auto allowed = s.caller.controller->GetAllowedRegions(s.ctx, PathOrg(c), s.user);
    if (!allowed) {
      LOG_WARN("Invalid token, after determining token valid: {}", allowed.error().Text());
      Unauthorized(c);
      return c.Abort();
    }
    s.allowed = std::move(*allowed);
  };
}

http::HandlerFunc OrgID() {
  return [](http::RequestContext& c) {
    Scope& s = Open(c);
    auto parsed = ValidOrg(c, PathOrg(c));
    if (!parsed) return c.Abort();
    s.org = std::move(*parsed);
  };
}

http::HandlerFunc OrgRegionIDs(OrgFrom from) {
  return [from](http::RequestContext& c) {
    Scope& s = Open(c);
    auto parsed = ValidOrgRegion(c, OrgOf(c, from), types::ID(c.Param("region-id")));
    if (!parsed) return c.Abort();
    s.org = std::move(parsed->first);
    s.region = std::move(parsed->second);
  };
}

http::HandlerFunc UserParam() {
  // Opens no Scope and stores nothing: the handler takes the parameter from the path itself.
  return [](http::RequestContext& c) {
    if (!ValidOpaqueID(c, c.Param("user-id"))) c.Abort();
  };
}

http::HandlerFunc ProxyParam() {
  return [](http::RequestContext& c) {
    Scope& s = Open(c);
    // Stored before it is tested, which is harmless to the handler because the abort below keeps
    // it from running.
    s.proxy = types::ID(c.Param("proxy-id"));
    if (!ValidOpaqueID(c, s.proxy.String())) c.Abort();
  };
}

}  // namespace nta::orgapi
