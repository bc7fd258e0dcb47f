#include "clients/stripe/stripe.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "error_utils/error_utils.h"

namespace nta::clients::stripe {
namespace {

const Error ErrListingStalled = Error::Sentinel("listing does not advance");

std::string Cut(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::string out(text.substr(0, kMaxQuotedBytes));
  out += "... (truncated)";
  return out;
}

// Stripe's API error record: the "error" object Stripe answered, with the status, in
// one line of JSON (each peer text cut short). The status is the Error's code.
Error APIError(int status, std::string_view body) {
  json::Value record = json::Value::object();
  if (auto parsed = json::Parse(body); parsed && parsed->is_object() && parsed->contains("error") &&
                                       (*parsed)["error"].is_object()) {
    // The members of Stripe's error record; anything else the peer adds is dropped.
    static constexpr std::string_view kMembers[] = {"charge", "code",    "decline_code", "doc_url",
                                                    "message", "param", "request_log_url", "type"};
    const auto& e = (*parsed)["error"];
    for (std::string_view k : kMembers) {
      auto v = e.find(std::string(k));
      if (v != e.end() && v->is_string()) record[std::string(k)] = Cut(v->get<std::string>());
    }
  } else {
    record["message"] = Cut(body);
  }
  record["status"] = status;
  return Error::WithCode(status, json::Encode(record));
}

std::string FormatW(std::string_view message, std::string_view cause) {
  std::string out(message);
  if (auto at = out.find("%w"); at != std::string::npos) out.replace(at, 2, cause);
  else out += std::string(": ") + std::string(cause);
  return out;
}

// A listing's failure as the operation reports it: a foreign item is ErrStripeData
// itself, anything else is mapped around `message`.
Error ListFailure(std::string_view message, const Error& err) {
  if (Is(err, error_utils::ErrStripeData)) return error_utils::ErrStripeData;
  return httpifyStripeError(message, err);
}

std::string Meta(std::string_view key) { return fmt::format("metadata[{}]", key); }

}  // namespace

std::string EncodeForm(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += http::EscapeQuery(k, true);
    out += '=';
    out += http::EscapeQuery(v, true);
  }
  return out;
}

APIClient::APIClient(std::string secret_key, std::string base_url, std::shared_ptr<const http::Client> http)
    : key_(std::move(secret_key)), base_(std::move(base_url)), http_(std::move(http)) {
  if (base_.empty()) base_ = kDefaultAPIURL;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<json::Value> APIClient::Call(const Context& ctx, std::string_view method, const std::string& path,
                                    const Params& params, const http::Headers& headers) const {
  http::Request req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.bearer = key_;
  req.headers = headers;
  req.max_response_bytes = kMaxReplyBytes;
  if (method == "POST") {
    req.body = EncodeForm(params);
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else if (!params.empty()) {
    req.url += '?';
    req.url += EncodeForm(params);
  }
  auto resp = http_->Do(ctx, req);
  NTA_TRY(resp);
  if (resp->status < 200 || resp->status > 299) return Fail(APIError(resp->status, resp->body));
  auto parsed = json::Parse(resp->body);
  NTA_TRY_WRAP(parsed, "stripe: cannot decode the reply of {} {}", method, path);
  if (!parsed->is_object())
    return Fail(fmt::format("stripe: the reply of {} {} is not a JSON object", method, path));
  return std::move(*parsed);
}

Result<std::vector<json::Value>> APIClient::List(const Context& ctx, const std::string& path, Params params,
                                                 std::string_view object) const {
  params.emplace_back("limit", std::to_string(kPageSize));
  std::vector<json::Value> out;
  std::unordered_set<std::string> last_ids;
  std::string after;
  for (int page = 0; page < kMaxPages; ++page) {
    Params p = params;
    if (!after.empty()) p.emplace_back("starting_after", after);
    auto reply = Call(ctx, "GET", path, p);
    NTA_TRY(reply);
    auto& body = *reply;
    auto data = body.find("data");
    auto has_more = body.find("has_more");
    if (body.value("object", json::Value()) != "list" || data == body.end() || !data->is_array() ||
        (has_more != body.end() && !has_more->is_boolean()))
      return Fail(fmt::format("stripe: the reply of GET {} is not a list", path));
    for (auto& item : *data) {
      if (!item.is_object() || item.value("object", json::Value()) != object) return Fail(error_utils::ErrStripeData);
      out.push_back(std::move(item));
    }
    if (has_more == body.end() || !has_more->get<bool>()) return out;
    if (data->empty()) return Fail(ErrListingStalled);
    auto id = out.back().find("id");
    if (id == out.back().end() || !id->is_string()) return Fail(error_utils::ErrStripeData);
    after = id->get<std::string>();
    // A cursor seen before would walk the same pages again, for ever.
    if (!last_ids.insert(after).second) return Fail(ErrListingStalled);
  }
  return Fail(Wrap(ErrListingStalled, "more than {} pages", kMaxPages));
}

Error httpifyStripeError(std::string_view message, const Error& err) {
  Error formatted(FormatW(message, err.Text()), err);
  if (err.Code() != 0) return error_utils::InvalidStatusCode(err.Code(), formatted);
  return formatted;
}

Result<json::Value> Manager::CreateCustomer(const Context& ctx, const ID& org, const std::string& name,
                                            const std::string& email) const {
  if (!c_.HasKey()) return Fail(error_utils::ErrComponentDisabled);
  Params p{{"name", name}};
  if (!email.empty()) p.emplace_back("email", email);
  p.emplace_back(Meta(kMetaEnvironment), env_);
  p.emplace_back(Meta(kMetaAccountID), org.String());
  // The organization id as idempotency key: a repeated sync of one organization makes
  // one customer.
  http::Headers h;
  if (!org.empty()) h.emplace_back("Idempotency-Key", org.String());
  auto c = c_.Call(ctx, "POST", "/v1/customers", p, h);
  if (!c) return Fail(httpifyStripeError("Failed to create new stripe customer: %w", c.error()));
  return c;
}

Status Manager::DeleteCustomer(const Context& ctx, const std::string& customer) const {
  if (!c_.HasKey()) return Fail(error_utils::ErrComponentDisabled);
  auto r = c_.Call(ctx, "DELETE", "/v1/customers/" + http::EscapePathSegment(customer), {});
  if (!r) return Fail(httpifyStripeError("Failed to delete customer: %w", r.error()));
  return {};
}

Result<std::vector<json::Value>> Manager::ListInvoices(const Context& ctx, const std::string& customer,
                                                       const time::Time& from, const time::Time& to) const {
  // Stripe compares whole seconds: created >= from holds from the next whole second on
  // when `from` has a fraction; created <= to up to its whole second.
  int64_t gte = from.Unix();
  if (from.Nanosecond() > 0) ++gte;
  Params p{{"customer", customer},
           {"created[gte]", std::to_string(gte)},
           {"created[lte]", std::to_string(to.Unix())}};
  auto items = c_.List(ctx, "/v1/invoices", std::move(p), "invoice");
  if (!items) return Fail(ListFailure("Failed to list all invoices: %w", items.error()));
  return items;
}

Result<json::Value> Manager::GetUpcomingInvoice(const Context& ctx, const std::string& customer) const {
  auto r = c_.Call(ctx, "GET", "/v1/invoices/upcoming", {{"customer", customer}});
  if (!r) return Fail(httpifyStripeError("Failed to get upcoming invoice for organization: %w", r.error()));
  return r;
}

Result<std::vector<json::Value>> Manager::ListPaymentMethods(const Context& ctx, const std::string& customer) const {
  auto items = c_.List(ctx, "/v1/payment_methods", {{"customer", customer}, {"type", "card"}}, "payment_method");
  if (!items) return Fail(ListFailure("Failed to list all payment methods: %w", items.error()));
  return items;
}

Result<std::map<std::string, FullProduct>> Manager::GetFullProducts(const Context& ctx) const {
  auto items = c_.List(ctx, "/v1/prices", {{"expand[]", "data.product"}, {"expand[]", "data.tiers"}}, "price");
  if (!items) return Fail(ListFailure("Failed to list all products: %w", items.error()));
  std::map<std::string, FullProduct> out;
  for (auto& price : *items) {
    auto product = price.find("product");
    // We asked for the product to be expanded; an id or null in its place is data we
    // cannot group by.
    if (product == price.end() || !product->is_object() || product->value("object", json::Value()) != "product")
      return Fail(error_utils::ErrStripeData);
    auto id = product->find("id");
    if (id == product->end() || !id->is_string()) return Fail(error_utils::ErrStripeData);
    auto& entry = out[id->get<std::string>()];
    entry.Product = std::move(*product);
    *product = nullptr;
    entry.Prices.push_back(std::move(price));
  }
  return out;
}

Result<json::Value> Manager::CreateSubscription(const Context& ctx, const CreateSubscriptionRequest& req) const {
  if (!c_.HasKey()) return Fail(error_utils::ErrComponentDisabled);
  if (req.PaymentMethodID) {
    auto a = c_.Call(ctx, "POST", "/v1/payment_methods/" + http::EscapePathSegment(*req.PaymentMethodID) + "/attach",
                     {{"customer", req.CustomerID}});
    if (!a) return Fail(httpifyStripeError("Could not attach payment method to customer: %w", a.error()));
    auto u = c_.Call(ctx, "POST", "/v1/customers/" + http::EscapePathSegment(req.CustomerID),
                     {{Meta(kMetaEnvironment), env_}, {"invoice_settings[default_payment_method]", *req.PaymentMethodID}});
    if (!u) return Fail(httpifyStripeError("Could not set customer default payment method: %w", u.error()));
  }
  auto s = c_.Call(ctx, "POST", "/v1/subscriptions",
                   {{"customer", req.CustomerID}, {"items[0][price]", req.PriceID}, {Meta(kMetaEnvironment), env_}});
  if (!s) return Fail(httpifyStripeError("Failed to create new subscription: %w", s.error()));
  return s;
}

Manager NewManager(const config::StripeConfig& settings, std::shared_ptr<const http::Client> http) {
  return Manager(settings.Environment, APIClient(settings.SecretKey, settings.ApiURL, std::move(http)));
}

}  // namespace nta::clients::stripe
