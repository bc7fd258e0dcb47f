// Proxy credentials: what a machine client (a downstream instance's forwarder)
// presents when it uploads for one region.
//
// Two kinds share the ProxyToken contract: basic credentials of a listener in basic
// mode (kind 2) and client credentials registered with the identity provider (kind 3),
// which are exchanged for a short-lived bearer token that is cached and renewed. Both
// travel as a "$"-separated text of Base64 fields (the SerializedProxyToken).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::http {
class Client;
}

namespace nta::auth {

using SerializedProxyToken = std::string;

inline constexpr int kTokenKindBasic = 2;
inline constexpr int kTokenKindClientCredentials = 3;

class ProxyToken {
 public:
  virtual ~ProxyToken() = default;
  // The credential to present.
  virtual Result<std::string> AccessToken() const = 0;
  virtual std::pair<bool, time::Time> GetExpires() const = 0;
  virtual Result<types::ID> GetOrg() const = 0;
  virtual Result<types::ID> GetProxyID() const = 0;
  virtual Result<std::vector<types::ID>> GetRegions() const = 0;
  virtual SerializedProxyToken Serialize() const = 0;
};

using ProxyTokenPtr = std::shared_ptr<ProxyToken>;

// Basic credentials of the issuing listener plus the proxy's identifier.
class BasicAuthProxyToken final : public ProxyToken {
 public:
  BasicAuthProxyToken() = default;
  BasicAuthProxyToken(types::ID proxy_id, std::string password, std::string username)
      : ProxyID(std::move(proxy_id)), Password(std::move(password)), Username(std::move(username)) {}

  types::ID ProxyID;
  std::string Password;
  std::string Username;

  Result<std::string> AccessToken() const override { return Serialize(); }
  std::pair<bool, time::Time> GetExpires() const override { return {false, time::Time::Now()}; }
  Result<types::ID> GetOrg() const override { return types::ID(); }
  Result<types::ID> GetProxyID() const override { return ProxyID; }
  Result<std::vector<types::ID>> GetRegions() const override { return std::vector<types::ID>{types::ID()}; }
  SerializedProxyToken Serialize() const override;
};

// Client credentials at the identity provider. One object is shared by every worker
// of a forwarder; the cached access token is an immutable state behind an atomic
// reference, so the common path is one atomic load and no lock is ever held across
// the exchange.
class Auth0ProxyToken final : public ProxyToken {
 public:
  Auth0ProxyToken(std::string client_id, std::string client_secret, std::string issuer, std::string audience);
  ~Auth0ProxyToken() override;
  Auth0ProxyToken(const Auth0ProxyToken&) = delete;
  Auth0ProxyToken& operator=(const Auth0ProxyToken&) = delete;

  const std::string ClientID;
  const std::string ClientSecret;
  const std::string Issuer;
  const std::string Audience;

  Result<std::string> AccessToken() const override;
  std::pair<bool, time::Time> GetExpires() const override { return {false, time::Time::FromUnix(0)}; }
  Result<types::ID> GetOrg() const override { return Fail("Not impl"); }
  Result<types::ID> GetProxyID() const override;
  Result<std::vector<types::ID>> GetRegions() const override;
  SerializedProxyToken Serialize() const override;

  // The text shown when the credential is logged; the secret is never part of it.
  std::string String() const;

  // The URL the exchange posts to: the issuer's scheme, host, port and query with the
  // path "/oauth/token".
  Result<std::string> TokenURL() const;

  // Time-out of one exchange (60 s; tests shorten it).
  void SetTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  struct State {
    std::string accessToken;
    time::Time expires;  // whole seconds
    types::ID region;
  };
  Result<std::shared_ptr<const State>> getState() const;
  Result<std::shared_ptr<const State>> fetchState() const;

  mutable std::atomic<std::shared_ptr<const State>> state_;
  std::shared_ptr<http::Client> client_;
};

// Reads a SerializedProxyToken. Line feeds, spaces and tabs anywhere in the text are
// ignored, and so is whatever precedes the first "$".
Result<ProxyTokenPtr> Deserialize(std::string_view text);

// The "exp" (whole seconds) and "aud" claims of a JWT, read without any signature
// check: the token is our own, fresh from the identity provider's token endpoint.
struct UnverifiedClaims {
  time::Time expires;
  types::ID region;
};
Result<UnverifiedClaims> ReadAccessTokenClaims(std::string_view token);

// A state whose "exp" is within this margin counts as expired.
inline constexpr std::chrono::seconds kAccessTokenRenewMargin{300};

}  // namespace nta::auth
