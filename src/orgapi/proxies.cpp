// Proxies of a region and their credentials.
#include "auth/middleware.h"
#include "orgapi/handler.h"
#include "orgapi/handlers.h"
#include "orgapi/internal.h"
#include "database/model/regions.h"
#include "error_utils/reply.h"
#include "platform/log/log.h"

namespace nta::orgapi {

namespace model = database::model;

namespace {

void SendError(http::RequestContext& c, const Error& err) {
  error_utils::sendErrorResponse(c, err, error_utils::ErrorLog::kEvery);
}

// Gives back the first failure of three steps: reading the body, folding its keys, building the
// record. createProxy and patchProxy both answer any such failure with kMalformed, so the
// particular cause does not reach the client.
Result<types::Proxy> BindProxy(const http::RequestContext& c) {
  auto body = BindBody(c);
  NTA_TRY(body);
  auto folded = FoldKeys(*body, {"id", "created", "token_created_at", "name", "active", "description"});
  NTA_TRY(folded);
  return types::ProxyFromJSON(*folded);
}

}  // namespace

// The routes naming a proxy act on the provider's client only when the proxy belongs to
// the path's organization and region: otherwise one organization's admin could read,
// rotate or delete another's credentials by naming its proxy id.
http::HandlerFunc ProxyOwned(std::shared_ptr<const OrgApiDeps> d) {
  // The handler owns a share of the dependencies, so they live as long as the route that holds it.
  return [d = std::move(d)](http::RequestContext& c) {
    // The lookup below needs organization, region and proxy id, so the route table puts this check
    // last in its rows, after OrgRegionIDs and ProxyParam.
    const Scope* p = Checked(c);
    if (auto found = model::GetProxy(p->ctx, d->pool, p->org, p->region, p->proxy); !found) {
      SendError(c, found.error());
      // Ends the chain, so that the route's handler does not run after the error reply. When the
      // proxy is found nothing is written and the chain goes on.
      c.Abort();
    }
  };
}

void getProxies(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* p = Checked(c);
  auto page = model::GetProxies(p->ctx, d.pool, p->org, p->region, 0);
  if (!page) return SendError(c, page.error());
  // Started as an array, so that a page without proxies answers "proxies": [] and the member is
  // still there.
  json::Ordered list = json::Ordered::array();
  for (const auto& proxy : page->Items) list.push_back(types::ToJSON(proxy));
  c.OrderedJSON(200, json::Ordered{{"proxies", std::move(list)}, {"page_info", ToJSON(page->Info)}});
}

void getProxy(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* p = Checked(c);
  // The lookup is itself bound to the path's organization and region, so this route needs no
  // ProxyOwned check before it.
  auto found = model::GetProxy(p->ctx, d.pool, p->org, p->region, p->proxy);
  if (!found) return SendError(c, found.error());
  c.OrderedJSON(200, types::ToJSON(*found));
}

void createProxy(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* p = Checked(c);
  auto proxy = BindProxy(c);
  // Without a name the row cannot be stored: refuse before the provider makes a client.
  if (!proxy || !proxy->Name) return RejectPayload(c, kMalformed);
  auto made = p->caller.controller->CreateProxy(p->ctx, p->region, *proxy);
  if (!made) {
    // The provider's own error goes to the log only; the client gets the same fixed 406 text
    // whatever the cause.
    LOG_ERROR("{}", made.error().Text());
    return error_utils::ReplyText(c, 406, "Not acceptable - Could not create proxy in Auth Controller.");
  }
  // The row is built from the provider's answer, not from the body, so it records the client as
  // the provider made it.
  types::Proxy stored = *made;
  auto saved = model::CreateProxy(p->ctx, d.pool, p->org, p->region, stored);
  if (!saved) return SendError(c, saved.error());
  c.OrderedJSON(200, types::ToJSON(*saved));
}

void patchProxy(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* p = Checked(c);
  auto body = BindProxy(c);
  if (!body) return RejectPayload(c, kMalformed);
  // The body's id names the proxy (within the path's organization and region).
  types::Proxy record;
  // Only these four members are carried over: a created or token_created_at in the body is
  // accepted but dropped.
  record.ID = body->ID;
  record.Name = body->Name;
  record.Description = body->Description;
  record.Active = body->Active;
  if (auto st = model::PatchProxy(p->ctx, d.pool, p->org, p->region, record); !st)
    return SendError(c, st.error());
  OK(c);
}

void deleteProxy(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* p = Checked(c);
  // The row goes first: if the store fails, the handler returns here and the provider's client is
  // left untouched.
  if (auto st = model::DeleteProxy(p->ctx, d.pool, p->org, p->region, p->proxy); !st)
    return SendError(c, st.error());
  if (auto st = p->caller.controller->DeleteProxy(p->ctx, p->proxy); !st) return SendError(c, st.error());
  OK(c);
}

void getProxyToken(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* p = Checked(c);
  const auto& controller = p->caller.controller;
  auto token = controller->IssueToken(p->ctx, p->org, p->region, p->proxy);
  if (!token) {
    LOG_INFO("Failed to issue token: {}", token.error().Text());
    return error_utils::ReplyText(c, 406, "Not acceptable - org or region missing");
  }
  // The first star unwraps the result, the second the pointer it holds. The controller that issued
  // the token also writes its text form.
  c.OrderedJSON(200, json::Ordered{{"token", controller->Serialize(**token)}});
}

void revokeProxyToken(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* p = Checked(c);
  const auto& controller = p->caller.controller;
  // The call acts on the provider alone and no row is changed here; ProxyOwned has already matched
  // the proxy to this organization and region.
  if (auto st = controller->RevokeToken(p->ctx, p->org, p->region, p->proxy); !st) {
    LOG_INFO("Failed to revoke token: {}", st.error().Text());
    return error_utils::ReplyText(c, 406, "Not acceptable - org or region missing");
  }
  OK(c);
}

}  // namespace nta::orgapi
