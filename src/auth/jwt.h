// Verification of the identity provider's JSON Web Tokens (RS256) against the issuer's
// key set, found through OpenID discovery.
//
// One KeySet per issuer holds the signing keys; the keys do not depend on the audience,
// so a Verifier is only the key set plus the audience to require and costs nothing to
// make. An unknown "kid" refreshes the key set at most once per refresh interval, so
// tokens made up by callers cannot make us hammer the issuer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace nta::http {
class Client;
}

namespace nta::auth {

// Accepted clock skew on "exp", "iat" and "nbf".
inline constexpr std::chrono::seconds kTokenLeeway{120};

// The verifier's own discovery path, appended to the issuer without its trailing "/".
inline constexpr std::string_view kDefaultDiscoveryPath = "/.well-known/openid-configuration";

inline const Error ErrUnknownSigningKey = Error::Sentinel("no signing key of the issuer matches the token's kid");

struct KeySetOptions {
  std::string issuer;
  // Full discovery URL; empty: issuer (trailing "/" removed) + kDefaultDiscoveryPath.
  std::string discovery_url;
  std::chrono::seconds refresh_interval{30};
  std::chrono::milliseconds timeout{10000};
  std::string ca_file;
};

class KeySet {
 public:
  explicit KeySet(KeySetOptions options);
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  const std::string& Issuer() const { return options_.issuer; }

  // The RSA public key (an EVP_PKEY) for the key id, fetching the key set when it is
  // not known yet (at most once per refresh interval).
  Result<std::shared_ptr<void>> Key(const Context& ctx, const std::string& kid) const;

  // Number of discovery and key-set fetches made so far.
  uint64_t Fetches() const { return fetches_.load(); }

  // For tests: a clock other than the system clock.
  void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) { clock_ = std::move(clock); }
  std::chrono::system_clock::time_point Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

 private:
  using KeyMap = std::unordered_map<std::string, std::shared_ptr<void>>;
  Status refresh(const Context& ctx) const;
  std::shared_ptr<void> lookup(const std::string& kid) const;

  KeySetOptions options_;
  std::unique_ptr<http::Client> client_;
  mutable std::shared_mutex mu_;
  mutable std::shared_ptr<const KeyMap> keys_;
  mutable std::mutex fetch_mu_;
  mutable std::chrono::steady_clock::time_point last_fetch_{};
  mutable bool fetched_once_ = false;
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
  Result<json::Value> Verify(const Context& ctx, std::string_view token) const;

  const std::string& Audience() const { return audience_; }

 private:
  std::shared_ptr<const KeySet> keys_;
  std::string audience_;
};

}  // namespace nta::auth
