// Verification of the identity provider's JSON Web Tokens (RS256) against the issuer's
// key set, found through OpenID discovery.
//
// One KeySet per issuer holds the signing keys; the keys do not depend on the audience,
// so a Verifier is only the key set plus the audience to require and costs nothing to
// make. An unknown "kid" refreshes the key set at most once per refresh interval, so
// tokens made up by callers cannot make us hammer the issuer.
//
// A key set also remembers the tokens that verified against it, per audience, so that a
// caller who sends the same token with every request pays the signature check once. The
// times are checked again at every use; a refresh of the keys forgets every token.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/sync/mutex.h"

namespace nta::http {
class Client;
}

namespace nta::auth {

// Accepted clock skew on "exp", "iat" and "nbf".
inline constexpr std::chrono::seconds kTokenLeeway{120};

// The verifier's own discovery path, appended to the issuer without its trailing "/".
inline constexpr std::string_view kDefaultDiscoveryPath = "/.well-known/openid-configuration";

// Tokens a key set remembers as verified; when full, the one remembered first goes.
inline constexpr size_t kVerifiedTokenEntries = 4096;

// The claims of a verified token, shared with the key set that remembers it.
using VerifiedClaims = std::shared_ptr<const json::Value>;

inline const Error ErrUnknownSigningKey = Error::Sentinel("no signing key of the issuer matches the token's kid");

struct KeySetOptions {
  std::string issuer;
  // Full discovery URL; empty: issuer (trailing "/" removed) + kDefaultDiscoveryPath.
  std::string discovery_url;
  std::chrono::seconds refresh_interval{30};
  std::chrono::milliseconds timeout{10000};
  std::string ca_file;
  // Verified tokens remembered at most; 0 remembers none.
  size_t verified_tokens = kVerifiedTokenEntries;
};

class KeySet {
 public:
  explicit KeySet(KeySetOptions options);
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  const std::string& Issuer() const { return options_.issuer; }

  // The RSA public key (an EVP_PKEY) for the key id, fetching the key set when it is
  // not known yet (at most once per refresh interval). `generation`, when given, receives
  // the generation of the keys the key was found in.
  Result<std::shared_ptr<void>> Key(const Context& ctx, const std::string& kid, uint64_t* generation = nullptr) const;

  // Number of discovery and key-set fetches made so far.
  uint64_t Fetches() const { return fetches_.load(); }

  // Verifications answered from the remembered tokens so far, and how many are remembered.
  uint64_t VerifiedHits() const { return verified_hits_.load(std::memory_order_relaxed); }
  size_t VerifiedEntries() const;

  // For tests: a clock other than the system clock.
  void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) { clock_ = std::move(clock); }
  std::chrono::system_clock::time_point Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

 private:
  friend class Verifier;

  // What a token that verified for an audience leaves behind: its claims, and the times
  // that are checked again at every use.
  struct Verified {
    VerifiedClaims claims;
    double exp = 0, iat = 0;
    std::optional<double> nbf;
  };
  // Audience and token: the issuer is the key set's own. The hash is taken once per check
  // and kept with the key.
  struct TokenKey {
    std::string audience, token;
    size_t hash;
  };
  struct TokenView {
    std::string_view audience, token;
    size_t hash;
  };
  static TokenView View(const TokenKey& k) { return {k.audience, k.token, k.hash}; }
  static TokenView View(TokenView v) { return v; }
  static size_t HashOf(std::string_view audience, std::string_view token);
  struct TokenHash {
    using is_transparent = void;
    template <typename K>
    size_t operator()(const K& k) const {
      return View(k).hash;
    }
  };
  struct TokenEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      TokenView x = View(a), y = View(b);
      if (x.hash != y.hash || x.token.size() != y.token.size()) return false;
      // The oldest entry is dropped through a view of its own bytes: no need to read them.
      if (x.token.data() == y.token.data() && x.audience.data() == y.audience.data()) return true;
      return x.token == y.token && x.audience == y.audience;
    }
  };

  using KeyMap = std::unordered_map<std::string, std::shared_ptr<void>>;
  Status refresh(const Context& ctx) const;
  // The key and the generation of the key set it was found in.
  std::shared_ptr<void> lookup(const std::string& kid, uint64_t* generation) const;
  std::optional<Verified> findVerified(TokenView key) const;
  // Remembers a token that verified with a key of `generation`; a token checked against
  // keys that have since been replaced is not remembered.
  void rememberVerified(uint64_t generation, TokenView key, Verified verified) const;

  KeySetOptions options_;
  std::unique_ptr<http::Client> client_;
  mutable sync::SharedMutex mu_;
  mutable std::shared_ptr<const KeyMap> keys_ NTA_GUARDED_BY(mu_);
  // Bumped with every new key map.
  mutable uint64_t generation_ NTA_GUARDED_BY(mu_) = 0;
  mutable std::unordered_map<TokenKey, Verified, TokenHash, TokenEq> verified_ NTA_GUARDED_BY(mu_);
  mutable std::deque<const TokenKey*> verified_order_ NTA_GUARDED_BY(mu_);  // oldest first
  mutable std::atomic<uint64_t> verified_hits_{0};
  mutable sync::Mutex fetch_mu_;
  mutable std::chrono::steady_clock::time_point last_fetch_ NTA_GUARDED_BY(fetch_mu_) = {};
  mutable bool fetched_once_ NTA_GUARDED_BY(fetch_mu_) = false;
  mutable std::atomic<uint64_t> fetches_{0};
  std::function<std::chrono::system_clock::time_point()> clock_;
};

// The payload text of a token as json::Parse reads it (nesting up to 32 levels); the
// usual flat claims objects are read faster.
Result<json::Value> ParseClaims(std::string_view text);

// Verifies tokens of one issuer for one audience.
class Verifier {
 public:
  Verifier(std::shared_ptr<const KeySet> keys, std::string audience)
      : keys_(std::move(keys)), audience_(std::move(audience)) {}

  // The token's claims when it is a well-formed RS256 JWT signed by the issuer's key
  // named by its "kid", whose "iss" is the issuer, whose "aud" is the audience (or an
  // array holding it), and whose "exp" and "iat" (both required) are within the leeway.
  // A token that verified before for this audience against the same keys is not checked
  // again, except for its times.
  Result<VerifiedClaims> Verify(const Context& ctx, std::string_view token) const;

  const std::string& Audience() const { return audience_; }

 private:
  std::shared_ptr<const KeySet> keys_;
  std::string audience_;
};

}  // namespace nta::auth
