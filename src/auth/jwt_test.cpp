#include "auth/jwt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "auth/access_checker.h"
#include "auth/encoding.h"
#include "error_utils/error_utils.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "testing/standin.h"

namespace nta::auth {
namespace {

// A value's kinds, members and elements included: unsigned and signed numbers compare
// equal as values, so the kind of each is compared on its own.
std::string Kinds(const json::Value& v) {
  std::string out = v.type_name();
  // The type name alone does not tell the numeric kinds apart. is_number_integer is also true of
  // unsigned numbers, so the second test excludes them; a float matches neither and keeps the name
  // number. For {"a":[1]} the result is object(a:array(0:unsigned,),), array elements being keyed
  // by their index.
  if (v.is_number_unsigned()) out = "unsigned";
  if (v.is_number_integer() && !v.is_number_unsigned()) out = "integer";
  if (v.is_structured()) {
    out += '(';
    for (const auto& [k, e] : v.items()) out += k + ":" + Kinds(e) + ",";
    out += ')';
  }
  return out;
}

// The claims are the tree the general parser makes of the same text, or its error, for
// the flat objects read apart and for everything left to the general parser.
TEST(ParseClaims, GivesWhatTheGeneralParserGives) {
  // The texts go from plain flat claims to spacing, duplicate keys, escapes, nesting, numbers at
  // the edge of 64 bits and broken endings. 18446744073709551615 is the largest unsigned 64-bit
  // value, and the number beside it is one more. No outcome is written here, since the general
  // parser supplies it.
  const std::vector<std::string> texts = {
      R"({"iss":"http://127.0.0.1:8080/","aud":"R","sub":"user|bench","iat":1700000000,"exp":1700003600,)"
      R"("permissions":["query:region","admin:region"],"org_id":"org_a"})",
      R"( { "aud" : [ "a" , "b" ] , "n" : 0 , "t" : true , "f" : false , "z" : null , "e" : [ ] } )",
      "{}",
      R"({"a":1,"a":"second"})",
      R"({"max":18446744073709551615,"over":18446744073709551616})",
      R"({"neg":-5,"frac":1.5,"exp":1e3})",
      R"({"esc":"a\"b","u":"\u00e9"})",
      "{\"raw\":\"\xc3\xa9\",\"bad\":\"\xff\"}",
      R"({"nested":{"a":[1,[2]]}})",
      R"({"lead":012})",
      R"({"a":1} trailing)",
      R"({"a":1,})",
      R"(["not","an","object"])",
      R"({"a":tru})",
      "",
  };
  for (const auto& text : texts) {
    auto fast = ParseClaims(text);
    auto general = json::Parse(text, 32);
    // This has to stop the test on a mismatch: the lines below open both results on the strength
    // of the general parser's outcome alone.
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (!general) {
      EXPECT_EQ(fast.error().Text(), general.error().Text()) << text;
      continue;
    }
    EXPECT_EQ(*fast, *general) << text;
    EXPECT_EQ(Kinds(*fast), Kinds(*general)) << text;
  }
}

// Pinned trees for the edge cases, whichever reader takes the text: the kinds of the
// numbers (unsigned, integer, float) as well as their values, and the texts refused.
TEST(ParseClaims, PinnedEdgeCases) {
  // encoded is the tree written back as text, so it shows sorted keys and the writer's form of
  // numbers: 1e3 comes back as 1000. Unlike the test above, these expectations still catch a
  // change that both readers make together.
  struct Case {
    std::string text;
    std::string encoded;  // empty: refused
    std::string kinds;
  };
  const Case cases[] = {
      {R"({"aud":"R","exp":1700003600,"permissions":["a",1,true,null]})",
       R"({"aud":"R","exp":1700003600,"permissions":["a",1,true,null]})",
       "object(aud:string,exp:unsigned,permissions:array(0:string,1:unsigned,2:boolean,3:null,),)"},
      {R"({"max":18446744073709551615})", R"({"max":18446744073709551615})", "object(max:unsigned,)"},
      // One past the largest unsigned: read as the nearest double, not wrapped to 0.
      {R"({"over":18446744073709551616})", R"({"over":18446744073709551616})", "object(over:number,)"},
      {R"({"z":0,"neg":-0,"negf":-0.0})", R"({"neg":0,"negf":-0,"z":0})",
       "object(neg:integer,negf:number,z:unsigned,)"},
      {R"({"neg":-5,"frac":1.5,"e":1e3})", R"({"e":1000,"frac":1.5,"neg":-5})",
       "object(e:number,frac:number,neg:integer,)"},
      {R"({"lead":012})", "", ""},
      {R"({"lead":-012})", "", ""},
      {R"({"lead":00})", "", ""},
      {R"({"pair":"\ud83d\ude00"})", "{\"pair\":\"\xf0\x9f\x98\x80\"}", "object(pair:string,)"},
      {R"({"hi":"\ud800"})", "", ""},
      {R"({"lo":"\udc00"})", "", ""},
      {R"({"hi_then_text":"\ud800x"})", "", ""},
      {R"({"esc":"a\"b\u00e9"})", "{\"esc\":\"a\\\"b\xc3\xa9\"}", "object(esc:string,)"},
      {"{\"raw\":\"\xc3\xa9\",\"bad\":\"\xff\"}", "{\"bad\":\"\xef\xbf\xbd\",\"raw\":\"\xc3\xa9\"}",
       "object(bad:string,raw:string,)"},
      {R"({"a":1,"a":"second"})", R"({"a":"second"})", "object(a:string,)"},
      {R"({"nested":{"a":[1,[2]]}})", R"({"nested":{"a":[1,[2]]}})",
       "object(nested:object(a:array(0:unsigned,1:array(0:unsigned,),),),)"},
      {R"({"a":1} trailing)", "", ""},
      {R"({"a":1,})", "", ""},
      {R"({"a":tru})", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto claims = ParseClaims(c.text);
    if (c.encoded.empty()) {
      EXPECT_FALSE(claims.has_value()) << c.text << " read as " << (claims ? json::Encode(*claims) : "");
      continue;
    }
    ASSERT_TRUE(claims.has_value()) << c.text << ": " << claims.error().Text();
    EXPECT_EQ(json::Encode(*claims), c.encoded) << c.text;
    EXPECT_EQ(Kinds(*claims), c.kinds) << c.text;
  }
}

class IssuerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = issuer_.Start("oidc_issuer.py");
    ASSERT_TRUE(started) << started.error().Text();
    issuer_url_ = issuer_.URL() + "/";
    keys_ = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer_url_,
                                                   .discovery_url = issuer_url_ + ".well-known/openid-configuration"});
  }

  // Mints a token; `claims` replace the defaults (iss, iat, exp one hour ahead, sub).
  std::string Mint(json::Value claims, std::string alg = "RS256", bool flip = false,
                   json::Value omit = json::Value::array(), std::string kid = "") {
    json::Value req = {{"claims", std::move(claims)}, {"alg", alg}, {"flip", flip}, {"omit", std::move(omit)}};
    if (!kid.empty()) req["kid"] = kid;
    auto res = client_.Do(Context::Background(),
                          {.method = "POST", .url = issuer_.URL() + "/_mint", .body = json::Encode(req)});
    EXPECT_TRUE(res.has_value());
    return json::Parse(res->body).value()["token"].get<std::string>();
  }
  json::Value Counters() {
    auto res = client_.Do(Context::Background(), {.method = "GET", .url = issuer_.URL() + "/_counters"});
    return json::Parse(res->body).value();
  }

  int64_t Now() const { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

  nta::standins::StandIn issuer_;
  std::string issuer_url_;
  std::shared_ptr<KeySet> keys_;
  http::Client client_;
};

TEST_F(IssuerTest, VerificationTable) {
  const int64_t now = Now();
  struct Case {
    std::string name;
    std::string token;
    bool ok;
  };
  // Brace nesting decides the JSON type: {"S", "T"} becomes an array, {{"R", 1}} an object. This
  // test runs on the real clock, so its times keep away from the leeway of 120 seconds: an exp 60
  // seconds past has 60 seconds to spare before it is refused, and an iat 200 seconds ahead stays
  // refused for another 80.
  std::vector<Case> cases = {
      {"good", Mint({{"aud", "R"}}), true},
      {"aud array holding R", Mint({{"aud", {"other", "R"}}}), true},
      {"expired 60s ago (inside leeway)", Mint({{"aud", "R"}, {"exp", now - 60}}), true},
      {"issued 60s ahead (inside leeway)", Mint({{"aud", "R"}, {"iat", now + 60}}), true},
      {"wrong audience", Mint({{"aud", "S"}}), false},
      {"aud array without R", Mint({{"aud", {"S", "T"}}}), false},
      {"aud as object", Mint({{"aud", {{"R", 1}}}}), false},
      {"expired beyond leeway", Mint({{"aud", "R"}, {"exp", now - 200}}), false},
      {"issued in the future beyond leeway", Mint({{"aud", "R"}, {"iat", now + 200}}), false},
      {"no exp", Mint({{"aud", "R"}}, "RS256", false, {"exp"}), false},
      {"no iat", Mint({{"aud", "R"}}, "RS256", false, {"iat"}), false},
      {"exp as text", Mint({{"aud", "R"}, {"exp", std::to_string(now + 100)}}), false},
      {"other issuer", Mint({{"aud", "R"}, {"iss", "http://evil/"}}), false},
      {"not before beyond leeway", Mint({{"aud", "R"}, {"nbf", now + 500}}), false},
      {"HS256 keyed with the public key", Mint({{"aud", "R"}}, "HS256-pubkey"), false},
      {"alg none", Mint({{"aud", "R"}}, "none"), false},
      {"flipped signature byte", Mint({{"aud", "R"}}, "RS256", true), false},
      {"unknown kid", Mint({{"aud", "R"}}, "RS256", false, json::Value::array(), "nope"), false},
      {"garbage", "garbage", false},
      {"empty", "", false},
      {"four parts", Mint({{"aud", "R"}}) + ".x", false},
      // The key's prepared verification is reused: a failed check must leave it sound.
      {"good after the failures", Mint({{"aud", "R"}}), true},
  };
  Verifier verifier(keys_, "R");
  for (const auto& c : cases) {
    auto claims = verifier.Verify(Context::Background(), c.token);
    EXPECT_EQ(claims.has_value(), c.ok) << c.name << (claims ? "" : ": " + claims.error().Text());
    if (claims) { EXPECT_EQ((*claims)->at("sub"), "user|1") << c.name; }
  }
}

TEST_F(IssuerTest, OneKeySetPerIssuerAndBoundedRefreshes) {
  Verifier r(keys_, "R");
  ASSERT_TRUE(r.Verify(Context::Background(), Mint({{"aud", "R"}})).has_value());
  auto after_first = Counters();
  EXPECT_EQ(after_first["discovery"], 1);
  EXPECT_EQ(after_first["jwks"], 1);

  // Other audiences reuse the cached keys; random kids refresh at most once per interval.
  std::mt19937 rng(7);
  // Each round brings a new audience and an unknown kid, and neither may cause a fetch of its own.
  // x.y.z, tried in ten of the rounds, has three parts but no header that can be decoded. The
  // fixed seed gives the same audiences on every run.
  for (int i = 0; i < 200; ++i) {
    Verifier v(keys_, "aud-" + std::to_string(rng()));
    EXPECT_FALSE(v.Verify(Context::Background(), Mint({{"aud", "R"}}, "RS256", false, json::Value::array(),
                                                      "kid-" + std::to_string(i)))
                     .has_value());
    if (i % 20 == 0) { EXPECT_FALSE(v.Verify(Context::Background(), "x.y.z").has_value()); }
  }
  auto counters = Counters();
  // Two is the first load plus one refresh for an unknown kid. A refresh reads the discovery
  // document and the keys together, which keeps the two counters equal.
  EXPECT_LE(counters["jwks"].get<int>(), 2);
  EXPECT_EQ(counters["discovery"], counters["jwks"]);
}

TEST_F(IssuerTest, RotatedKeyIsPickedUpAfterTheInterval) {
  auto keys = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer_url_,
                                                     .discovery_url = issuer_url_ + ".well-known/openid-configuration",
                                                     .refresh_interval = std::chrono::seconds(0)});
  Verifier v(keys, "R");
  ASSERT_TRUE(v.Verify(Context::Background(), Mint({{"aud", "R"}})).has_value());
  ASSERT_TRUE(client_.Do(Context::Background(), {.method = "POST", .url = issuer_.URL() + "/_rotate"}).has_value());
  auto claims = v.Verify(Context::Background(), Mint({{"aud", "R"}}));
  EXPECT_TRUE(claims.has_value()) << claims.error().Text();
}

// The remembered verdicts of a key set: a repeated token is not checked again; what may
// not be answered from them is checked in full.
class VerifiedTokensTest : public IssuerTest {
 protected:
  void SetUp() override {
    IssuerTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function. Without this check a failed
    // start would go on to use keys_, which is still null then.
    if (HasFatalFailure()) return;
    // Whole seconds, as the claims hold them, so that the leeway's edges are exact.
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The lambda reads now_ at each call, so assigning now_ moves this key set's clock at once.
    // Key sets that tests build for themselves are not affected.
    keys_->SetClockForTesting([this] { return now_; });
  }
  // Verifies and says what came of it: "ok", or the error's text.
  std::string Check(const std::string& audience, const std::string& token) {
    // Each call makes a new Verifier, so a hit on a later call shows that verdicts are kept by the
    // key set. The claims outlive the temporary Verifier that returned them.
    auto claims = Verifier(keys_, audience).Verify(Context::Background(), token);
    return claims ? "ok" : claims.error().Text();
  }
  std::chrono::system_clock::time_point now_;
};

TEST_F(VerifiedTokensTest, RepeatedTokenIsAnsweredWithTheSameClaims) {
  const std::string token = Mint({{"aud", "R"}, {"org_id", "org_a"}});
  Verifier v(keys_, "R");
  auto first = v.Verify(Context::Background(), token);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(keys_->VerifiedHits(), 0u);
  for (int i = 0; i < 3; ++i) {
    auto again = Verifier(keys_, "R").Verify(Context::Background(), token);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    // The pointers are compared, not the contents: a hit hands out the very tree made for the
    // first call, so all holders share one object.
    EXPECT_EQ(again->get(), first->get());
  }
  EXPECT_EQ(keys_->VerifiedHits(), 3u);
  EXPECT_EQ((*first)->at("org_id"), "org_a");
  EXPECT_EQ(keys_->VerifiedEntries(), 1u);
}

TEST_F(VerifiedTokensTest, TimesAreCheckedAtEveryUse) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  // With a leeway of 120 seconds, an exp of now + 10 holds through now + 130, and an iat or nbf of
  // now + 100 is accepted from now - 20 on. All three tokens pass at the start and are remembered,
  // which the cases below depend on.
  const std::string expiring = Mint({{"aud", "R"}, {"exp", now + 10}});
  const std::string early = Mint({{"aud", "R"}, {"iat", now + 100}});
  const std::string not_before = Mint({{"aud", "R"}, {"nbf", now + 100}});
  ASSERT_EQ(Check("R", expiring), "ok");
  ASSERT_EQ(Check("R", early), "ok");
  ASSERT_EQ(Check("R", not_before), "ok");
  ASSERT_EQ(keys_->VerifiedEntries(), 3u);
  const auto start = now_;
  struct Case {
    std::chrono::seconds shift;
    const std::string& token;
    std::string want;
  };
  const Case cases[] = {
      {std::chrono::seconds(130), expiring, "ok"},  // exp + leeway is still ahead
      {std::chrono::seconds(131), expiring, "token is expired"},
      {std::chrono::seconds(3600), expiring, "token is expired"},
      {std::chrono::seconds(-20), early, "ok"},
      {std::chrono::seconds(-21), early, "token used before issued"},
      {std::chrono::seconds(-21), not_before, "token is not valid yet"},
      {std::chrono::seconds(0), expiring, "ok"},  // the clock back: nothing was dropped
  };
  for (const auto& c : cases) {
    now_ = start + c.shift;
    const uint64_t hits = keys_->VerifiedHits();
    EXPECT_EQ(Check("R", c.token), c.want) << c.shift.count();
    // A refusal counts as a hit too: the remembered entry answers for the signature, and the times
    // are then judged anew. The entry stays after a refusal, or the last case, back at shift 0,
    // could not be a hit.
    EXPECT_EQ(keys_->VerifiedHits(), hits + 1) << c.shift.count();
  }
}

TEST_F(VerifiedTokensTest, AnotherAudienceIsCheckedInFull) {
  const std::string only_r = Mint({{"aud", "R"}});
  const std::string both = Mint({{"aud", {"R", "S"}}});
  ASSERT_EQ(Check("R", only_r), "ok");
  ASSERT_EQ(Check("R", both), "ok");
  EXPECT_EQ(Check("S", only_r), "expected audience \"S\" not found in token");
  EXPECT_EQ(Check("", only_r), "expected audience \"\" not found in token");
  EXPECT_EQ(Check("S", both), "ok");
  // Verdicts are remembered per token and audience. The three entries are only_r for R, both for R
  // and both for S; the refusals add none. Although the second token was already known for R,
  // asking for S is no hit.
  EXPECT_EQ(keys_->VerifiedHits(), 0u);
  EXPECT_EQ(keys_->VerifiedEntries(), 3u);
  EXPECT_EQ(Check("S", only_r), "expected audience \"S\" not found in token");
}

TEST_F(VerifiedTokensTest, FailuresAreNotRemembered) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count();
  const std::string early = Mint({{"aud", "R"}, {"iat", now + 200}});
  const std::string flipped = Mint({{"aud", "R"}}, "RS256", true);
  const std::string other_issuer = Mint({{"aud", "R"}, {"iss", "http://evil/"}});
  // The second round would count hits if the first had left its refusals behind.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Check("R", early), "token used before issued");
    EXPECT_EQ(Check("R", flipped), "failed to verify signature");
    EXPECT_EQ(Check("R", other_issuer).rfind("id token issued by a different provider", 0), 0u);
  }
  EXPECT_EQ(keys_->VerifiedEntries(), 0u);
  EXPECT_EQ(keys_->VerifiedHits(), 0u);
  // The early token's refusal was not kept: once its time has come it passes.
  now_ += std::chrono::seconds(100);
  // The iat was 200 seconds ahead and is now 100 ahead, inside the 120 allowed.
  EXPECT_EQ(Check("R", early), "ok");
  EXPECT_EQ(keys_->VerifiedHits(), 0u);
}

TEST_F(VerifiedTokensTest, RefreshedKeySetForgetsEveryToken) {
  auto keys = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer_url_,
                                                     .discovery_url = issuer_url_ + ".well-known/openid-configuration",
                                                     .refresh_interval = std::chrono::seconds(0)});
  const std::string by_k1 = Mint({{"aud", "R"}});
  Verifier v(keys, "R");
  ASSERT_TRUE(v.Verify(Context::Background(), by_k1).has_value());
  ASSERT_TRUE(v.Verify(Context::Background(), by_k1).has_value());
  ASSERT_EQ(keys->VerifiedHits(), 1u);

  // k2 comes in and k1 leaves; a token of k2 makes the key set refresh.
  ASSERT_TRUE(client_.Do(Context::Background(), {.method = "POST", .url = issuer_.URL() + "/_rotate"}).has_value());
  // The rotation has to come first, so that a key is left to sign by_k2 once k1 is gone.
  auto retired = client_.Do(Context::Background(),
                            {.method = "POST", .url = issuer_.URL() + "/_retire", .body = R"({"kid":"k1"})"});
  ASSERT_TRUE(retired.has_value());
  ASSERT_EQ(retired->status, 200) << retired->body;
  const std::string by_k2 = Mint({{"aud", "R"}});
  auto fresh = v.Verify(Context::Background(), by_k2);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(keys->VerifiedEntries(), 1u) << "only the token of k2";

  // This token has not expired, so a kept verdict would still let it pass. With its entry dropped
  // it needs its key again, which the refreshed set no longer holds.
  auto stale = v.Verify(Context::Background(), by_k1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(Is(stale.error(), ErrUnknownSigningKey)) << stale.error().Text();
  EXPECT_EQ(keys->VerifiedHits(), 1u);
}

TEST_F(VerifiedTokensTest, BoundedOldestFirst) {
  auto keys = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer_url_,
                                                     .discovery_url = issuer_url_ + ".well-known/openid-configuration",
                                                     .verified_tokens = 2});
  std::vector<std::string> tokens;
  // The n claim keeps the tokens distinct. RS256 signatures are deterministic, so equal claims
  // minted within one second could give the same text three times, and the limit would not be
  // reached.
  for (int i = 0; i < 3; ++i) tokens.push_back(Mint({{"aud", "R"}, {"n", i}}));
  Verifier v(keys, "R");
  for (const auto& t : tokens) ASSERT_TRUE(v.Verify(Context::Background(), t).has_value());
  EXPECT_EQ(keys->VerifiedEntries(), 2u);
  // The later two are asked for before tokens[0], since verifying that one again stores it and
  // pushes out another entry.
  ASSERT_TRUE(v.Verify(Context::Background(), tokens[2]).has_value());
  ASSERT_TRUE(v.Verify(Context::Background(), tokens[1]).has_value());
  EXPECT_EQ(keys->VerifiedHits(), 2u);
  ASSERT_TRUE(v.Verify(Context::Background(), tokens[0]).has_value());  // dropped first: checked again
  EXPECT_EQ(keys->VerifiedHits(), 2u);
  EXPECT_EQ(keys->VerifiedEntries(), 2u);

  // A limit of 0 turns remembering off: the same token verifies twice and leaves neither an entry
  // nor a hit.
  auto none = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer_url_,
                                                     .discovery_url = issuer_url_ + ".well-known/openid-configuration",
                                                     .verified_tokens = 0});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Verifier(none, "R").Verify(Context::Background(), tokens[0]).has_value());
  EXPECT_EQ(none->VerifiedEntries(), 0u);
  EXPECT_EQ(none->VerifiedHits(), 0u);
}

TEST_F(IssuerTest, ThreadsMixingHeadersKeysAndForgeriesGetEachTokensOwnAnswer) {
  auto keys = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer_url_,
                                                     .discovery_url = issuer_url_ + ".well-known/openid-configuration",
                                                     .refresh_interval = std::chrono::seconds(0)});
  // The first two tokens are minted under the same key, so finding that key again must not bring
  // the good verdict with it. The rotation adds k2 without retiring k1, so tokens of both keys go
  // on verifying.
  const std::string k1 = Mint({{"aud", "R"}});
  const std::string flipped = Mint({{"aud", "R"}}, "RS256", true);
  const std::string none = Mint({{"aud", "R"}}, "none");
  ASSERT_TRUE(client_.Do(Context::Background(), {.method = "POST", .url = issuer_.URL() + "/_rotate"}).has_value());
  const std::string k2 = Mint({{"aud", "R"}});
  ASSERT_NE(k1.substr(0, k1.find('.')), k2.substr(0, k2.find('.'))) << "the rotated key has a header of its own";
  struct Case {
    const std::string& token;
    std::string error;  // empty: verifies
  };
  const Case cases[] = {{k1, ""}, {flipped, "failed to verify signature"}, {k2, ""},
                        {none, "jwt signed with an unsupported algorithm"}};
  Verifier v(keys, "R");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Each thread begins at its own offset, so that different tokens can be in hand at once: at i
    // = 0 thread 0 takes k1, thread 1 flipped and thread 2 k2. t is captured by value because the
    // loop goes on changing it; the rest is shared by reference and outlives the threads, which
    // are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const Case& c = cases[(i + t) % 4];
        auto claims = v.Verify(Context::Background(), c.token);
        bool right = c.error.empty() ? claims.has_value() && (*claims)->at("sub") == "user|1"
                                     : !claims.has_value() && claims.error().Text() == c.error;
        if (!right) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Both issuers name their first key "k1": a key remembered from one key set must never
// check a token against the other's.
TEST_F(IssuerTest, SameKidOfAnotherIssuerIsNotTakenForThisOne) {
  nta::standins::StandIn other;
  auto started = other.Start("oidc_issuer.py");
  ASSERT_TRUE(started) << started.error().Text();
  const std::string other_url = other.URL() + "/";
  auto other_keys = std::make_shared<KeySet>(
      KeySetOptions{.issuer = other_url, .discovery_url = other_url + ".well-known/openid-configuration"});
  auto res = client_.Do(Context::Background(), {.method = "POST", .url = other.URL() + "/_mint",
                                                .body = R"({"claims":{"aud":"R"}})"});
  ASSERT_TRUE(res.has_value());
  const std::string theirs = json::Parse(res->body).value()["token"].get<std::string>();
  const std::string ours = Mint({{"aud", "R"}});
  // The first part of a JWT is its encoded header. With equal headers, only the key set asked can
  // tell the two keys apart.
  ASSERT_EQ(ours.substr(0, ours.find('.')), theirs.substr(0, theirs.find('.'))) << "both headers name k1";
  Verifier mine(keys_, "R"), foreign(other_keys, "R");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(mine.Verify(Context::Background(), ours).has_value());
    // This token also names the wrong issuer for the set asked, yet the answer is the signature
    // error: the signature is judged before the iss claim. The second round repeats the checks
    // with both key sets already loaded.
    auto crossed = foreign.Verify(Context::Background(), ours);
    ASSERT_FALSE(crossed.has_value());
    EXPECT_EQ(crossed.error().Text(), "failed to verify signature");
    EXPECT_TRUE(foreign.Verify(Context::Background(), theirs).has_value());
    crossed = mine.Verify(Context::Background(), theirs);
    ASSERT_FALSE(crossed.has_value());
    EXPECT_EQ(crossed.error().Text(), "failed to verify signature");
  }
}

TEST_F(IssuerTest, DefaultDiscoveryPathDropsTheTrailingSlash) {
  // No discovery_url is given, so the key set derives it from the issuer. issuer_url_ ends in a
  // slash, and adding a path that starts with one would ask for
  // //.well-known/openid-configuration.
  auto keys = std::make_shared<KeySet>(KeySetOptions{.issuer = issuer_url_});
  Verifier v(keys, "R");
  auto claims = v.Verify(Context::Background(), Mint({{"aud", "R"}}));
  EXPECT_TRUE(claims.has_value()) << claims.error().Text();
}

TEST(PermissionTest, Table) {
  struct Case {
    std::string name;
    json::Value claims;
    std::string permission;
    bool granted;
  };
  const std::string core = "api://default";
  std::vector<Case> cases = {
      {"permissions array", {{"permissions", {"query:region", "upload:region"}}}, "upload:region", true},
      {"permissions without it", {{"permissions", {"query:region"}}}, "upload:region", false},
      {"non-text permissions then scope", {{"permissions", {1, true}}, {"scope", "upload:region"}}, "upload:region",
       true},
      {"non-text permissions only", {{"permissions", {1, {{"upload:region", true}}}}}, "upload:region", false},
      {"scope with two parts", {{"scope", "query:region upload:region"}}, "upload:region", true},
      {"scope with other then it", {{"scope", "admin:region query:region"}}, "query:region", true},
      {"scope with a longer word", {{"scope", "query:regionx"}}, "query:region", false},
      {"scope as array refuses at once",
       {{"scope", {"upload:region"}}, {"api://default/R", {"upload:region"}}},
       "upload:region",
       false},
      {"region claim", {{"api://default/R", {"upload:region"}}}, "upload:region", true},
      {"other region claim", {{"api://default/S", {"upload:region"}}}, "upload:region", false},
      {"nothing", json::Value::object(), "upload:region", false},
  };
  for (const auto& c : cases) {
    auto r = checkPermissions(c.claims, core, types::ID("R"), c.permission);
    EXPECT_EQ(r.granted, c.granted) << c.name;
    EXPECT_EQ(r.claims.is_object(), c.granted) << c.name;
  }
  // The capture is opened after the table, so that only the next call's log is searched.
  log::Capture capture;
  checkPermissions({{"permissions", {"a", "b"}}}, core, types::ID("R"), "c");
  EXPECT_TRUE(capture.Contains("Token submitted expecting permission c - but true permissions were [a b]"));
}

TEST_F(IssuerTest, PerRegionChecker) {
  int region_queries = 0;
  auto owned = [&](const Context&, const types::ID& org, const types::ID& region) -> Result<bool> {
    ++region_queries;
    if (region.String() == "broken") return Fail("database down");
    return org.String() == "org_a" && region.String() == "R";
  };
  auto member = [](const Context&, const types::ID& org, const types::ID& user) -> Result<bool> {
    return org.String() == "org_a" && user.String() == "user|1";
  };
  regionRBACEnabled checker(keys_, member, owned, issuer_url_, "api://default");
  Context ctx = Context::Background();
  const std::string upload = Mint({{"aud", "R"}, {"permissions", {"upload:region"}}, {"org_id", "org_a"}});

  struct Case {
    std::string name, org, region, token;
    bool granted;
    bool error = false;
  };
  std::vector<Case> cases = {
      {"owned region", "org_a", "R", upload, true},
      {"other organization", "org_b", "R", upload, false},
      {"no org claim", "org_a", "R", Mint({{"aud", "R"}, {"permissions", {"upload:region"}}}), false},
      {"org only, org claim matches", "org_a", "", Mint({{"aud", "api://default"}, {"permissions", {"upload:region"}}, {"org_id", "org_a"}}), true},
      {"no org: neither claim nor database", "", "R", Mint({{"aud", "R"}, {"permissions", {"upload:region"}}}), true},
      {"wrong permission", "org_a", "R", Mint({{"aud", "R"}, {"permissions", {"query:region"}}, {"org_id", "org_a"}}), false},
      {"wrong audience", "org_a", "R", Mint({{"aud", "S"}, {"permissions", {"upload:region"}}, {"org_id", "org_a"}}), false, true},
      {"database error", "org_a", "broken", Mint({{"aud", "broken"}, {"permissions", {"upload:region"}}, {"org_id", "org_a"}}), false, true},
  };
  for (const auto& c : cases) {
    auto r = checker.CheckScopeAndGetClaims(ctx, types::ID(c.org), types::ID(c.region), "upload:region", c.token);
    EXPECT_EQ(!r.has_value(), c.error) << c.name;
    if (r) { EXPECT_EQ(r->granted, c.granted) << c.name; }
    if (!r && c.name == "wrong audience") {
      EXPECT_EQ(r.error().Text().rfind("Failed to validate access token: ", 0), 0u) << r.error().Text();
    }
  }

  // Proxy tokens: org_id is not consulted, region ownership is.
  const std::string machine = Mint({{"aud", "R"}, {"permissions", {"upload:region"}}});
  // The table above refuses a token without org_id for org_a. Here it passes because org_a owns R,
  // and it fails for org_b, which does not.
  EXPECT_TRUE(*checker.CheckProxyScope(ctx, types::ID("org_a"), types::ID("R"), "upload:region", machine));
  EXPECT_FALSE(*checker.CheckProxyScope(ctx, types::ID("org_b"), types::ID("R"), "upload:region", machine));
  EXPECT_FALSE(checker.CheckProxyScope(ctx, {}, {}, "upload:region", machine).has_value());  // empty audience

  // Users: the core audience with an empty region.
  auto user = checker.GetUserID(ctx, {}, Mint({{"aud", "api://default"}}));
  ASSERT_TRUE(user.has_value()) << user.error().Text();
  EXPECT_EQ(*user, types::ID("user|1"));
  // The token verifies but carries no org_id, which is reported as an error and not as an empty
  // ID.
  auto no_org = checker.GetOrgID(ctx, {}, Mint({{"aud", "api://default"}}));
  ASSERT_FALSE(no_org.has_value());
  EXPECT_TRUE(Is(no_org.error(), error_utils::ErrAuth0Data));
  EXPECT_TRUE(*checker.CheckOrgMember(ctx, types::ID("org_a"), Mint({{"aud", "api://default"}})));
  EXPECT_FALSE(*checker.CheckOrgMember(ctx, types::ID("org_b"), Mint({{"aud", "api://default"}})));
}

TEST_F(IssuerTest, SingleTenantCheckerGrantsAnyVerifiedCoreToken) {
  auto checker = newSingleTenantChecker(keys_, issuer_url_, "api://default");
  Context ctx = Context::Background();
  // This token has neither permissions nor org_id and is still granted admin:nta. The expected
  // audience stays the core one although region R is passed, unlike in the per-region checker, so
  // a token minted for R is an error.
  auto core = Mint({{"aud", "api://default"}});
  auto r = checker->CheckScopeAndGetClaims(ctx, types::ID("any"), types::ID("R"), "admin:nta", core);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->granted);
  EXPECT_TRUE(*checker->CheckProxyScope(ctx, {}, types::ID("R"), "upload:region", core));
  EXPECT_FALSE(checker->CheckScopeAndGetClaims(ctx, {}, {}, "x", Mint({{"aud", "R"}})).has_value());
  // Omitting sub leaves a token that is otherwise good, so the error comes from reading the
  // subject.
  auto sub = checker->GetUserID(ctx, {}, Mint({{"aud", "api://default"}}, "RS256", false, {"sub"}));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().Text().rfind("Could not find subject claim in JWT: ", 0), 0u);
}

}  // namespace
}  // namespace nta::auth
