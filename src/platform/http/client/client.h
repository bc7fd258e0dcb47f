// The one outbound HTTP client: libcurl behind time-outs, TLS >= 1.2, a CA file,
// client certificates and basic or bearer authorization.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/charge.h"

namespace nta::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  // Whole-request time-out; the request's context may cut it shorter.
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connect_timeout{10000};
  // PEM CA bundle to trust instead of the system's.
  std::string ca_file;
  // PEM client certificate and key.
  std::string cert_file;
  std::string key_file;
  // The same as PEM text held in memory (kubeconfig "-data" members), used when the
  // matching file is not set. Keys never touch the disk this way.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  // Verify the peer's host name against its certificate (off only for TOFU bootstraps
  // that pin the certificate by other means).
  bool verify_peer = true;
  bool verify_host = true;
  // Largest response body accepted.
  size_t max_response_bytes = 256u << 20;
  // Connections kept for reuse are closed once this long without a call on their thread
  // (each thread keeps at most libcurl's default of 4), and within half a second more
  // when the thread makes no further call.
  std::chrono::milliseconds idle_timeout{10000};
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Basic authorization (sent when user is non-empty) or a bearer token.
  std::string basic_user;
  std::string basic_password;
  std::string bearer;
  // Send the path exactly as given (no dot-segment squashing); object stores need it.
  bool path_as_is = false;
  // A tighter cap than the client's on this response's body (0: the client's).
  size_t max_response_bytes = 0;
  // Where the response body's room is counted as it is read, before it is made (none: not
  // counted). What the body holds stays taken (Response::charged); the caller that keeps
  // it gives it back. A refusal ends the transfer with the charge's error.
  json::ByteCharge* charge = nullptr;
};

// The error of a response whose body would pass its cap.
extern const Error ErrResponseTooLarge;

struct Response {
  int status = 0;
  Headers headers;  // names in lower case
  std::string body;
  // The heap bytes of `body` taken from Request::charge.
  uint64_t charged = 0;
  // The peer's certificate chain in PEM, when asked for (TLS bootstrap).
  std::vector<std::string> peer_certificates;

  // First header with that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; any status is a success here, only transport failures are errors.
  // Safe to call from many threads at once.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // Like Do, also filling Response::peer_certificates.
  Result<Response> DoWithPeerCertificates(const Context& ctx, const Request& request) const;

  const ClientOptions& Options() const { return options_; }

 private:
  Result<Response> Perform(const Context& ctx, const Request& request, bool want_certs) const;
  ClientOptions options_;
};

// Percent-encodes one path segment (everything but unreserved characters).
std::string EscapePathSegment(std::string_view segment);
// Percent-encodes a query component (space as %20, or as '+' in the form style that
// Go's url.QueryEscape writes).
std::string EscapeQuery(std::string_view text, bool space_as_plus = false);
// A peer's answer body as quoted in errors and logs: cut to `max` bytes.
inline constexpr size_t kMaxQuotedBody = 64 * 1024;
std::string QuoteBody(std::string_view body, size_t max = kMaxQuotedBody);
// Decodes %XX escapes ('+' stays '+').
std::string Unescape(std::string_view text);

}  // namespace nta::http
