// The ZR RBAC service's judgement of bearer tokens, used by the RBAC authentication
// mode and by the token proxy routes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"

namespace nta::http {
class Client;
}

namespace nta::auth {

// Body of a token judgement request.
struct ZRTokenRequest {
  std::string token;
  bool update_last_activity = true;  // "update_last_activity?"
};

// The service's judgement; absent keys leave their zero values.
struct ZRTokenResponse {
  bool is_revoked = false;
  std::optional<time::Time> expiration;  // absent: the zero time, before any real time
  std::string user_id;
  std::string display_name;
  std::string email;
  std::string login;
  std::optional<std::vector<int64_t>> role_ids;
  bool is_superuser = false;

  json::Ordered ToJSON() const;
  static Result<ZRTokenResponse> FromJSON(const json::Value& j);
};

// Sign-in body forwarded to the service: exactly these four keys.
struct zrTokenRequest {
  std::string login;
  std::string password;
  std::string lifetime;
  std::string label;
  json::Ordered ToJSON() const;
  static Result<zrTokenRequest> FromJSON(const json::Value& j);
};

// Asks the service at `location` + "/v2/auth/token/authenticate" to judge `token`.
// A status other than 200 is an HTTPError with that code.
Result<ZRTokenResponse> EvaluateZRRBAC(const Context& ctx, const http::Client& client, const std::string& location,
                                       const std::string& token);

// An HTTP client for the RBAC service: the given time-out, TLS 1.2 or later, and when
// `ca_file` is set trusting exactly the PEM certificates in it (a file that cannot be
// read fails; one without a certificate fails with ErrInvalidPEM).
Result<std::shared_ptr<http::Client>> NewRBACClient(const std::string& ca_file, std::chrono::milliseconds timeout);

}  // namespace nta::auth
