#include "auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include <fmt/format.h>

#include "auth/encoding.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "platform/task/core_tokens.h"

namespace nta::auth {
namespace {

// Keys shorter than this are refused: anything smaller is forgeable.
constexpr int kMinRSABits = 2048;
// Nesting allowed in the claims of a token.
constexpr int kMaxClaimsDepth = 32;
// Outside input: a token larger than this is not a token of ours.
constexpr size_t kMaxTokenBytes = 16 * 1024;

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Result<std::shared_ptr<void>> RSAKeyFromJWK(const json::Value& jwk) {
  auto text = [&](const char* name) -> std::string {
    auto it = jwk.find(name);
    return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto n = Base64RawURLDecode(text("n"));
  auto e = Base64RawURLDecode(text("e"));
  if (!n || !e || n->empty() || e->empty()) return Fail("RSA key without usable \"n\" and \"e\"");

  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  bool ok = bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(pctx) > 0 && EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  if (!ok || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return Fail("cannot build RSA key from JWK");
  }
  if (EVP_PKEY_get_bits(pkey) < kMinRSABits) {
    EVP_PKEY_free(pkey);
    return Fail(fmt::format("RSA key shorter than {} bits", kMinRSABits));
  }
  return std::shared_ptr<void>(pkey, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// A verify context set up for one key (PKCS #1 v1.5 padding over a SHA-256 digest).
// Setting one up fetches the algorithm and prepares the key, which costs about as much as
// the verification itself; a prepared one verifies any number of digests. It holds a
// reference on its key, so a cached key can never be freed and its address reused.
struct PreparedVerify {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  PreparedVerify() = default;
  PreparedVerify(const PreparedVerify&) = delete;
  PreparedVerify& operator=(const PreparedVerify&) = delete;
  ~PreparedVerify() { EVP_PKEY_CTX_free(ctx); }
};

EVP_PKEY_CTX* Prepare(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (ctx == nullptr) return nullptr;
  if (EVP_PKEY_verify_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The prepared context of this thread for the key; a few keys per thread (key sets
// rotate rarely), the oldest dropped first.
EVP_PKEY_CTX* PreparedFor(EVP_PKEY* key) {
  constexpr size_t kKeysPerThread = 4;
  thread_local std::deque<PreparedVerify> cache;
  for (const auto& p : cache)
    if (p.key == key) return p.ctx;
  EVP_PKEY_CTX* ctx = Prepare(key);
  if (ctx == nullptr) return nullptr;
  if (cache.size() == kKeysPerThread) cache.pop_front();
  auto& entry = cache.emplace_back();
  entry.key = key;
  entry.ctx = ctx;
  return ctx;
}

// SHA-256 with this thread's digest context, the algorithm fetched once per thread.
bool SHA256Digest(std::string_view data, unsigned char (&out)[SHA256_DIGEST_LENGTH]) {
  struct Digest {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Digest() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  thread_local Digest d;
  unsigned int len = 0;
  return d.md && d.ctx && EVP_DigestInit_ex2(d.ctx, d.md, nullptr) == 1 &&
         EVP_DigestUpdate(d.ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(d.ctx, out, &len) == 1 &&
         len == SHA256_DIGEST_LENGTH;
}

bool VerifyRS256(EVP_PKEY* key, std::string_view signed_part, std::string_view signature) {
  if (signature.size() != size_t(EVP_PKEY_get_size(key))) return false;
  EVP_PKEY_CTX* prepared = PreparedFor(key);
  if (prepared == nullptr) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!SHA256Digest(signed_part, digest)) return false;
  return EVP_PKEY_verify(prepared, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), digest,
                         sizeof digest) == 1;
}

// The "kid" of a well-formed RS256 header, or the error Verify reports for it.
Result<std::string> HeaderKid(std::string_view header_b64) {
  auto header_text = Base64RawURLDecode(header_b64);
  if (!header_text) return Fail("malformed jwt: header is not base64url");
  auto header = json::Parse(*header_text, 8);
  if (!header || !header->is_object()) return Fail("malformed jwt: header is not a JSON object");
  auto alg = header->find("alg");
  // RS256 only: "none" and HMAC (which a public key could be abused to "sign") are refused.
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256")
    return Fail("jwt signed with an unsupported algorithm");
  auto kid = header->find("kid");
  if (kid == header->end() || !kid->is_string() || kid->get_ref<const std::string&>().empty())
    return Fail("jwt header without kid");
  return kid->get<std::string>();
}

// The tokens of one issuer share a handful of headers: the last good one of this thread
// is remembered with its kid, so a repeat is not decoded and parsed again.
Result<std::string_view> CachedHeaderKid(std::string_view header_b64) {
  struct Last {
    std::string header_b64, kid;
  };
  thread_local Last last;
  if (!last.header_b64.empty() && header_b64 == last.header_b64) return std::string_view(last.kid);
  auto kid = HeaderKid(header_b64);
  NTA_TRY(kid);
  last.header_b64.assign(header_b64);
  last.kid = std::move(*kid);
  return std::string_view(last.kid);
}

// The claims of a token are a flat object: texts, whole numbers, booleans and lists of
// those. Such a text is read here straight into the tree, without the general parser's
// per-character bookkeeping, which costs about a tenth of the signature check. Anything
// else (escapes, bytes from 0x80, fractions, signs, nesting) is left to json::Parse, and
// what is read here is the tree json::Parse makes of the same text.
// Not the answer cursor or the GraphQL variables reader: those make views and GraphQL values, not this tree.
class FlatClaimsReader {
 public:
  explicit FlatClaimsReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the text is not plainly such an object.
  bool Read(json::Value& out) {
    out = json::Value::object();
    if (!Take('{')) return false;
    if (Take('}')) return AtEnd();
    do {
      std::string key;
      if (!String(key) || !Take(':')) return false;
      json::Value v;
      if (Peek('[')) {
        if (!List(v)) return false;
      } else if (!Scalar(v)) {
        return false;
      }
      out[std::move(key)] = std::move(v);
    } while (Take(','));
    return Take('}') && AtEnd();
  }

 private:
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Peek(char c) {
    Space();
    return p_ < end_ && *p_ == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    Space();
    return p_ == end_;
  }
  bool String(std::string& out) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ < end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.assign(start, p_ - start);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool Scalar(json::Value& out) {
    Space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return Word("true");
      case 'f':
        out = false;
        return Word("false");
      case 'n':
        out = nullptr;
        return Word("null");
      default:
        return Whole(out);
    }
  }
  // A number without sign, fraction or exponent that fits 64 bits unsigned, as the
  // general parser stores it.
  bool Whole(json::Value& out) {
    const char* digits = p_;
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, uint64_t(*p_ - '0'), &v)) return false;
      ++p_;
    }
    const size_t n = p_ - digits;
    if (n == 0 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = v;
    return true;
  }
  bool List(json::Value& out) {
    out = json::Value::array();
    Take('[');
    if (Take(']')) return true;
    do {
      json::Value v;
      if (!Scalar(v)) return false;
      out.push_back(std::move(v));
    } while (Take(','));
    return Take(']');
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<json::Value> ParseClaims(std::string_view text) {
  json::Value claims;
  if (FlatClaimsReader(text).Read(claims)) return claims;
  return json::Parse(text, kMaxClaimsDepth);
}

namespace {

std::optional<double> NumberClaim(const json::Value& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The time claims against the clock, in the order and with the texts of a first check;
// a remembered token passes through here again at every use.
Status CheckTimes(std::optional<double> exp, std::optional<double> iat, bool has_nbf, std::optional<double> nbf,
                  double now) {
  const double leeway = double(kTokenLeeway.count());
  if (!exp) return Fail("token has no valid exp claim");
  if (now > *exp + leeway) return Fail("token is expired");
  if (!iat) return Fail("token has no valid iat claim");
  if (*iat > now + leeway) return Fail("token used before issued");
  if (has_nbf) {
    if (!nbf) return Fail("token has an invalid nbf claim");
    if (*nbf > now + leeway) return Fail("token is not valid yet");
  }
  return {};
}

}  // namespace

KeySet::KeySet(KeySetOptions options) : options_(std::move(options)) {
  if (options_.discovery_url.empty()) {
    std::string_view issuer = options_.issuer;
    while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
    options_.discovery_url = std::string(issuer) + std::string(kDefaultDiscoveryPath);
  }
  http::ClientOptions client_options;
  client_options.timeout = options_.timeout;
  client_options.ca_file = options_.ca_file;
  client_options.max_response_bytes = 1u << 20;
  client_ = std::make_unique<http::Client>(client_options);
}

KeySet::~KeySet() = default;

std::shared_ptr<void> KeySet::lookup(const std::string& kid, uint64_t* generation) const {
  sync::ReaderLock lock(mu_);
  if (generation != nullptr) *generation = generation_;
  if (!keys_) return nullptr;
  auto it = keys_->find(kid);
  return it == keys_->end() ? nullptr : it->second;
}

// Only tokens that verified are ever kept, and their last bytes are signature bytes: the
// tail picks the bucket well at a fraction of the cost of hashing the whole token, which
// equality still compares in full.
size_t KeySet::HashOf(std::string_view audience, std::string_view token) {
  constexpr size_t kTail = 32;
  size_t h = std::hash<std::string_view>{}(token.substr(token.size() - std::min(token.size(), kTail)));
  h ^= token.size() + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h ^ (std::hash<std::string_view>{}(audience) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

std::optional<KeySet::Verified> KeySet::findVerified(TokenView key) const {
  sync::ReaderLock lock(mu_);
  auto it = verified_.find(key);
  if (it == verified_.end()) return std::nullopt;
  verified_hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void KeySet::rememberVerified(uint64_t generation, TokenView key, Verified verified) const {
  if (options_.verified_tokens == 0) return;
  decltype(verified_)::node_type dropped;  // freed after the lock is released
  sync::WriterLock lock(mu_);
  if (generation != generation_) return;
  if (verified_.find(key) != verified_.end()) return;  // a concurrent first check
  while (verified_.size() >= options_.verified_tokens && !verified_order_.empty()) {
    if (auto oldest = verified_.find(View(*verified_order_.front())); oldest != verified_.end())
      dropped = verified_.extract(oldest);
    verified_order_.pop_front();
  }
  auto [it, inserted] = verified_.emplace(
      TokenKey{std::string(key.audience), std::string(key.token), key.hash}, std::move(verified));
  if (inserted) verified_order_.push_back(&it->first);
}

size_t KeySet::VerifiedEntries() const {
  sync::ReaderLock lock(mu_);
  return verified_.size();
}

Result<std::shared_ptr<void>> KeySet::Key(const Context& ctx, const std::string& kid, uint64_t* generation) const {
  if (auto key = lookup(kid, generation)) return key;
  task::CoreTokens::GiveBackAnyGranted();  // the fetch, or the wait for another's, is a peer's time
  {
    sync::MutexLock fetch_lock(fetch_mu_);
    // Another caller may have fetched while we waited.
    if (auto key = lookup(kid, generation)) return key;
    auto now = std::chrono::steady_clock::now();
    if (!fetched_once_ || now - last_fetch_ >= options_.refresh_interval) {
      fetched_once_ = true;
      last_fetch_ = now;
      if (auto st = refresh(ctx); !st) {
        LOG_ERROR("Could not fetch the signing keys of issuer {}: {}", options_.issuer, st.error().Text());
        return std::unexpected(st.error());
      }
    }
  }
  if (auto key = lookup(kid, generation)) return key;
  return Fail(ErrUnknownSigningKey);
}

Status KeySet::refresh(const Context& ctx) const {
  fetches_.fetch_add(1);
  auto discovery = client_->Do(ctx, {.method = "GET", .url = options_.discovery_url});
  NTA_TRY_WRAP(discovery, "fetching the OpenID configuration");
  if (discovery->status != 200)
    return Fail(fmt::format("fetching the OpenID configuration: status {}", discovery->status));
  auto meta = json::Parse(discovery->body, 32);
  if (!meta || !meta->is_object()) return Fail("OpenID configuration is not a JSON object");
  // The metadata must name the issuer we trust, else a mix-up could hand us foreign keys.
  auto issuer = meta->find("issuer");
  if (issuer == meta->end() || !issuer->is_string() || issuer->get<std::string>() != options_.issuer)
    return Fail(fmt::format("OpenID configuration names another issuer than {}", options_.issuer));
  auto jwks_uri = meta->find("jwks_uri");
  if (jwks_uri == meta->end() || !jwks_uri->is_string() || jwks_uri->get<std::string>().empty())
    return Fail("OpenID configuration without jwks_uri");

  fetches_.fetch_add(1);
  auto jwks = client_->Do(ctx, {.method = "GET", .url = jwks_uri->get<std::string>()});
  NTA_TRY_WRAP(jwks, "fetching the key set");
  if (jwks->status != 200) return Fail(fmt::format("fetching the key set: status {}", jwks->status));
  auto set = json::Parse(jwks->body, 32);
  if (!set || !set->is_object() || !set->contains("keys") || !(*set)["keys"].is_array())
    return Fail("key set is not a JSON object with \"keys\"");

  auto keys = std::make_shared<KeyMap>();
  for (const auto& jwk : (*set)["keys"]) {
    if (!jwk.is_object()) continue;
    auto str = [&](const char* name) {
      auto it = jwk.find(name);
      return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Only RSA signing keys meant for RS256: the algorithm is pinned to the key.
    if (str("kty") != "RSA" || str("kid").empty()) continue;
    if (!str("use").empty() && str("use") != "sig") continue;
    if (!str("alg").empty() && str("alg") != "RS256") continue;
    auto key = RSAKeyFromJWK(jwk);
    if (!key) {
      LOG_WARN("Skipping signing key {} of issuer {}: {}", str("kid"), options_.issuer, key.error().Text());
      continue;
    }
    (*keys)[str("kid")] = *key;
  }
  sync::WriterLock lock(mu_);
  keys_ = std::move(keys);
  // Tokens checked against the old keys are checked again against the new ones.
  ++generation_;
  verified_.clear();
  verified_order_.clear();
  return {};
}

Result<VerifiedClaims> Verifier::Verify(const Context& ctx, std::string_view token) const {
  if (token.size() > kMaxTokenBytes) return Fail("malformed jwt: token too large");
  auto now = [&] { return std::chrono::duration<double>(keys_->Now().time_since_epoch()).count(); };
  const KeySet::TokenView remembered{audience_, token, KeySet::HashOf(audience_, token)};
  if (auto seen = keys_->findVerified(remembered)) {
    NTA_TRY(CheckTimes(seen->exp, seen->iat, seen->nbf.has_value(), seen->nbf, now()));
    return std::move(seen->claims);
  }

  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Fail("malformed jwt: expected three parts");
  std::string_view header_b64 = token.substr(0, dot1);
  std::string_view claims_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig_b64 = token.substr(dot2 + 1);

  auto kid = CachedHeaderKid(header_b64);
  NTA_TRY(kid);

  // Buffers of this thread, kept between checks.
  thread_local std::string signature, claims_text;
  if (!Base64RawURLDecodeInto(sig_b64, signature)) return Fail("malformed jwt: signature is not base64url");
  if (!Base64RawURLDecodeInto(claims_b64, claims_text)) return Fail("malformed jwt: payload is not base64url");

  uint64_t generation = 0;
  auto key = keys_->Key(ctx, std::string(*kid), &generation);
  NTA_TRY_WRAP(key, "failed to verify signature");
  if (!VerifyRS256(static_cast<EVP_PKEY*>(key->get()), token.substr(0, dot2), signature))
    return Fail("failed to verify signature");

  auto claims = ParseClaims(claims_text);
  if (!claims || !claims->is_object()) return Fail("malformed jwt: payload is not a JSON object");

  auto iss = claims->find("iss");
  if (iss == claims->end() || !iss->is_string() || iss->get_ref<const std::string&>() != keys_->Issuer())
    return Fail(fmt::format("id token issued by a different provider, expected {}", json::Quote(keys_->Issuer())));

  bool aud_ok = false;
  if (auto aud = claims->find("aud"); aud != claims->end()) {
    if (aud->is_string()) {
      aud_ok = aud->get_ref<const std::string&>() == audience_;
    } else if (aud->is_array()) {
      for (const auto& a : *aud)
        if (a.is_string() && a.get_ref<const std::string&>() == audience_) aud_ok = true;
    }
  }
  if (!aud_ok) return Fail(fmt::format("expected audience {} not found in token", json::Quote(audience_)));

  auto exp = NumberClaim(*claims, "exp");
  auto iat = NumberClaim(*claims, "iat");
  const bool has_nbf = claims->contains("nbf");
  auto nbf = has_nbf ? NumberClaim(*claims, "nbf") : std::nullopt;
  // The clock is read after the signature check, which may have waited for the key set.
  NTA_TRY(CheckTimes(exp, iat, has_nbf, nbf, now()));

  auto verified = std::make_shared<const json::Value>(std::move(*claims));
  keys_->rememberVerified(generation, remembered, {verified, *exp, *iat, nbf});
  return verified;
}

}  // namespace nta::auth
