// The billing client against the billing-service stand-in (tests/standins/stripe.py).
#include "clients/stripe/stripe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "error_utils/error_utils.h"
#include "testing/standin.h"

namespace nta::clients::stripe {
namespace {

constexpr const char* kKey = "sk_test_wt";

class StripeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = standin_.Start("stripe.py", {"--key", kKey});
    ASSERT_TRUE(started) << started.error().Text();
  }

  std::string Base() const { return standin_.URL(); }

  Manager Make(std::string key = kKey) const {
    config::StripeConfig s;
    s.SecretKey = std::move(key);
    s.Environment = "production";
    s.ApiURL = Base() + "/";
    return NewManager(s, http_);
  }

  json::Value Control(const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    http::Request req;
    req.method = method;
    req.url = Base() + path;
    if (!body.is_null()) req.body = json::Encode(body);
    auto resp = http_->Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
    EXPECT_TRUE(resp.has_value());
    if (!resp || resp->body.empty()) return nullptr;
    return json::Value::parse(resp->body);
  }
  void Seed(const json::Value& v) { Control("POST", "/_seed", v); }
  void Script(const json::Value& v) { Control("POST", "/_script", v); }
  json::Value Requests() { return Control("GET", "/_requests"); }

  // The decoded form (or query) values of a logged request under one key.
  static std::vector<std::string> Values(const json::Value& request, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& kv : request["form"])
      if (kv[0] == key) out.push_back(kv[1]);
    return out;
  }

  std::shared_ptr<const http::Client> http_ = std::make_shared<http::Client>();
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
  nta::standins::StandIn standin_;
};

using error_utils::ErrComponentDisabled;
using error_utils::ErrStripeData;
using error_utils::IsHttpError;

TEST_F(StripeTest, EmptyKeyRefusesWritesLocallyAndSendsReads) {
  auto m = Make("");
  auto c = m.CreateCustomer(ctx_, ID("org_1"), "Acme", "");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "Component disabled");
  EXPECT_TRUE(Is(c.error(), ErrComponentDisabled));
  auto d = m.DeleteCustomer(ctx_, "cus_1");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrComponentDisabled));
  auto s = m.CreateSubscription(ctx_, {.PriceID = "price_1", .CustomerID = "cus_1", .PaymentMethodID = "pm_1"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrComponentDisabled));
  EXPECT_EQ(Requests().size(), 0u);

  auto inv = m.ListInvoices(ctx_, "cus_1", time::Time::FromUnix(0), time::Time::FromUnix(100));
  ASSERT_FALSE(inv);
  auto h = IsHttpError(inv.error());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Code(), 401);
  EXPECT_EQ(h->Detail(), "Not authorized");
  EXPECT_NE(inv.error().Text().find("Failed to list all invoices: "), std::string::npos);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["authorization"].is_null());
}

TEST_F(StripeTest, CreateCustomerSendsMetadataAndReplaysByOrganization) {
  auto m = Make();
  auto first = m.CreateCustomer(ctx_, ID("org_1"), "Acme", "");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)["object"], "customer");
  EXPECT_EQ((*first)["metadata"]["nta/account.id"], "org_1");
  auto second = m.CreateCustomer(ctx_, ID("org_1"), "Acme", "");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ((*second)["id"], (*first)["id"]);

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/customers");
  EXPECT_EQ(r["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(r["idempotency_key"], "org_1");
  EXPECT_EQ(Values(r, "name"), std::vector<std::string>{"Acme"});
  EXPECT_EQ(Values(r, "metadata[nta/environment]"), std::vector<std::string>{"production"});
  EXPECT_EQ(Values(r, "metadata[nta/account.id]"), std::vector<std::string>{"org_1"});
  EXPECT_TRUE(Values(r, "email").empty());

  // Another name under the same key is another request: Stripe refuses it.
  auto clash = m.CreateCustomer(ctx_, ID("org_1"), "Other & Co", "a+b@example.com");
  ASSERT_FALSE(clash);
  auto h = IsHttpError(clash.error());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Code(), 400);
  EXPECT_NE(clash.error().Text().find("idempotency_error"), std::string::npos);
  auto clash_req = Requests()[2];
  EXPECT_EQ(Values(clash_req, "name"), std::vector<std::string>{"Other & Co"});
  EXPECT_EQ(Values(clash_req, "email"), std::vector<std::string>{"a+b@example.com"});
}

TEST_F(StripeTest, FullProductsGroupPricesAcrossPages) {
  Seed({{"products",
         {{{"id", "prod_a"}, {"name", "Basic"}}, {{"id", "prod_b"}, {"name", "Pro"}}, {{"id", "prod_c"}}}},
        {"prices",
         {{{"id", "price_1"}, {"product", "prod_a"}},
          {{"id", "price_2"}, {"product", "prod_b"}, {"tiers", {{{"up_to", 10}, {"unit_amount", 5}}}}},
          {{"id", "price_3"}, {"product", "prod_a"}, {"active", false}},
          {{"id", "price_4"}, {"product", "prod_c"}},
          {{"id", "price_5"}, {"product", "prod_b"}}}}});
  Control("POST", "/_config", {{"page_cap", 2}});
  auto full = Make().GetFullProducts(ctx_);
  ASSERT_TRUE(full) << full.error().Text();
  ASSERT_EQ(full->size(), 3u);
  auto ids = [](const FullProduct& p) {
    std::vector<std::string> out;
    for (const auto& price : p.Prices) out.push_back(price["id"]);
    return out;
  };
  EXPECT_EQ(ids(full->at("prod_a")), (std::vector<std::string>{"price_1", "price_3"}));
  EXPECT_EQ(ids(full->at("prod_b")), (std::vector<std::string>{"price_2", "price_5"}));
  EXPECT_EQ(ids(full->at("prod_c")), (std::vector<std::string>{"price_4"}));
  EXPECT_EQ(full->at("prod_b").Product["name"], "Pro");
  for (const auto& [id, p] : *full) {
    EXPECT_EQ(p.Product["id"], id);
    for (const auto& price : p.Prices) {
      ASSERT_TRUE(price.contains("product"));
      EXPECT_TRUE(price["product"].is_null());
    }
  }
  EXPECT_EQ(full->at("prod_b").Prices[0]["tiers"][0]["up_to"], 10);

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> afters;
  for (const auto& r : reqs) {
    EXPECT_EQ(r["path"], "/v1/prices");
    EXPECT_EQ(Values(r, "expand[]"), (std::vector<std::string>{"data.product", "data.tiers"}));
    EXPECT_EQ(Values(r, "limit"), std::vector<std::string>{"100"});
    auto a = Values(r, "starting_after");
    afters.push_back(a.empty() ? "" : a[0]);
  }
  EXPECT_EQ(afters, (std::vector<std::string>{"", "price_2", "price_4"}));
  // Bracket keys go out percent-encoded.
  EXPECT_NE(reqs[0]["query"].get<std::string>().find("expand%5B%5D=data.product"), std::string::npos);
}

TEST_F(StripeTest, SubscriptionWithPaymentMethodAttachesUpdatesThenCreates) {
  Seed({{"customers", {{{"id", "cus_1"}}}},
        {"payment_methods", {{{"id", "pm_1"}}}},
        {"products", {{{"id", "prod_a"}}}},
        {"prices", {{{"id", "price_1"}, {"product", "prod_a"}}}}});
  auto m = Make();
  auto sub = m.CreateSubscription(ctx_, {.PriceID = "price_1", .CustomerID = "cus_1", .PaymentMethodID = "pm_1"});
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ((*sub)["object"], "subscription");
  EXPECT_EQ((*sub)["metadata"]["nta/environment"], "production");
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/v1/payment_methods/pm_1/attach");
  EXPECT_EQ(Values(reqs[0], "customer"), std::vector<std::string>{"cus_1"});
  EXPECT_EQ(reqs[1]["path"], "/v1/customers/cus_1");
  EXPECT_EQ(Values(reqs[1], "metadata[nta/environment]"), std::vector<std::string>{"production"});
  EXPECT_EQ(Values(reqs[1], "invoice_settings[default_payment_method]"), std::vector<std::string>{"pm_1"});
  EXPECT_EQ(reqs[2]["path"], "/v1/subscriptions");
  EXPECT_EQ(Values(reqs[2], "customer"), std::vector<std::string>{"cus_1"});
  EXPECT_EQ(Values(reqs[2], "items[0][price]"), std::vector<std::string>{"price_1"});
  EXPECT_EQ(Values(reqs[2], "metadata[nta/environment]"), std::vector<std::string>{"production"});
  for (const auto& r : reqs) EXPECT_TRUE(r["idempotency_key"].is_null());

  Control("POST", "/_reset");
  Seed({{"customers", {{{"id", "cus_1"}}}},
        {"products", {{{"id", "prod_a"}}}},
        {"prices", {{{"id", "price_1"}, {"product", "prod_a"}}}}});
  ASSERT_TRUE(m.CreateSubscription(ctx_, {.PriceID = "price_1", .CustomerID = "cus_1"}));
  reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/subscriptions");

  // A failed attach stops before the update and the subscription.
  Control("POST", "/_reset");
  auto failed = m.CreateSubscription(ctx_, {.PriceID = "price_1", .CustomerID = "cus_1", .PaymentMethodID = "pm_x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(IsHttpError(failed.error())->Code(), 404);
  EXPECT_NE(failed.error().Text().find("Could not attach payment method to customer: "), std::string::npos);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(StripeTest, PathIdsAreOneEncodedSegment) {
  auto d = Make().DeleteCustomer(ctx_, "cus_x/../../v1/prices?x=1");
  ASSERT_FALSE(d);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "DELETE");
  EXPECT_EQ(reqs[0]["query"], "");
  EXPECT_EQ(IsHttpError(d.error())->Code(), 404);
  EXPECT_NE(d.error().Text().find("No such customer: 'cus_x/../../v1/prices?x=1'"), std::string::npos);
}

TEST_F(StripeTest, RefusalsKeepStripesStatus) {
  Seed({{"customers", {{{"id", "cus_1"}}}}, {"products", {{{"id", "prod_a"}}}},
        {"prices", {{{"id", "price_1"}, {"product", "prod_a"}}}}});
  struct Case {
    std::string name;
    json::Value script;  // null: no script
    std::function<Status(const Manager&)> call;
    int code;  // 0: no HTTPError expected
    std::string detail;
    std::string text;  // expected in the error text
  };
  auto sub = [&](const Manager& m) -> Status {
    auto r = m.CreateSubscription(ctx_, {.PriceID = "price_1", .CustomerID = "cus_1"});
    NTA_TRY(r);
    return {};
  };
  auto prices = [&](const Manager& m) -> Status {
    auto r = m.GetFullProducts(ctx_);
    NTA_TRY(r);
    return {};
  };
  auto upcoming = [&](const std::string& cus) {
    return [&, cus](const Manager& m) -> Status {
      auto r = m.GetUpcomingInvoice(ctx_, cus);
      NTA_TRY(r);
      return {};
    };
  };
  json::Value card_error = {{"error", {{"type", "card_error"}, {"message", "Your card was declined."}}}};
  std::vector<Case> cases = {
      {"402", {{"path", "/v1/subscriptions"}, {"status", 402}, {"body", card_error}}, sub, 402,
       "Invalid status code from internal service", "Failed to create new subscription: "},
      {"429", {{"path", "/v1/prices"}, {"status", 429}, {"body", {{"error", {{"type", "rate_limit_error"}}}}}},
       prices, 429, "Invalid status code from internal service", "Failed to list all products: "},
      {"500 text", {{"path", "/v1/prices"}, {"status", 500}, {"raw", "upstream exploded"}}, prices, 500,
       "Invalid status code from internal service", "upstream exploded"},
      {"unknown customer", nullptr, upcoming("cus_x"), 404, "Resource not found",
       "Failed to get upcoming invoice for organization: {\"code\":\"resource_missing\","
       "\"message\":\"No such customer: 'cus_x'\""},
      {"no upcoming invoice", nullptr, upcoming("cus_1"), 404, "Resource not found", "invoice_upcoming_none"},
      {"200 not JSON", {{"path", "/v1/subscriptions"}, {"status", 200}, {"raw", "<html>"}}, sub, 0, "",
       "Failed to create new subscription: stripe: cannot decode the reply of POST /v1/subscriptions"},
      {"foreign object", {{"path", "/v1/prices"}, {"kind", "foreign_object"}}, prices, 0, "",
       std::string(ErrStripeData.Text())},
      {"has_more forever", {{"path", "/v1/prices"}, {"kind", "has_more_forever"}}, prices, 0, "",
       "Failed to list all products: listing does not advance"},
      {"has_more on an empty page", {{"path", "/v1/prices"}, {"kind", "has_more_empty"}}, prices, 0, "",
       "Failed to list all products: listing does not advance"},
  };
  auto m = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Control("POST", "/_reset");
    Seed({{"customers", {{{"id", "cus_1"}}}}, {"products", {{{"id", "prod_a"}}}},
          {"prices", {{{"id", "price_1"}, {"product", "prod_a"}}}}});
    if (!c.script.is_null()) Script(c.script);
    auto st = c.call(m);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << st.error().Text();
    auto h = IsHttpError(st.error());
    if (c.code == 0) {
      EXPECT_FALSE(h) << st.error().Text();
    } else {
      ASSERT_TRUE(h);
      EXPECT_EQ(h->Code(), c.code);
      EXPECT_EQ(h->Detail(), c.detail);
      ASSERT_TRUE(h->Unwrap());
      EXPECT_NE(h->Unwrap()->Text().find(c.text), std::string::npos) << h->Unwrap()->Text();
    }
    EXPECT_LE(Requests().size(), 3u) << "a failing listing must stop";
  }
  // The foreign item is the shared value itself.
  Control("POST", "/_reset");
  Seed({{"products", {{{"id", "prod_a"}}}}, {"prices", {{{"id", "price_1"}, {"product", "prod_a"}}}}});
  Script({{"path", "/v1/prices"}, {"kind", "foreign_object"}});
  auto r = m.GetFullProducts(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), ErrStripeData.Text());
  EXPECT_TRUE(Is(r.error(), ErrStripeData));
}

TEST_F(StripeTest, InvoicesOfThePeriodInStripesOrder) {
  Seed({{"customers", {{{"id", "cus_1"}}, {{"id", "cus_2"}}}},
        {"invoices",
         {{{"id", "in_a"}, {"customer", "cus_1"}, {"created", 100}},
          {{"id", "in_b"}, {"customer", "cus_1"}, {"created", 151}},
          {{"id", "in_c"}, {"customer", "cus_1"}, {"created", 300}, {"amount_due", 1200}},
          {{"id", "in_d"}, {"customer", "cus_1"}, {"created", 301}},
          {{"id", "in_e"}, {"customer", "cus_2"}, {"created", 200}}}}});
  Control("POST", "/_config", {{"page_cap", 1}});
  auto inv = Make().ListInvoices(ctx_, "cus_1", time::Time::FromUnix(150, 500000000), time::Time::FromUnix(300, 900));
  ASSERT_TRUE(inv) << inv.error().Text();
  std::vector<std::string> ids;
  for (const auto& i : *inv) ids.push_back(i["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"in_c", "in_b"}));
  EXPECT_EQ((*inv)[0]["amount_due"], 1200);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Values(reqs[0], "customer"), std::vector<std::string>{"cus_1"});
  EXPECT_EQ(Values(reqs[0], "created[gte]"), std::vector<std::string>{"151"});
  EXPECT_EQ(Values(reqs[0], "created[lte]"), std::vector<std::string>{"300"});
}

TEST_F(StripeTest, CardPaymentMethodsOfTheCustomer) {
  Seed({{"customers", {{{"id", "cus_1"}}, {{"id", "cus_2"}}}},
        {"payment_methods",
         {{{"id", "pm_1"}, {"customer", "cus_1"}},
          {{"id", "pm_2"}, {"customer", "cus_1"}, {"type", "sepa_debit"}},
          {{"id", "pm_3"}, {"customer", "cus_2"}},
          {{"id", "pm_4"}, {"customer", "cus_1"}}}}});
  Control("POST", "/_config", {{"page_cap", 1}});
  auto pms = Make().ListPaymentMethods(ctx_, "cus_1");
  ASSERT_TRUE(pms) << pms.error().Text();
  ASSERT_EQ(pms->size(), 2u);
  EXPECT_EQ((*pms)[0]["id"], "pm_1");
  EXPECT_EQ((*pms)[1]["card"]["last4"], "4242");
  auto reqs = Requests();
  EXPECT_EQ(Values(reqs[0], "type"), std::vector<std::string>{"card"});
}

TEST_F(StripeTest, ReplyBodiesAreCapped) {
  Script({{"path", "/v1/invoices/upcoming"}, {"status", 200}, {"raw", std::string(kMaxReplyBytes + 1, 'x')}});
  auto r = Make().GetUpcomingInvoice(ctx_, "cus_1");
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsHttpError(r.error()));
  EXPECT_NE(r.error().Text().find("too large"), std::string::npos) << r.error().Text();
}

TEST_F(StripeTest, SettingsOfTheConfigurationRecord) {
  auto cfg = config::BlankConfig();
  cfg.Stripe.SecretKey = kKey;
  cfg.Stripe.ApiURL = Base();
  auto m = NewManager(cfg.Stripe, http_);
  EXPECT_EQ(m.Environment(), "production");
  ASSERT_TRUE(m.CreateCustomer(ctx_, ID("org_2"), "B", "b@example.com"));
  EXPECT_EQ(Values(Requests()[0], "email"), std::vector<std::string>{"b@example.com"});
}

TEST(StripeErrors, OnlyStatusCarryingErrorsBecomeHTTPErrors) {
  auto plain = httpifyStripeError("Failed to delete customer: %w", Error("connection refused"));
  EXPECT_EQ(plain.Text(), "Failed to delete customer: connection refused");
  EXPECT_FALSE(IsHttpError(plain));
  Error stripe_err = Error::WithCode(409, R"({"message":"exists","status":409})");
  auto mapped = httpifyStripeError("Failed to create new stripe customer: %w", stripe_err);
  auto h = IsHttpError(mapped);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Code(), 409);
  EXPECT_EQ(h->Detail(), "Resource already exists or field reused");
  EXPECT_EQ(h->Unwrap()->Text(), R"(Failed to create new stripe customer: {"message":"exists","status":409})");
}

TEST(StripeForm, KeysAndValuesArePercentEncoded) {
  EXPECT_EQ(EncodeForm({{"metadata[nta/environment]", "prod & test"}, {"items[0][price]", "p=1"}}),
            "metadata%5Bnta%2Fenvironment%5D=prod+%26+test&items%5B0%5D%5Bprice%5D=p%3D1");
}

}  // namespace
}  // namespace nta::clients::stripe
