// Creating, reading and deleting an organization, and inviting users into it. The
// identity provider owns the organization; the tenancy row adds the chat and billing
// fields. Creation resumes where an earlier run stopped: nothing is undone on failure.
#include "clients/stripe/stripe.h"
#include "clients/tessary/tessary.h"
#include "orgapi/billing.h"
#include "orgapi/handler.h"
#include "orgapi/handlers.h"
#include "orgapi/internal.h"
#include "database/model/organizations.h"
#include "database/model/regions.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "platform/log/log.h"

namespace nta::orgapi {

namespace model = database::model;

namespace {

// Creates, reads and deletes organizations and handles their invitations, keeping the provider's
// record, the database row, the billing customer and the default region in step. The binders turn
// a body into a checked struct or nullopt, and the handler then answers. Present folds the
// provider's "none" into the error path, so handlers test one result. In creation each step uses
// the organization id found by the first one, and a 409 from the provider or the database is taken
// as "already there" rather than as a failure.
void SendError(http::RequestContext& c, const Error& err) {
  error_utils::sendErrorResponse(c, err, error_utils::ErrorLog::kEvery);
}

// An error that is not an HTTP one matches no code, so it is handled as a real failure.
bool HasCode(const Error& err, int code) {
  auto http = error_utils::IsHttpError(err);
  return http && http->Code() == code;
}

// The identity provider's record, or a 404 where it answered "none".
Result<types::Organization> Present(Result<std::optional<types::Organization>> org) {
  // There are two layers: the call may have failed, and a successful one may hold no organization.
  // The failure has to leave first, because the next line dereferences the result.
  NTA_TRY(org);
  if (!*org) return std::unexpected(error_utils::NewHTTPError(404, std::string(kResourceNotFound)));
  return **org;
}

// Once BindCreate has returned it, Name holds 1 to 255 bytes; the other two may be empty.
struct CreateRequest {
  std::string Name, Description, AlertEmail;
};

// Both the provider's organization and the row are keyed on the name: an empty or
// oversized one is refused before any call.
std::optional<CreateRequest> BindCreate(const http::RequestContext& c) {
  auto body = BindBody(c);
  if (!body) return std::nullopt;
  auto folded = FoldKeys(*body, {"Name", "Description", "email"});
  if (!folded) return std::nullopt;
  CreateRequest out;
  // Each pair ties a key to the field it fills. An absent or null member leaves its field empty,
  // and a non-text refuses the whole body: {"name": "acme", "email": null} gives the name "acme"
  // and an empty email.
  for (auto [key, field] : {std::pair{"Name", &out.Name}, {"Description", &out.Description}, {"email", &out.AlertEmail}}) {
    auto it = folded->find(key);
    if (it == folded->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (out.Name.empty() || out.Name.size() > 255) return std::nullopt;
  return out;
}

// Invitations a request may send at once.
constexpr size_t kMaxInvitations = 100;

// Either field may be empty, since the binder accepts entries without an email or a role.
struct Invitation {
  std::string TargetEmail;
  std::vector<std::string> Roles;
};

std::optional<std::vector<Invitation>> BindInvitations(const http::RequestContext& c) {
  auto body = BindBody(c);
  // A list of 100 passes and one of 101 is refused whole, before any invitation is sent. An empty
  // list is accepted.
  if (!body || !body->is_array() || body->size() > kMaxInvitations) return std::nullopt;
  std::vector<Invitation> out;
  for (const auto& e : *body) {
    auto folded = FoldKeys(e, {"email", "role"});
    if (!folded) return std::nullopt;
    Invitation inv;
    if (auto it = folded->find("email"); it != folded->end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      inv.TargetEmail = it->get<std::string>();
    }
    if (auto it = folded->find("role"); it != folded->end() && !it->is_null()) {
      // The key is singular, but its value must be a list of texts.
      auto roles = TextList(*it);
      if (!roles) return std::nullopt;
      inv.Roles = std::move(*roles);
    }
    out.push_back(std::move(inv));
  }
  return out;
}

}  // namespace

// The order matters: the provider gives the id, membership is proven, and only then are the row,
// customer, workflow and default region made under that id. A failure returns at once and leaves
// the finished steps for a repeated request to find.
void createOrganization(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const Caller& caller = s->caller;
  const types::ID* user = &s->user;
  auto request = BindCreate(c);
  if (!request) return RejectPayload(c, kMalformed);
  auto pool = d.pool;
  const auto& manager = d.config;
  auto stripe = d.billing;
  auto tessary = d.workflow;

  auto created = Present(caller.controller->CreateOrganization(ctx, request->Name, request->Description, *user));
  // The name is already taken at the provider, perhaps by an earlier run of this request, so the
  // existing organization is looked up and used from here on.
  if (!created && HasCode(created.error(), 409)) {
    created = Present(caller.controller->GetOrganizationByName(ctx, request->Name));
    if (!created) {
      LOG_ERROR("Failed to retrieve new Auth0 organization {} {}", request->Name, created.error().Text());
      return SendError(c, created.error());
    }
  } else if (!created) {
    // Any other failure, including a provider that answered with no record, gets a fixed 500; the
    // cause goes to the log only.
    LOG_ERROR("Auth0 Organization {} corrupted - contact Administrator {}", request->Name, created.error().Text());
    return error_utils::ReplyText(c, 500, "Organization corrupted - contact Administrator");
  }
  // A reference into the result above, which must not be reassigned from here on.
  const types::Organization& org = *created;

  // The lookup by name can find an organization the caller has no part in. This check stands
  // before the first write, so such a caller gets 401 and nothing is changed. A failed check
  // counts as no membership.
  auto member = caller.controller->CheckOrgMember(ctx, org.ID, caller.token);
  if (!member || !*member) {
    LOG_ERROR("Failed to create organization. User {} did not have access to org {}", user->String(), org.ID.String());
    return Unauthorized(c);
  }

  model::Organization row{.ID = org.ID, .Name = org.Name, .Description = org.Description};
  if (auto st = model::CreateOrganization(ctx, pool, row); !st) {
    // A conflict means the row exists, so it is read back: it may already carry a customer id,
    // which the freshly built row never does.
    if (!HasCode(st.error(), 409)) {
      LOG_ERROR("Failed to create database record for Auth0 organization {} {}", org.ID.String(), st.error().Text());
      return SendError(c, st.error());
    }
    auto existing = model::GetOrganization(ctx, pool, org.ID);
    if (!existing) {
      LOG_ERROR("Failed to retrieve new db row {}", existing.error().Text());
      return error_utils::ReplyText(c, 500, error_utils::kInternalServerErrorText);
    }
    row = std::move(*existing);
  }

  // The row isn't refreshed after the customer is made; nothing below reads it.
  if (!row.CustomerID) {
    // The customer is made under the row's lock, so that two creations (or a creation
    // and a sync) at once make one customer between them.
    if (auto st = EnsureCustomer(ctx, pool, *stripe, org.ID, request->Name, request->AlertEmail); !st)
      return SendError(c, st.error());
  }

  // Reached on repeated runs too, without a test here of whether an earlier one got this far.
  if (auto st = createOrgBillingWorkflow(ctx, *tessary, org.ID, manager); !st) return SendError(c, st.error());

  // Region names are unique per organization: a repeated run finds the default region of
  // an earlier one and makes none, so no region is left at the identity provider without
  // its row.
  const std::string default_name = fmt::format("org {} default region", org.ID.String());
  auto taken = model::HasRegionNamed(ctx, pool, org.ID, default_name);
  if (!taken) return SendError(c, taken.error());
  if (*taken) {
    LOG_INFO("Organization {} already has its default region", org.ID.String());
    return c.OrderedJSON(200, types::ToJSON(org));
  }
  types::Region region{.ID = types::ID(types::NewUUID().String()),
                       .Created = time::Time::Now(),
                       .Description = fmt::format("default region for organization {}", org.Name),
                       .Name = default_name};
  auto made = caller.controller->CreateRegion(ctx, org.ID, *user, region);
  if (!made) {
    LOG_ERROR("Failed to create default region for organization {}: {}", org.ID.String(), made.error().Text());
    return SendError(c, made.error());
  }
  // The row takes the region as the provider returned it, not as it was sent.
  types::Region stored = *made;
  if (auto saved = model::CreateRegion(ctx, pool, org.ID, stored); !saved) {
    // A create running at the same moment stored it first: the organization is complete.
    if (!HasCode(saved.error(), 409)) return SendError(c, saved.error());
    LOG_INFO("Organization {} already has its default region", org.ID.String());
  }
  c.OrderedJSON(200, types::ToJSON(org));
}

void getOrganization(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const Caller& caller = s->caller;
  const types::OrganizationID& id = s->org;
  // Without a row the request ends here and the provider isn't asked.
  auto row = model::GetOrganization(ctx, d.pool, id);
  if (!row) return SendError(c, row.error());
  auto org = Present(caller.controller->GetOrganization(ctx, id));
  if (!org) return SendError(c, org.error());
  // Name, description and creation time come from the provider, the customer and chat status from
  // the row. An organization without a customer gets an empty "customer_id", so the key is present
  // either way.
  c.OrderedJSON(200, json::Ordered{{"id", org->ID.String()},
                                   {"name", org->Name},
                                   {"description", org->Description},
                                   {"customer_id", row->CustomerID ? row->CustomerID->String() : std::string()},
                                   {"created", org->Created.FormatTrimmed()},
                                   {"slack_authorized_status", row->SlackAuthorizedStatus}});
}

void deleteOrganization(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  // The row goes first; if that fails, the provider's organization is left in place.
  if (auto st = model::DeleteOrganization(s->ctx, d.pool, s->org); !st) return SendError(c, st.error());
  if (auto st = s->caller.controller->DeleteOrganization(s->ctx, s->org); !st) return SendError(c, st.error());
  OK(c);
}

// Needs a route whose check keeps the token's claims (OrgPermissionWithClaims), since the inviter
// is found through them.
void inviteToOrganization(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto invitations = BindInvitations(c);
  if (!invitations) return RejectPayload(c, kNotAcceptable);
  auto sub = SubjectClaim(c, s->claims);
  // SubjectClaim has already answered, so a second reply must not be written.
  if (!sub) return;
  // Looked up once, as the same inviter name goes into each invitation.
  auto inviter = s->caller.controller->LookupUser(s->ctx, *sub);
  if (!inviter) return SendError(c, inviter.error());
  for (const auto& inv : *invitations) {
    // Sent one at a time. The first failure ends the request with its error, and the invitations
    // before it stay sent.
    if (auto st = s->caller.controller->InviteToOrganization(s->ctx, s->org, inviter->Name, inv.TargetEmail, inv.Roles);
        !st) {
      LOG_WARN("{}", st.error().Text());
      return SendError(c, st.error());
    }
  }
  OK(c);
}

void listOutstandingInvites(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto users = s->caller.controller->ListOutstandingInvites(s->ctx, s->org);
  if (!users) return SendError(c, users.error());
  json::Ordered list = json::Ordered::array();
  for (const auto& u : *users) {
    json::Ordered roles = json::Ordered::array();
    // Only role names are given, under the same keys an invitation request uses. A user without
    // roles gets an empty list, not null.
    for (const auto& r : u.Roles.value_or(std::vector<types::Role>{})) roles.push_back(r.Name);
    list.push_back(json::Ordered{{"email", u.Email}, {"role", std::move(roles)}});
  }
  c.OrderedJSON(200, list);
}

}  // namespace nta::orgapi
