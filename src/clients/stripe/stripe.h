// The billing-service client: customers, subscriptions, invoices, payment methods and
// the price catalogue of the Stripe REST API.
//
// Results are Stripe's own JSON objects as received; the organization API picks the
// members it shows. Refusals that carry an HTTP status become HTTPError values with that
// status (httpifyStripeError); transport failures and time-outs stay plain errors. Every
// call runs under the caller's context and is never retried.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::clients::stripe {

using types::ID;

inline constexpr std::string_view kDefaultAPIURL = "https://api.stripe.com";
// Metadata keys written on customers and subscriptions.
inline constexpr std::string_view kMetaEnvironment = "nta/environment";
inline constexpr std::string_view kMetaAccountID = "nta/account.id";
// Largest reply body accepted per request (one page of a listing).
inline constexpr size_t kMaxReplyBytes = 4u << 20;
// Items asked for per page of a listing (Stripe's maximum).
inline constexpr int kPageSize = 100;
// A listing that needs more pages than this is refused rather than held in memory.
inline constexpr int kMaxPages = 1000;
// Peer text quoted in an error is cut at this length.
inline constexpr size_t kMaxQuotedBytes = 1024;

struct CreateSubscriptionRequest {
  std::string PriceID;
  std::string CustomerID;
  std::optional<std::string> PaymentMethodID;
};

// A product with its prices in the order Stripe listed them; each price's "product" is
// null (the product is held once, here).
struct FullProduct {
  json::Value Product;
  std::vector<json::Value> Prices;
};

// Form or query parameters in the order they are sent; keys may hold brackets
// ("metadata[nta/environment]"). Keys and values are percent-encoded on the wire.
using Params = std::vector<std::pair<std::string, std::string>>;
std::string EncodeForm(const Params& params);

// The Stripe API client under the manager: bearer key, base address and the shared HTTP
// client. Safe for concurrent use; holds nothing mutable.
class APIClient {
 public:
  APIClient(std::string secret_key, std::string base_url, std::shared_ptr<const http::Client> http);

  bool HasKey() const { return !key_.empty(); }

  // One call: `path` is below the base ("/v1/customers"); form parameters go in the
  // body for POST and in the query otherwise. A refusal is Stripe's API error record: an
  // Error whose Code() is the status Stripe answered.
  Result<json::Value> Call(const Context& ctx, std::string_view method, const std::string& path,
                           const Params& params, const http::Headers& headers = {}) const;

  // Walks a listing page by page (limit, then starting_after the last id while
  // has_more) and hands out every item whose "object" is `object`; any other item ends
  // the walk with ErrStripeData. A peer whose has_more never ends (an empty page, a
  // repeated last id, more than kMaxPages) ends it with "listing does not advance".
  Result<std::vector<json::Value>> List(const Context& ctx, const std::string& path, Params params,
                                        std::string_view object) const;

 private:
  std::string key_;
  std::string base_;
  std::shared_ptr<const http::Client> http_;
};

class Manager {
 public:
  Manager(std::string env, APIClient client) : env_(std::move(env)), c_(std::move(client)) {}

  // Guarded: ErrComponentDisabled without a secret key, nothing sent.
  Result<json::Value> CreateCustomer(const Context& ctx, const ID& org, const std::string& name,
                                     const std::string& email) const;
  // Guarded.
  Status DeleteCustomer(const Context& ctx, const std::string& customer) const;
  // The customer's invoices created within [from, to], both bounds included.
  Result<std::vector<json::Value>> ListInvoices(const Context& ctx, const std::string& customer,
                                                const time::Time& from, const time::Time& to) const;
  Result<json::Value> GetUpcomingInvoice(const Context& ctx, const std::string& customer) const;
  Result<std::vector<json::Value>> ListPaymentMethods(const Context& ctx, const std::string& customer) const;
  // Every price with its product expanded, grouped by product id; products without a
  // price do not appear.
  Result<std::map<std::string, FullProduct>> GetFullProducts(const Context& ctx) const;
  // Guarded. With a payment method: attach, make it the customer's default, subscribe.
  Result<json::Value> CreateSubscription(const Context& ctx, const CreateSubscriptionRequest& req) const;

  const std::string& Environment() const { return env_; }

 private:
  std::string env_;
  APIClient c_;
};

// From the stripe settings (secret_key, environment, url) the caller copied under the
// configuration's read lock. Cannot fail: an empty key gives a manager whose guarded
// operations refuse to work.
Manager NewManager(const config::StripeConfig& settings, std::shared_ptr<const http::Client> http);

// `message` holds one "%w", replaced by the cause's text. A Stripe API error record
// gives an HTTPError with Stripe's status, the status table's detail and the formatted
// message as its cause; any other error gives the formatted message alone.
Error httpifyStripeError(std::string_view message, const Error& err);

}  // namespace nta::clients::stripe
