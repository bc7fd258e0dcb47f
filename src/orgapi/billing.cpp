// The organization's billing (customer, subscription, invoices, payment methods, the
// products on offer, the billing workflow) and its chat-workspace connection. The clear
// chat token and the configured secrets are never logged: peer errors may echo them, so
// their failures are logged by status only.
#include "orgapi/billing.h"

#include <cmath>
#include <limits>

#include "clients/slack/slack.h"
#include "clients/stripe/stripe.h"
#include "clients/tessary/tessary.h"
#include "config/secrets.h"
#include "orgapi/handler.h"
#include "orgapi/handlers.h"
#include "orgapi/internal.h"
#include "error_utils/error_utils.h"
#include "error_utils/reply.h"
#include "platform/log/log.h"

namespace nta::orgapi {

namespace model = database::model;

namespace {

// Sent with status 406 by the routes that need a billing customer when the organization's row has
// none.
constexpr std::string_view kNotRegistered =
    "Not accpetable - organization not registered with Stripe. Please call /stripe/sync before proceeding again.";
constexpr std::string_view kSlackUnreachable = "Could not reach Slack API.";

void SendError(http::RequestContext& c, const Error& err) {
  error_utils::sendErrorResponse(c, err, error_utils::ErrorLog::kEvery);
}

// False for an error that carries no HTTP status, so a transport failure is never taken for a 409
// "already exists".
bool HasCode(const Error& err, int code) {
  auto http = error_utils::IsHttpError(err);
  return http && http->Code() == code;
}

// What may be logged of a peer failure that could quote a secret: its status.
std::string Redacted(const Error& err) {
  auto http = error_utils::IsHttpError(err);
  return http ? fmt::format("status {}", http->Code()) : std::string("no status (transport failure)");
}

// An organization without a billing customer shows "CustomerID" as null; the key is not left out.
json::Ordered RowJSON(const model::Organization& row) {
  return json::Ordered{{"ID", row.ID.String()},
                       {"Name", row.Name},
                       {"Description", row.Description},
                       {"Created", row.Created.FormatTrimmed()},
                       {"SlackRedirectUri", row.SlackRedirectUri},
                       {"SlackOAuthToken", row.SlackOAuthToken.String()},
                       {"SlackAuthorizedStatus", row.SlackAuthorizedStatus},
                       {"CustomerID", row.CustomerID ? json::Ordered(row.CustomerID->String()) : json::Ordered()}};
}

// RFC 3339 in the server's local time zone, as the invoice's "due_date" is shown.
std::string LocalRFC3339(int64_t unix_seconds) { return time::Time::FromUnix(unix_seconds).Local().FormatSeconds(); }

// Reads one field of a peer's JSON leniently: a parent that is no object, a missing key, a null or
// a value of the wrong type all give the fallback, so callers need no error path.
template <typename T>
T Member(const json::Value& obj, const char* key, T fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  // A fraction too large for T would not convert (undefined behaviour): the fallback.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (it->is_number_float()) {
      const double v = it->get<double>();
      // The upper bound is exclusive and built as a power of two. For int64_t it is 2^63, which a
      // double holds exactly, while max() would round up to 2^63 and a "<=" test would let that
      // value through. For uint64_t, -1.0 fails the lower bound. The negated form also turns NaN
      // away.
      if (!(v >= static_cast<double>(std::numeric_limits<T>::min()) && v < std::ldexp(1.0, std::numeric_limits<T>::digits)))
        return fallback;
    }
  }
  // get throws when the JSON type does not fit, such as the text "12" read as an integer.
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

// The end of an invoice's billing period in Unix seconds (0 when absent). A number outside
// years 1-9999 (or one that no int64 holds) is no date the billing service means: invalid
// data, answered as the route's error.
Result<int64_t> PeriodEnd(const json::Value& inv) {
  constexpr int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  auto it = inv.find("period_end");        // end() for anything but an object
  // A missing, null or text value ends as 0 through Member; only real numbers go on to the range
  // check.
  if (it == inv.end() || !it->is_number()) return Member<int64_t>(inv, "period_end", 0);
  // A double holds every second of the range exactly, and any number the peer sent.
  const double v = it->get<double>();
  // Must come before the conversions below: past this point the value is known to fit an int64_t.
  if (!(v >= static_cast<double>(time::Time::kZeroUnix) && v <= static_cast<double>(kLast)))
    return Fail(fmt::format("invoice period_end {} lies outside years 1-9999", it->dump()));
  // A fraction is cut toward zero, so 1700000000.9 becomes 1700000000. An integer is read
  // directly, without the detour through double.
  return it->is_number_float() ? static_cast<int64_t>(v) : it->get<int64_t>();
}

// Only a period_end out of range makes this fail; other fields that are missing or of the wrong
// type show as empty, 0 or false. "due_date" is filled from period_end, so an invoice without one
// shows Unix second 0.
Result<json::Ordered> InvoiceJSON(const json::Value& inv) {
  NTA_ASSIGN_OR_RETURN(int64_t period_end, PeriodEnd(inv));
  return json::Ordered{{"hosted_invoice_url", Member<std::string>(inv, "hosted_invoice_url", "")},
                       {"amount_due", Member<int64_t>(inv, "amount_due", 0)},
                       {"amount_remaining", Member<int64_t>(inv, "amount_remaining", 0)},
                       {"paid", Member<bool>(inv, "paid", false)},
                       {"due_date", LocalRFC3339(period_end)}};
}

// The row of an organization with a billing customer; nullopt once answered.
std::optional<model::Organization> RowWithCustomer(http::RequestContext& c, const Context& ctx,
                                                   const clients::postgres::PostgresClient& pool, const types::ID& org) {
  // On nullopt the reply has already been written, either the database error or the 406, so
  // callers must return without answering again. A returned row has CustomerID set, which is why
  // they dereference it unchecked.
  auto row = model::GetOrganization(ctx, pool, org);
  if (!row) {
    SendError(c, row.error());
    return std::nullopt;
  }
  if (!row->CustomerID) {
    error_utils::ReplyText(c, 406, kNotRegistered);
    return std::nullopt;
  }
  return std::move(*row);
}

// The chat routes are rare: a client of their own per request holds nothing shared.
std::shared_ptr<const http::Client> ChatHTTP() { return std::make_shared<const http::Client>(); }

}  // namespace

// Creates first and updates only on a 409, so calling it again for an existing name overwrites the
// value. Any other failure is returned with the secret's name in the message, not its value.
Status createOrUpdateSecret(const clients::tessary::TessaryClient& client, std::string_view workflow,
                            std::string_view name, std::string_view value) {
  auto made = client.CreateWorkflowSecret(workflow, name, value);
  if (made) return {};
  if (HasCode(made.error(), 409)) {
    auto updated = client.UpdateWorkflowSecret(workflow, name, value);
    NTA_TRY_WRAP(updated, "failed to update {} secret", name);
    return {};
  }
  return Fail(Wrap(made.error(), "failed to create {} secret", name));
}

// Works in a fixed order: the workflow, then its secrets, then the revision, since the later steps
// address the workflow by name. Nothing is rolled back on failure. A repeated call passes over an
// existing workflow and rewrites its secrets, because both steps accept a 409.
Status createOrgBillingWorkflow(const Context& ctx, const clients::tessary::TessaryClient& client,
                                const types::ID& org, const configmanager::ConfigManager& manager) {
  (void)ctx;  // the workflow-service client bounds each call itself
  std::vector<std::pair<std::string, std::string>> secrets;
  {
    // The values are copied out in a block of their own, so the handle from Read() is released
    // before the network calls.
    auto cfg = manager.Read();
    secrets = {{"organization_id", org.String()},
               {"nta_client_id", cfg->Admin.NTA.ClientID},
               {"nta_client_secret", cfg->Admin.NTA.Secret},
               {"stripe_key", cfg->Stripe.SecretKey}};
  }
  std::string name = fmt::format("nta-org-billing-{}", org.String());
  auto made = client.CreateWorkflow(name, fmt::format("Generate billing metrics in stripe for org {}", org.String()));
  // A 409 means the name is taken, which for a name built from the organization's id is the
  // workflow of an earlier call.
  if (!made && !HasCode(made.error(), 409)) return Fail(Wrap(made.error(), "failed to create org billing workflow"));
  // Stops at the first secret that fails, so no revision is added while one of them is missing.
  for (const auto& [secret, value] : secrets)
    if (auto st = createOrUpdateSecret(client, name, secret, value); !st) return st;
  NTA_TRY_WRAP(client.AddOrgBillingWorkflow(name), "failed to create billing workflow revision");
  return {};
}

// Returns the organization's row with a billing customer, creating one if needed. The check and
// the creation both happen inside the update callback, on the row the update hands in, not on a
// copy the caller read earlier.
Result<model::Organization> EnsureCustomer(const Context& ctx, const clients::postgres::PostgresClient& pool,
                                           const clients::stripe::Manager& stripe, const types::ID& org,
                                           const std::string& name, const std::string& email) {
  // Kept outside the callback so that the id is still known when the update fails after the
  // customer was created.
  std::optional<std::string> made;
  auto row = model::UpdateOrganizationWith(ctx, pool, org, [&](model::Organization& r) -> Status {
    // A customer already on the row is kept: no second one is created, and the name and email go
    // unused.
    if (r.CustomerID) return {};
    auto customer = stripe.CreateCustomer(ctx, org, name, email);
    NTA_TRY(customer);
    made = Member<std::string>(*customer, "id", "");
    // An empty id must not reach the row: CustomerID would then be set, and the other routes would
    // take the organization as registered.
    if (made->empty()) return Fail("billing customer without an id");
    r.CustomerID = types::ID(*made);
    return {};
  });
  // The customer may now exist at Stripe while no row refers to it, so its id is logged here.
  if (!row && made)
    LOG_ERROR("Stripe customer id {} created for organization {}, but database update failed {}", *made, org.String(),
              row.error().Text());
  return row;
}

// Registers the organization as a billing customer under its own name and the calling user's
// email. Repeated calls are harmless to the row: one that already has a customer is returned as it
// is, before any user lookup.
void syncOrgWithStripe(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto pool = d.pool;
  auto row = model::GetOrganization(s->ctx, pool, s->org);
  if (!row) return SendError(c, row.error());
  if (row->CustomerID) return c.OrderedJSON(200, RowJSON(*row));
  auto sub = SubjectClaim(c, s->claims);
  if (!sub) return;
  auto user = s->caller.controller->LookupUser(s->ctx, *sub);
  if (!user) return SendError(c, user.error());
  // Checks for a customer once more, since another request may have added one after the row was
  // read above.
  auto written = EnsureCustomer(s->ctx, pool, *d.billing, s->org, row->Name, user->Email);
  if (!written) return SendError(c, written.error());
  c.OrderedJSON(200, RowJSON(*written));
}

void subscribeOrgViaStripe(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto body = BindBody(c);
  // A body that could not be read is carried on as an error in folded, so the single ok flag
  // covers an unreadable body, a failed key folding and a field of the wrong type.
  auto folded = body ? FoldKeys(*body, {"price_id", "payment_method_id"}) : Result<json::Value>(std::unexpected(body.error()));
  clients::stripe::CreateSubscriptionRequest req;
  bool ok = folded.has_value();
  if (ok) {
    auto price = folded->find("price_id");
    // Absent or null leaves the field at its default; any other non-string is refused.
    // {"price_id": 5} therefore ends in the rejection below, before the database or Stripe is
    // asked.
    if (price != folded->end() && price->is_string()) req.PriceID = price->get<std::string>();
    else if (price != folded->end() && !price->is_null()) ok = false;
    auto pm = folded->find("payment_method_id");
    if (pm != folded->end() && pm->is_string()) req.PaymentMethodID = pm->get<std::string>();
    else if (pm != folded->end() && !pm->is_null()) ok = false;
  }
  if (!ok) return RejectPayload(c, error_utils::kInternalServerErrorText, 500);
  auto row = RowWithCustomer(c, s->ctx, d.pool, s->org);
  if (!row) return;
  // The customer is taken from the organization's row, not from the request body.
  req.CustomerID = row->CustomerID->String();
  auto sub = d.billing->CreateSubscription(s->ctx, req);
  if (!sub) return SendError(c, sub.error());
  OK(c);
}

// The order of the checks decides which error is seen: the row, then "from", then "to", then the
// customer. An unregistered organization that also omits "from" is told about "from" first.
void getOrgInvoices(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto row = model::GetOrganization(s->ctx, d.pool, s->org);
  if (!row) return SendError(c, row.error());
  auto from = time::Time::Parse(c.Query("from"));
  if (!from) return error_utils::ReplyText(c, 406, "'from' parameter required, and must be RFC3339 Timestamp.");
  auto to = time::Time::Parse(c.Query("to"));
  if (!to) return error_utils::ReplyText(c, 406, "'to' parameter required, and must be RFC3339 Timestamp.");
  if (!row->CustomerID) return error_utils::ReplyText(c, 406, kNotRegistered);
  auto invoices = d.billing->ListInvoices(s->ctx, row->CustomerID->String(), *from, *to);
  if (!invoices) return SendError(c, invoices.error());
  json::Ordered list = json::Ordered::array();
  // Shown are the invoices whose billing period ends within the range, both ends included.
  for (const auto& inv : *invoices) {
    // One invoice with an invalid period_end fails the whole request; no shortened list is sent.
    auto end = PeriodEnd(inv);
    if (!end) return SendError(c, end.error());
    // An invoice without period_end counts as ending at 0, so any range that starts after 1970
    // began leaves it out.
    if (*end < from->Unix() || *end > to->Unix()) continue;
    auto shown = InvoiceJSON(inv);
    if (!shown) return SendError(c, shown.error());
    list.push_back(std::move(*shown));
  }
  c.OrderedJSON(200, list);
}

// Shows the single upcoming invoice in the same form as the list's entries, but with no date range
// to match. An invalid period_end is answered as an error here too.
void getUpcomingOrgInvoice(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto row = RowWithCustomer(c, s->ctx, d.pool, s->org);
  if (!row) return;
  auto inv = d.billing->GetUpcomingInvoice(s->ctx, row->CustomerID->String());
  if (!inv) return SendError(c, inv.error());
  auto shown = InvoiceJSON(*inv);
  if (!shown) return SendError(c, shown.error());
  c.OrderedJSON(200, *shown);
}

void getPaymentMethods(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto row = RowWithCustomer(c, s->ctx, d.pool, s->org);
  if (!row) return;
  auto methods = d.billing->ListPaymentMethods(s->ctx, row->CustomerID->String());
  if (!methods) return SendError(c, methods.error());
  json::Ordered list = json::Ordered::array();
  for (const auto& m : *methods) {
    // m.end() stands for "no card" when the entry is no object. The test below compares with it
    // before it dereferences card, so the order of its conditions matters.
    auto card = m.is_object() ? m.find("card") : m.end();
    if (Member<std::string>(m, "type", "") != "card" || card == m.end() || !card->is_object()) {
      LOG_WARN("Found non-CC payment type for org {} - this code will need to be updated.", s->org.String());
      // Other payment types are skipped with the warning, so the remaining cards are still listed.
      continue;
    }
    list.push_back(json::Ordered{{"short_number", Member<std::string>(*card, "last4", "")},
                                 {"exp_month", Member<uint64_t>(*card, "exp_month", 0)},
                                 {"exp_year", Member<uint64_t>(*card, "exp_year", 0)},
                                 {"issuer", Member<std::string>(*card, "brand", "")}});
  }
  c.OrderedJSON(200, list);
}

// Lists the products on offer, which do not depend on the organization: its row is not read and no
// billing customer is needed.
void getProductList(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  auto products = d.billing->GetFullProducts(s->ctx);
  if (!products) return SendError(c, products.error());
  json::Ordered list = json::Ordered::array();
  for (const auto& [id, full] : *products) {
    // Starts as an empty object, so a product without metadata shows {} and not null. Metadata
    // values that are not strings are dropped.
    json::Ordered metadata = json::Ordered::object();
    if (auto it = full.Product.find("metadata"); it != full.Product.end() && it->is_object())
      for (const auto& [k, v] : it->items())
        if (v.is_string()) metadata[k] = v.get<std::string>();
    json::Ordered prices = json::Ordered::array();
    // Prices are passed on with all their fields, unlike the product, which is cut down to the
    // fields named below.
    for (const auto& p : full.Prices) prices.push_back(json::ToOrdered(p));
    list.push_back(json::Ordered{{"id", Member<std::string>(full.Product, "id", id)},
                                 {"name", Member<std::string>(full.Product, "name", "")},
                                 {"description", Member<std::string>(full.Product, "description", "")},
                                 {"unit_label", Member<std::string>(full.Product, "unit_label", "")},
                                 {"metadata", std::move(metadata)},
                                 {"prices", std::move(prices)}});
  }
  c.OrderedJSON(200, list);
}

// Connects the organization's Slack workspace: trades the code for a token, stores it encrypted,
// hands it to the workflow service, then tests it and stores the status. A failure after the first
// update leaves the token on the row, where slackStatusOrganization can pick it up and test it
// later.
void slackEnableOrganization(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const types::OrganizationID& org = s->org;
  auto body = BindBody(c);
  auto folded = body ? FoldKeys(*body, {"redirect_uri", "code"}) : Result<json::Value>(std::unexpected(body.error()));
  std::string redirect, code;
  bool ok = folded.has_value();
  for (auto [key, field] : {std::pair{"redirect_uri", &redirect}, {"code", &code}}) {
    if (!ok) break;
    auto it = folded->find(key);
    // An absent or null field stays an empty string and is not refused here; the code exchange
    // then runs with it.
    if (it == folded->end() || it->is_null()) continue;
    if (!it->is_string()) ok = false;
    else *field = it->get<std::string>();
  }
  if (!ok) return RejectPayload(c, kMalformed);
  auto pool = d.pool;
  const auto& manager = d.config;
  // Looks for the row before the exchange: an OAuth code can be redeemed once, and it would be
  // spent for nothing if there were no organization to store the token on.
  if (auto row = model::GetOrganization(ctx, pool, org); !row) return SendError(c, row.error());
  // A copy, so that no configuration handle is held during the calls to Slack.
  const config::SlackConfig slack_settings = manager.Read()->Slack;
  auto slack = clients::slack::NewClient(slack_settings, ChatHTTP());
  if (!slack) {
    LOG_ERROR("{}", slack.error().Text());
    return error_utils::ReplyText(c, 500, kSlackUnreachable);
  }
  auto [token, reply, st] = slack->OAuthV2Accesss(redirect, code);
  if (!st) {
    LOG_ERROR("Slack code exchange failed: {}", Redacted(st.error()));
    return error_utils::ReplyText(c, 500, kSlackUnreachable);
  }
  std::string key;
  {
    auto cfg = manager.Read();
    key = cfg->Admin.EncryptionKey;
  }
  // The row gets only the sealed form. The clear token lives on in this function alone, for the
  // connection and the test below.
  auto sealed = config::NewEncryptedString(key, token);
  if (!sealed) {
    LOG_ERROR("{}", sealed.error().Text());
    return error_utils::ReplyText(c, 500, "Failure to encrypt Slack token");
  }
  auto written = model::UpdateOrganizationWith(ctx, pool, org, [&](model::Organization& r) -> Status {
    r.SlackRedirectUri = redirect;
    r.SlackOAuthToken = *sealed;
    return {};
  });
  if (!written) return SendError(c, written.error());
  auto tessary = d.workflow;
  std::string connection = fmt::format("{}-slack-nta-notifications-bot", org.String());
  // Needs the clear token. A failure ends the request before the test, so SlackAuthorizedStatus
  // keeps its old value although the new token is already stored.
  auto conn = tessary->AddSlackConnection(connection, token);
  if (!conn) {
    LOG_ERROR("Tessary connection {} failed: {}", connection, Redacted(conn.error()));
    return error_utils::ReplyText(c, 500, "Could not reach Tessary API.");
  }
  // Used for the log line only: text is logged bare, any other JSON value as its dump, and a
  // missing status as an empty string.
  std::string availability;
  if (conn->Raw.is_object())
    if (auto status = conn->Raw.find("status"); status != conn->Raw.end())
      availability = status->is_string() ? status->get<std::string>() : status->dump();
  LOG_INFO("Established Tessary connection {} : status {}", connection, availability);
  auto [status, test, tested] = slack->AuthTest(token);
  if (!tested) {
    LOG_ERROR("Slack token test failed: {}", Redacted(tested.error()));
    return error_utils::ReplyText(c, 500, kSlackUnreachable);
  }
  // A second, separate update that changes only the status. Its result replaces the earlier row,
  // so the reply shows both the token's and the status's new state.
  written = model::UpdateOrganizationWith(ctx, pool, org, [&](model::Organization& r) -> Status {
    r.SlackAuthorizedStatus = status;
    return {};
  });
  if (!written) return SendError(c, written.error());
  c.OrderedJSON(200, RowJSON(*written));
}

// Answers the stored status at once when it is kAuthed, without asking Slack. Any other status
// makes it test the stored token again and save the outcome, so a connection left half finished
// can still become authorized.
void slackStatusOrganization(http::RequestContext& c, const OrgApiDeps& d) {
  const Scope* s = Checked(c);
  const Context& ctx = s->ctx;
  const types::OrganizationID& org = s->org;
  auto pool = d.pool;
  auto row = model::GetOrganization(ctx, pool, org);
  if (!row) return SendError(c, row.error());
  if (row->SlackAuthorizedStatus == clients::slack::kAuthed)
    return c.OrderedJSON(200, json::Ordered{{"status", row->SlackAuthorizedStatus}});
  const auto& manager = d.config;
  const config::SlackConfig slack_settings = manager.Read()->Slack;
  auto slack = clients::slack::NewClient(slack_settings, ChatHTTP());
  if (!slack) {
    LOG_ERROR("{}", slack.error().Text());
    return error_utils::ReplyText(c, 500, kSlackUnreachable);
  }
  std::string key;
  {
    auto cfg = manager.Read();
    key = cfg->Admin.EncryptionKey;
  }
  // Needs the same Admin.EncryptionKey that sealed the token in slackEnableOrganization; a failed
  // decryption is answered with 500 and leaves the row unchanged.
  auto token = row->SlackOAuthToken.Use(key);
  if (!token) {
    LOG_ERROR("{}", token.error().Text());
    return error_utils::ReplyText(c, 500, "Failure to decrypt Slack token");
  }
  auto [status, test, tested] = slack->AuthTest(*token);
  // A test that could not be carried out is not a status: the stored one stays. A completed test
  // is stored whatever status it gave.
  if (!tested) {
    LOG_ERROR("Slack token test failed: {}", Redacted(tested.error()));
    return error_utils::ReplyText(c, 500, kSlackUnreachable);
  }
  auto written = model::UpdateOrganizationWith(ctx, pool, org, [&](model::Organization& r) -> Status {
    r.SlackAuthorizedStatus = status;
    return {};
  });
  if (!written) return SendError(c, written.error());
  c.OrderedJSON(200, json::Ordered{{"status", written->SlackAuthorizedStatus}});
}

}  // namespace nta::orgapi
