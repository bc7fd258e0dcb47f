// The chat-service client: the Web API's OAuth code exchange (oauth.v2.access) and its
// token test (auth.test).
//
// Slack answers its own refusals with 2xx and "ok": false; those become plain errors.
// Only other statuses become HTTPError values with Slack's status. Every request runs
// under a 60-second deadline of its own and is never retried. A successful reply holds
// the access token, so no reply body of a 2xx answer is logged, and the text of a body
// quoted in an error is cut short with anything token-like masked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "types/ids.h"

namespace nta::clients::slack {

using types::SlackAuthorizedStatus;

inline constexpr std::string_view kAuthed = "authed";
inline constexpr std::chrono::seconds kRequestTimeout{60};
inline constexpr size_t kMaxReplyBytes = 4u << 20;
inline constexpr size_t kMaxQuotedBytes = 1024;

struct ResponseMetadata {
  std::string Cursor;
  std::vector<std::string> Messages;
  std::vector<std::string> Warnings;
  json::Ordered ToJSON() const;
};

// The envelope of every reply; the reply records extend it.
struct SlackResponse {
  bool Ok = false;
  std::string Error;
  slack::ResponseMetadata ResponseMetadata;

  virtual ~SlackResponse() = default;
  // Fills the record from a decoded body. Members absent or null keep their value; a
  // member of another type is an error that names the member, never its value.
  virtual Status Decode(const json::Value& v);
  virtual json::Ordered ToJSON() const;

 protected:
  Status DecodeEnvelope(const json::Value& v);
  void WriteEnvelope(json::Ordered& out) const;
};

struct OAuthV2ResponseTeam {
  std::string ID;
  std::string Name;
};

struct OAuthResponseIncomingWebhook {
  std::string URL;
  std::string Channel;
  std::string ChannelID;  // left out when empty on writing
  std::string ConfigurationURL;
};

struct OAuthV2ResponseEnterprise {
  std::string ID;
  std::string Name;
};

struct OAuthV2ResponseAuthedUser {
  std::string ID;
  std::string Scope;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string TokenType;
};

struct OAuthV2Response : SlackResponse {
  std::string AccessToken;
  std::string TokenType;
  std::string Scope;
  std::string BotUserID;
  std::string AppID;
  OAuthV2ResponseTeam Team;
  OAuthResponseIncomingWebhook IncomingWebhook;
  OAuthV2ResponseEnterprise Enterprise;
  OAuthV2ResponseAuthedUser AuthedUser;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;

  Status Decode(const json::Value& v) override;
  // The envelope's members come last, after the record's own.
  json::Ordered ToJSON() const override;
};

struct AuthTestResponse : SlackResponse {
  std::string URL;
  std::string Team;
  std::string User;
  std::string TeamID;
  std::string UserID;
  std::string EnterpriseID;  // left out when empty on writing
  std::string BotID;

  Status Decode(const json::Value& v) override;
  // The envelope's members come first.
  json::Ordered ToJSON() const override;
};

// An absolute or relative URL split the way the Web API base address is read.
struct URL {
  std::string Scheme;
  std::string Authority;  // [userinfo@]host[:port]; empty without "//"
  bool HasAuthority = false;
  std::string Path;
  std::string RawQuery;

  // The reference `ref` (a relative path with an optional "?query") resolved against
  // this base: the base's path up to its last "/", then `ref`, dot segments removed.
  std::string Resolve(std::string_view ref) const;
};
// Fails like the standard URL parser: `parse "<text>": <reason>`.
Result<URL> ParseURL(std::string_view text);

// A query value percent-encoded: unreserved characters and :/?@!$'()*,; stay as they
// are, so ordinary codes and https redirect addresses go out byte for byte.
std::string EscapeQueryValue(std::string_view value);

class SlackClient {
 public:
  SlackClient(URL base, std::string client_id, std::string client_secret, std::shared_ptr<const http::Client> http)
      : base_(std::move(base)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        http_(std::move(http)) {}

  // Exchanges an authorization code: the access token, the reply, and the error (an
  // empty token and the reply as far as it was filled on failure).
  std::tuple<std::string, OAuthV2Response, Status> OAuthV2Accesss(const std::string& redirect,
                                                                  const std::string& code) const;
  // Tests a token: "authed" and the reply, or an empty status and the error.
  std::tuple<SlackAuthorizedStatus, AuthTestResponse, Status> AuthTest(const std::string& token) const;

  // The shared request routine: `path` is relative to the base and may carry "?query".
  // Sends the app's basic credentials unless `headers` has its own Authorization.
  Status Request(std::string_view method, std::string_view path, const http::Headers& headers,
                 SlackResponse& reply) const;

  const URL& Base() const { return base_; }

 private:
  URL base_;
  std::string client_id_;
  std::string client_secret_;
  std::shared_ptr<const http::Client> http_;
};

// From the slack settings (api_endpoint, client_id, client_secret) the caller copied
// under the configuration's read lock; parses the base address and returns its parse
// error unchanged.
Result<SlackClient> NewClient(const config::SlackConfig& settings, std::shared_ptr<const http::Client> http);

}  // namespace nta::clients::slack
