/*
 * Asks the RBAC service to judge a token, and holds the JSON forms of the messages and the setup
 * of the HTTP client. NewRBACClient checks the CA file and builds a client, which callers pass to
 * EvaluateZRRBAC. That function posts the token, insists on status 200 and decodes the answer
 * through ZRTokenResponse::FromJSON. Both FromJSON functions read fields through Member, which
 * accepts missing values but not wrong types.
 */
#include "auth/zr_rbac.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "auth/lib.h"
#include "error_utils/error_utils.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"

namespace nta::auth {
namespace {

// Go's zero time, which a peer written in Go sends for an unset expiration.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// A missing or null member is a success that leaves out at its default. A value of the wrong type
// is a failure naming the key and the type found, not the value, which could be a password.
template <typename T>
Status Member(const json::Value& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return Fail(fmt::format("json: cannot read {} from {}", json::Quote(key), it->type_name()));
  }
  return {};
}

// Counts the PEM certificates of a file's text.
int CountPEMCertificates(const std::string& pem) {
  // The BIO reads straight from pem without copying, so the string must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  // Each call returns a new certificate that has to be freed here. The loop ends at the first
  // null, either at the end of the text or at a certificate that cannot be read, so only those
  // before it count.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

}  // namespace

json::Ordered ZRTokenResponse::ToJSON() const {
  json::Ordered j;
  j["is_revoked"] = is_revoked;
  // An unset expiration is written as the zero time, which FromJSON turns back into unset.
  j["expiration"] = expiration ? expiration->FormatTrimmed() : std::string(kZeroTimeText);
  j["user_id"] = user_id;
  j["display_name"] = display_name;
  j["email"] = email;
  j["login"] = login;
  // Null means that no roles were given, which stays distinct from an empty list.
  j["role_ids"] = role_ids ? json::Ordered(*role_ids) : json::Ordered(nullptr);
  j["is_superuser"] = is_superuser;
  return j;
}

Result<ZRTokenResponse> ZRTokenResponse::FromJSON(const json::Value& j) {
  if (!j.is_object()) return Fail("json: token judgement is not an object");
  ZRTokenResponse r;
  // The list is built in full before the loop starts, so all six fields are read even if one
  // fails; the first failure in list order is the one returned.
  for (auto st : {Member(j, "is_revoked", r.is_revoked), Member(j, "user_id", r.user_id),
                  Member(j, "display_name", r.display_name), Member(j, "email", r.email),
                  Member(j, "login", r.login), Member(j, "is_superuser", r.is_superuser)})
    NTA_TRY(st);
  // Read into a local first so that role_ids stays unset for a missing or null member, while []
  // sets it to an empty list.
  std::vector<int64_t> roles;
  if (j.contains("role_ids") && !j["role_ids"].is_null()) {
    NTA_TRY(Member(j, "role_ids", roles));
    r.role_ids = std::move(roles);
  }
  std::string expiration;
  NTA_TRY(Member(j, "expiration", expiration));
  // Empty text and the zero time both leave the expiration unset; other text must parse or the
  // whole answer is refused.
  if (!expiration.empty() && expiration != kZeroTimeText) {
    auto t = time::Time::Parse(expiration);
    NTA_TRY_WRAP(t, "json: cannot read \"expiration\"");
    r.expiration = *t;
  }
  return r;
}

json::Ordered zrTokenRequest::ToJSON() const {
  json::Ordered j;
  j["login"] = login;
  j["password"] = password;
  j["lifetime"] = lifetime;
  j["label"] = label;
  return j;
}

// Absent fields are accepted: {"login":"a"} gives a request whose other fields keep their
// defaults.
Result<zrTokenRequest> zrTokenRequest::FromJSON(const json::Value& j) {
  if (!j.is_object()) return Fail("json: sign-in body is not an object");
  zrTokenRequest r;
  for (auto st : {Member(j, "login", r.login), Member(j, "password", r.password), Member(j, "lifetime", r.lifetime),
                  Member(j, "label", r.label)})
    NTA_TRY(st);
  return r;
}

Result<ZRTokenResponse> EvaluateZRRBAC(const Context& ctx, const http::Client& client, const std::string& location,
                                       const std::string& token) {
  json::Ordered body;
  body["token"] = token;
  body["update_last_activity?"] = true;
  http::Request request;
  request.method = "POST";
  request.url = location + "/v2/auth/token/authenticate";
  request.body = json::Encode(body);
  // A location without a scheme fails before anything is sent, so the token does not leave the
  // process.
  if (location.find("://") == std::string::npos) {
    Error err(fmt::format("invalid RBAC service location {}", json::Quote(location)));
    LOG_ERROR("{}", err.Text());
    return Fail(err);
  }
  auto response = client.Do(ctx, request);
  NTA_TRY(response);
  // Any other status is an error carrying that status, and the body is not decoded.
  if (response->status != 200) return Fail(error_utils::InvalidStatusCode(response->status));
  auto parsed = json::Parse(response->body);
  Result<ZRTokenResponse> decoded = parsed ? ZRTokenResponse::FromJSON(*parsed)
                                           : Result<ZRTokenResponse>(std::unexpected(BodyFreeDecodeError(parsed.error())));
  if (!decoded) {
    // The body may carry credentials: log why it failed, never the body itself.
    LOG_INFO("Undecodable token judgement from the RBAC service (status {}, {} bytes)", response->status,
             response->body.size());
    LOG_ERROR("Could not decode the RBAC service's token judgement: {}", decoded.error().Text());
    return std::unexpected(decoded.error());
  }
  return decoded;
}

Result<std::shared_ptr<http::Client>> NewRBACClient(const std::string& ca_file, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  // Keeps connecting from outlasting the whole request: a 1 s timeout lowers a longer connect
  // limit to 1 s, while a shorter limit stays.
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  if (!ca_file.empty()) {
    // Read here only to report a bad file early; the client is given the path, not this text.
    std::ifstream in(ca_file, std::ios::binary);
    if (!in) return Fail(fmt::format("open {}: cannot read the RBAC service's CA file", ca_file));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return Fail(fmt::format("read {}: cannot read the RBAC service's CA file", ca_file));
    // One readable certificate is enough; a file with none is refused before a client is built.
    if (CountPEMCertificates(text.str()) == 0) return Fail(error_utils::ErrInvalidPEM);
    options.ca_file = ca_file;
  }
  return std::make_shared<http::Client>(options);
}

}  // namespace nta::auth
