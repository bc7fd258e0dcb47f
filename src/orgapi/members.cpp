// Organizations of the caller, members and roles, the chat-service settings a front end
// needs, and the organization's sealed credentials.
#include <map>
#include <set>

#include "config/secrets.h"
#include "orgapi/handler.h"
#include "orgapi/handlers.h"
#include "orgapi/internal.h"
#include "database/model/credentials.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "platform/log/log.h"

namespace nta::orgapi {

namespace model = database::model;

namespace {

// Serves the caller's organizations, roles and members, the chat settings and the organization's
// credentials. The member side goes through the caller's access controller to the identity
// provider, while credentials are sealed here and kept in the database. Handlers other than
// getSlackConfig start from the Scope that the route's checks left, so those checks must have run
// first. Input is bound and refused before the first provider or database call, and the ids of a
// request pass through DistinctIDs, which holds them to the users quota.
void SendError(http::RequestContext& c, const Error& err) {
  error_utils::sendErrorResponse(c, err, error_utils::ErrorLog::kEvery);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result has at least one element.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The ids of a request, each once in the order first given, or the quota's refusal: every
// id is a call to the identity provider, so a repeated one is not asked twice.
int64_t UsersQuota(const OrgApiDeps& d) {
  // Read on each call, so a changed quota applies from the next request on.
  auto cfg = d.config.Read();
  return cfg->Quotas.UsersPerRequest;
}

// The limit counts distinct ids, not entries. With a limit of 2, "a,a,b" passes as a and b, while
// "a,b,c" is refused at c, when two are already kept. A limit of zero or less means no limit. A
// refusal covers the whole list, so callers must run this before their first provider call.
Result<std::vector<std::string>> DistinctIDs(std::vector<std::string> ids, const OrgApiDeps& d) {
  const int64_t limit = UsersQuota(d);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& id : ids) {
    if (!seen.insert(id).second) continue;
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit)
      return Fail(error_utils::NewHTTPError(
          406, config::QuotaMessage("More than " + std::to_string(limit) + " users", config::kQuotaUsers, limit)));
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace

// Needs no Scope, unlike the other handlers here. The reply is filled inside the inner block, so
// the configuration handle is gone before anything is written to the client.
void getSlackConfig(http::RequestContext& c, const OrgApiDeps& d) {
  const auto& manager = d.config;
  json::Ordered reply;
  {
    auto cfg = manager.Read();
    reply = json::Ordered{{"api_endpoint", cfg->Slack.APIEndpoint},
                          {"client_id", cfg->Slack.ClientID},
                          {"scope", cfg->Slack.AppScope}};
  }
  c.OrderedJSON(200, reply);
}

// The roles are those the provider lists for any organization; the path's one plays no part in the
// call.
void getRoles(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const Caller& caller = s->caller;
  auto roles = caller.controller->ListRoles(ctx);
  if (!roles) {
    LOG_WARN("{}", roles.error().Text());
    return SendError(c, roles.error());
  }
  json::Ordered list = json::Ordered::array();
  for (const auto& r : *roles) list.push_back(types::ToJSON(r));
  c.OrderedJSON(200, list);
}

// Relies on the route's CallerUser check, which fills the user the listing is made for.
void getOrganizations(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const Caller& caller = s->caller;
  auto orgs = caller.controller->ListAllOrganizationsFor(ctx, s->user);
  if (!orgs) {
    LOG_WARN("{}", orgs.error().Text());
    return SendError(c, orgs.error());
  }
  json::Ordered list = json::Ordered::array();
  for (const auto& o : *orgs) list.push_back(json::Ordered{{"id", o.ID.String()}, {"name", o.Name}});
  c.OrderedJSON(200, list);
}

void getOrganizationUsers(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const Caller& caller = s->caller;
  // Negative numbers and those from 2^31 up also come back as nullopt, so they get the same 406 as
  // a text.
  auto size = QueryNumber(c, "size", 10);
  if (!size) return error_utils::ReplyText(c, 406, "Size not a number");
  auto after = QueryNumber(c, "after", 0);
  if (!after) return error_utils::ReplyText(c, 406, "After not a number");
  // Each listed member costs the identity provider a call for its roles: a page larger
  // than the users quota answers the quota's number of members, as a provider that caps
  // its pages would (a size is how many the caller takes at most, never a demand).
  int limit = *size;
  // A size of 100 under a quota of 25 asks for 25. The cast can't overflow: the quota is only
  // taken when it is below a limit that is itself an int.
  if (auto quota = UsersQuota(d); quota > 0 && limit > quota) limit = static_cast<int>(quota);
  auto users = caller.controller->GetOrganizationUsers(ctx, s->org, c.Query("query"), limit, *after);
  if (!users) return SendError(c, users.error());
  json::Ordered list = json::Ordered::array();
  for (const auto& u : *users) list.push_back(types::ToJSON(u));
  c.OrderedJSON(200, list);
}

// Works in three phases: decode the whole list, reduce it to one entry per user, then call the
// provider. A malformed entry anywhere therefore refuses the request before any user has changed.
void updateOrganizationUsers(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const Caller& caller = s->caller;
  auto body = BindBody(c);
  if (!body || !body->is_array()) return RejectPayload(c, kNotAcceptable);
  std::vector<types::User> users;
  for (const auto& e : *body) {
    auto folded = FoldKeys(e, {"name", "email", "id", "roles"});
    if (!folded) return RejectPayload(c, kNotAcceptable);
    // Roles that are not a list are left as they came, for UserFromJSON to judge.
    if (auto roles = folded->find("roles"); roles != folded->end() && roles->is_array()) {
      // FoldKeys gives a new object for each role, so the folded ones are gathered in a fresh list
      // that then replaces the original.
      json::Value fixed = json::Value::array();
      for (const auto& r : *roles) {
        auto role = FoldKeys(r, {"id", "name"});
        if (!role) return RejectPayload(c, kNotAcceptable);
        fixed.push_back(std::move(*role));
      }
      *roles = std::move(fixed);
    }
    auto user = types::UserFromJSON(*folded);
    if (!user) return RejectPayload(c, kNotAcceptable);
    users.push_back(std::move(*user));
  }
  // One provider call per distinct user: a later entry for the same id wins, as it would
  // have when each was applied in turn.
  std::vector<std::string> ids;
  for (const auto& u : users) ids.push_back(u.ID.String());
  auto distinct = DistinctIDs(std::move(ids), d);
  if (!distinct) return SendError(c, distinct.error());
  // Equal sizes mean no id was repeated, and the list can be used as it is.
  if (distinct->size() < users.size()) {
    std::map<std::string, size_t> last;
    // For entries A, B, A the map ends with A at 2 and B at 1, so the result is the third entry,
    // then the second: first-seen order with last-given content. Each id in the distinct list
    // occurs once, so no entry is moved from twice.
    for (size_t i = 0; i < users.size(); ++i) last[users[i].ID.String()] = i;
    std::vector<types::User> kept;
    for (const auto& id : *distinct) kept.push_back(std::move(users[last[id]]));
    users = std::move(kept);
  }
  for (const auto& u : users) {
    // An entry without roles is sent with an empty list rather than skipped. The first failure
    // ends the loop, and updates already made stay.
    if (auto st = caller.controller->UpdateOrganizationUser(ctx, s->org, u.ID, u.Roles.value_or(std::vector<types::Role>{}));
        !st)
      return SendError(c, st.error());
  }
  OK(c);
}

void deleteOrganizationUsers(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const Caller& caller = s->caller;
  auto users = c.QueryOpt("users");
  // Only an absent parameter is refused here; a present one goes to the split whatever it holds.
  if (!users) return error_utils::ReplyText(c, 406, kNotAcceptable);
  auto ids = DistinctIDs(SplitComma(*users), d);
  if (!ids) return SendError(c, ids.error());
  for (const auto& id : *ids) {
    // Deletes one by one and stops at the first failure; the members before it remain deleted.
    if (auto st = caller.controller->DeleteOrganizationUser(ctx, s->org, types::ID(id)); !st) {
      LOG_WARN("{}", st.error().Text());
      return SendError(c, st.error());
    }
  }
  OK(c);
}

void createCredential(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  // The type comes from the path, so an unknown one is answered before the body is read.
  auto type = model::ValidCredentialType(c.Param("type"));
  if (!type) return SendError(c, type.error());
  // Neither the body nor the parser's messages are logged: they carry the key.
  auto body = BindBody(c);
  if (!body) return RejectPayload(c, kMalformed);
  auto request = FoldKeys(*body, {"name", "credentials"});
  if (!request) return RejectPayload(c, kMalformed);
  std::string name;
  // An absent or null name is stored as an empty one; any other non-text is refused.
  if (auto it = request->find("name"); it != request->end() && !it->is_null()) {
    if (!it->is_string()) return RejectPayload(c, kMalformed);
    name = it->get<std::string>();
  }
  auto it = request->find("credentials");
  // A missing member is passed on as JSON null, which leaves the decision to the same decoder as a
  // malformed one.
  auto creds = model::GcpServiceAccountCredentials::FromJSON(it == request->end() ? json::Value() : *it);
  if (!creds) return RejectPayload(c, kMalformed);
  std::string key;
  {
    auto cfg = d.config.Read();
    // Copied out so that the configuration handle isn't held during the encryption and the
    // database call.
    key = cfg->Admin.EncryptionKey;
  }
  auto sealed = creds->Encrypt(key);
  if (!sealed) return SendError(c, sealed.error());
  // Only the sealed form goes into the row; the decoded credentials stay local to this call.
  model::Credential row{s->org, *type, name, std::move(*sealed)};
  if (auto st = model::CreateCredential(ctx, d.pool, row); !st) return SendError(c, st.error());
  OK(c);
}

void getAllCredentials(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  auto page = model::GetCredentials(ctx, d.pool, s->org, 0);
  if (!page) return SendError(c, page.error());
  json::Ordered list = json::Ordered::array();
  // Lists what identifies each credential and leaves its sealed content out of the reply.
  for (const auto& cred : page->Items)
    list.push_back(json::Ordered{{"OrgID", cred.OrgID.String()}, {"Type", cred.Type}, {"Name", cred.Name}});
  c.OrderedJSON(200, json::Ordered{{"credentials", std::move(list)}, {"page_info", ToJSON(page->Info)}});
}

}  // namespace nta::orgapi
