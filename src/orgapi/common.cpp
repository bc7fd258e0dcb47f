/*
 * Turns a raw request into the values the organization API works with: who is calling, which
 * organization and region are named, and what the body and query hold. A refused caller or
 * identifier is answered here in full, with 401 or 404, and the helper returns false or nullopt;
 * ending the chain is left to the check that called it. BindBody parses the body first, and
 * FoldKeys, FoldRecordKeys and TextList then work on that tree without writing a reply.
 */
#include <charconv>

#include "auth/middleware.h"
#include "orgapi/internal.h"
#include "platform/log/log.h"
#include "platform/postgres/postgres.h"
#include "requestvalues/requestvalues.h"

namespace nta::orgapi {

namespace {

// The values still to look at wait in a list, not the call stack: a body nests as deep
// as its reader allowed.
bool HoldsNul(const json::Value& body) {
  // The list holds pointers into `body`, which therefore must stay unchanged while the loop runs.
  // Order does not matter, since one hit anywhere settles the answer.
  std::vector<const json::Value*> pending{&body};
  while (!pending.empty()) {
    const json::Value& v = *pending.back();
    pending.pop_back();
    switch (v.type()) {
      case json::Value::value_t::string:
        if (v.get_ref<const std::string&>().find('\0') != std::string::npos) return true;
        break;
      case json::Value::value_t::array:
        for (const auto& e : v) pending.push_back(&e);
        break;
      case json::Value::value_t::object:
        for (const auto& [k, e] : v.get_ref<const json::Value::object_t&>()) {
          if (k.find('\0') != std::string::npos) return true;
          pending.push_back(&e);
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// Compares byte by byte. The casts to unsigned char are required because std::tolower is undefined
// for a negative char, which bytes from 0x80 up are where char is signed.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

Context HandlerContext(const http::RequestContext& c) {
  // The path's organization, as written, is the tenancy pool's share the request counts
  // against; routes without one share the pool as one more organization.
  return postgres::WithShare(c.Ctx().WithTimeout(kHandlerTimeout), c.Param("org-id"));
}

Caller LoadCaller(const http::RequestContext& c) { return {auth::LoadAuthController(c), auth::LoadAccessToken(c)}; }

auth::AuthControllerPtr getAuthController(const http::RequestContext& c) {
  const auto* controller = requestvalues::AuthController(c);
  // Two cases count as missing: no controller was stored with the request, or the stored pointer
  // is null.
  if (!controller || !*controller) throw RequestAbort(std::string(kAuthControllerMissing));
  return *controller;
}

void OK(http::RequestContext& c) { error_utils::ReplyText(c, 200, "OK"); }
void Unauthorized(http::RequestContext& c) { error_utils::ReplyText(c, 401, "Unauthorized"); }

// The client reads 400 while the metrics count `recorded`, so the two numbers may differ on
// purpose.
void RejectPayload(http::RequestContext& c, std::string_view text, int recorded) {
  error_utils::ReplyText(c, 400, text);
  c.SetHandlerStatus(recorded);
}

bool CheckScope(http::RequestContext& c, const Context& ctx, const Caller& caller, const types::ID& org,
                const types::ID& region, const std::string& permission) {
  // An error from the controller is treated as a refusal, so a failed lookup cannot grant access.
  // The 401 is written here, but the caller must still stop the chain on false.
  auto ok = caller.controller->CheckScope(ctx, org, region, permission, caller.token);
  if (ok && *ok) return true;
  Unauthorized(c);
  return false;
}

// `log_format` is read at run time and is given one argument, the error's text; fmt throws if the
// string asks for more. The level changes only the log line: the client gets 401 in each case.
std::optional<types::ID> CallerUserID(http::RequestContext& c, const Context& ctx, const Caller& caller, LogAt level,
                                      std::string_view log_format) {
  auto user = caller.controller->GetUserID(ctx, types::ID(), caller.token);
  if (user) return *user;
  if (level == LogAt::kInfo) LOG_INFO("{}", fmt::format(fmt::runtime(log_format), user.error().Text()));
  if (level == LogAt::kWarn) LOG_WARN("{}", fmt::format(fmt::runtime(log_format), user.error().Text()));
  if (level == LogAt::kError) LOG_ERROR("{}", fmt::format(fmt::runtime(log_format), user.error().Text()));
  Unauthorized(c);
  return std::nullopt;
}

std::optional<types::ID> SubjectClaim(http::RequestContext& c, const auth::Claims& claims) {
  // Claims that are not an object, a missing `sub` and a `sub` that is not a string all end in the
  // same 401.
  if (claims.is_object())
    if (auto sub = claims.find("sub"); sub != claims.end() && sub->is_string()) return types::ID(sub->get<std::string>());
  LOG_ERROR("Auth0 token malformed - missing user claim.");
  Unauthorized(c);
  return std::nullopt;
}

types::ID PathOrg(const http::RequestContext& c) { return types::ID(c.Param("org-id")); }

types::ID ContextOrPathOrg(const http::RequestContext& c) {
  types::ID org = auth::LoadOrganization(c);
  // The organization stored by the authentication step wins; the path is used only when that one
  // is empty.
  return org.empty() ? PathOrg(c) : org;
}

std::optional<types::OrganizationID> ValidOrg(http::RequestContext& c, const types::ID& org) {
  const std::string& s = org.String();
  // The length is tested before parsing: 1 to 64 bytes go on to the parser, so 65 letters get 404
  // even though 64 of the same letter pass.
  if (!s.empty() && s.size() <= 64)
    if (auto parsed = types::ParseOrganizationID(s)) return std::move(*parsed);
  error_utils::ReplyText(c, 404, kResourceNotFound);
  return std::nullopt;
}

std::optional<std::pair<types::OrganizationID, types::RegionID>> ValidOrgRegion(http::RequestContext& c,
                                                                               const types::ID& org,
                                                                               const types::ID& region) {
  auto parsed_org = ValidOrg(c, org);
  // ValidOrg has already written the 404, so returning at once keeps a second reply from being
  // written for the region.
  if (!parsed_org) return std::nullopt;
  if (!region.empty())
    if (auto parsed = types::ParseRegionID(region.String())) return std::pair{std::move(*parsed_org), std::move(*parsed)};
  error_utils::ReplyText(c, 404, kResourceNotFound);
  return std::nullopt;
}

// Accepts 1 to 256 bytes without control characters. The cast to unsigned char lets the bytes of
// multi-byte UTF-8 text pass; as negative chars they would compare below 0x20. A decoded "a%0Ab"
// holds a newline and is refused.
bool ValidOpaqueID(http::RequestContext& c, std::string_view id) {
  bool ok = !id.empty() && id.size() <= 256;
  for (char ch : id)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ok = false;
  if (ok) return true;
  error_utils::ReplyText(c, 404, kResourceNotFound);
  return false;
}

std::optional<Scope> CheckRegionScope(http::RequestContext& c, const std::string& permission, Caller caller,
                                      std::optional<types::ID> org) {
  Scope s{HandlerContext(c), std::move(caller)};
  types::ID claimed_org = org ? std::move(*org) : PathOrg(c);
  types::ID claimed_region(c.Param("region-id"));
  // Permission is asked about the identifiers as written, before their form is judged. A refused
  // caller thus gets 401 for a malformed ID too and learns nothing from a 404.
  if (!CheckScope(c, s.ctx, s.caller, claimed_org, claimed_region, permission)) return std::nullopt;
  auto parsed = ValidOrgRegion(c, claimed_org, claimed_region);
  if (!parsed) return std::nullopt;
  s.org = std::move(parsed->first);
  s.region = std::move(parsed->second);
  return s;
}

Result<json::Value> BindBody(const http::RequestContext& c) {
  // A tree that finds no room is answered for by the router (RequestContext::AnswerChargeRefusal).
  auto body = json::ParseStrict(c.Body(), c.ParseCharge());
  if (!body) return Fail("body is not JSON");
  if (HoldsNul(*body)) return Fail("body holds U+0000");
  return body;
}

// The member of `body` for `key`: exactly that name, else the first of any letter case.
static const json::Value* FindKey(const json::Value& body, std::string_view key) {
  // An exact name wins wherever it stands in the object. Otherwise the members are walked in key
  // order, so of "NAME" and "Name" the first is taken, as upper case sorts lower. The pointer
  // returned points into `body`.
  auto exact = body.find(std::string(key));
  if (exact != body.end()) return &*exact;
  for (const auto& [k, v] : body.items())
    if (EqualFold(k, key)) return &v;
  return nullptr;
}

// The result carries the names spelled as in `keys`. Names the body lacks are left out rather than
// set to null, so a caller can tell absent from null; members not asked for are dropped.
Result<json::Value> FoldKeys(const json::Value& body, std::initializer_list<std::string_view> keys) {
  if (!body.is_object()) return Fail("json: value is not an object");
  json::Value out = json::Value::object();
  for (std::string_view key : keys)
    if (const json::Value* v = FindKey(body, key)) out[std::string(key)] = json::Copy(*v);
  return out;
}

// Recursion follows the nested records of the descriptor, so unknown members of the body add no
// depth. A value that is not an object is copied as it is, also where a record is expected:
// {"FILTERS": {"facts": null}} keeps its null.
json::Value FoldRecordKeys(const config::RecordDesc& desc, const json::Value& body) {
  if (!body.is_object()) return json::Copy(body);
  json::Value out = json::Value::object();
  for (const auto& m : desc.members) {
    if (m.spec.json.empty()) continue;
    const json::Value* v = FindKey(body, m.spec.json);
    if (!v) continue;
    out[std::string(m.spec.json)] = m.record ? FoldRecordKeys(*m.record, *v) : json::Copy(*v);
  }
  return out;
}

// One element that is not a string refuses the whole list; an empty list is accepted and gives an
// empty vector.
Result<std::vector<std::string>> TextList(const json::Value& body) {
  if (!body.is_array()) return Fail("json: value is not a list");
  std::vector<std::string> out;
  out.reserve(body.size());
  for (const auto& e : body) {
    if (!e.is_string()) return Fail("json: list member is not a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// An absent parameter gives the fallback, but one that is present and unreadable gives nullopt, so
// "size=" is an error and not the default.
std::optional<int> QueryNumber(const http::RequestContext& c, std::string_view name, int fallback) {
  auto text = c.QueryOpt(name);
  if (!text) return fallback;
  int value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // from_chars takes no plus sign and reports 2147483648 as out of range. It stops at the first
  // odd character, so "1x" reads 1 with `ptr` short of `end`, and "0x10" reads 0 and stops at the
  // x.
  if (ec != std::errc() || ptr != end || text->empty() || value < 0) return std::nullopt;
  return value;
}

}  // namespace nta::orgapi
