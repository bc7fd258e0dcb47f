/*
 * Talks to the Auth0 Management API for users, organizations, members, roles, regions and proxies.
 * The public methods build a path from escaped segments and hand it to a shared API object, which
 * adds a cached client-credentials token, sends the request and turns the answer into JSON or into
 * an error with the provider's status. The methods then pick fields out of the JSON and put an
 * operation-specific message before errors. Two pieces of state are shared between callers: the
 * cached token with its expiry, and a set of mutexes that puts changes to one user's app metadata
 * in sequence. Creating an organization, region or proxy takes several calls in a fixed order, and
 * a failure after the first success is reported together with the object made so far.
 */
#include "clients/auth0/management.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "clients/auth0/mock/mock.h"
#include "error_utils/error_utils.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace nta::clients::auth0 {

using error_utils::ErrAuth0Data;
using error_utils::InvalidStatusCode;

// Gives an empty string when the provider's object has no "client_id" or holds something other
// than a string there, so callers need no exception handling but must treat empty as absent.
std::string Application::ClientID() const {
  auto it = raw.find("client_id");
  return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Follows the same rule as ClientID: a missing or non-string value comes back as an empty string.
std::string Application::ClientSecret() const {
  auto it = raw.find("client_secret");
  return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string DomainURL::WithoutPath() const {
  if (scheme.empty()) return host.empty() ? std::string() : "//" + host;
  return scheme + "://" + host;
}

Result<DomainURL> ParseDomainURL(std::string_view text) {
  // Runs over the whole text, including the query, which the later checks leave out.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Fail(fmt::format("parse \"{}\": net/url: invalid control character in URL", text));
  DomainURL url;
  std::string_view rest = text;
  // A scheme is letters first, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // These characters may not come first. A digit at index 0 falls through to the break below, so
    // the text is taken to have no scheme.
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      // A colon in first place would mean an empty scheme, as in "://h.example".
      if (i == 0) return Fail(fmt::format("parse \"{}\": missing protocol scheme", text));
      url.scheme = std::string(text.substr(0, i));
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char can hold.
      for (auto& ch : url.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = text.substr(i + 1);
    }
    break;
  }
  auto invalid = [&](std::string_view why) { return Fail(fmt::format("parse {}: {}", text::Quote(text), why)); };
  // Every "%" must start an escape, in the host as in the path (the query is not read).
  std::string_view checked = rest.substr(0, rest.find_first_of("?#"));
  for (size_t i = 0; i < checked.size(); ++i) {
    if (checked[i] != '%') continue;
    // A "%" at index i needs two more characters, so i + 2 must still be inside the text. In
    // "//a%4" the sign is at 3 and the size is 5, so 5 >= 5 refuses it; "//a%41" has size 6 and
    // passes. The size test has to come first because it guards the two index reads after it.
    if (i + 2 >= checked.size() || !std::isxdigit(static_cast<unsigned char>(checked[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(checked[i + 2]))) {
      return invalid(fmt::format("invalid URL escape {}", text::Quote(checked.substr(i, 3))));
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // When none of the three characters occurs, end is npos and substr takes all that is left.
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Searches from the right, so that an "@" inside the user info does not end up in the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    // A bracketed address contains colons of its own, so the port is looked for after the "]".
    // "[::1]:8443" gives the port ":8443", and "[::1]" gives an empty one.
    if (authority.starts_with("[")) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return invalid("missing ']' in host");
      port = authority.substr(close + 1);
      if (!port.empty() && port[0] != ':') return invalid(fmt::format("invalid port {} after host", text::Quote(port)));
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      // The colon stays part of port. That lets the host check below cut it off by length and lets
      // error messages show it.
      port = authority.substr(colon);
    }
    // An empty port must not reach substr(1), which would throw. A lone ":" does reach it and
    // passes, as no characters are left to test.
    for (char c : port.empty() ? port : port.substr(1))
      if (c < '0' || c > '9') return invalid(fmt::format("invalid port {} after host", text::Quote(port)));
    // Looks at the host without its port. The character is unsigned so that the comparison with
    // 0x80 works and std::isalnum gets a valid value.
    for (unsigned char c : authority.substr(0, authority.size() - port.size())) {
      // What a host name may hold unescaped; bytes from 0x80 are left to the resolver.
      static constexpr std::string_view kAllowed = "-_.~!$&'()*+,;=:[]<>\"%";
      if (c >= 0x80 || std::isalnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) continue;
      return invalid(fmt::format("invalid character {} in host name", text::Quote(std::string_view(
                                                                            reinterpret_cast<const char*>(&c), 1))));
    }
    url.host = std::string(authority);
  }
  return url;
}

namespace {

// A failed Management API call: the error and the provider's status (0 when the call
// did not get an answer with one).
struct ApiError {
  Error err;
  // Decides in Reformat whether the error becomes an HTTPError, so 0 must stay reserved for
  // failures that say nothing about the requested object, such as a failed token fetch.
  int status = 0;
};
template <typename T>
using ApiResult = std::expected<T, ApiError>;

// Supplies the wording for an error message when the provider's body has no "error" text of its
// own. Statuses not listed read "Error".
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// One path segment; "." and ".." are escaped too so they cannot become dot-segments.
std::string Seg(std::string_view s) {
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return http::EscapePathSegment(s);
}
std::string Seg(const ID& id) { return Seg(id.String()); }

// Asks for the first page with up to 50 entries. With include_totals the provider wraps the list
// in an object, which is why Entries is given the name of the array.
const std::string kPage = "page=0&per_page=50&include_totals=true";

// Escapes the whole search expression, quotes and colon included, before adding the other
// parameters. The callers still compare names themselves.
std::string RoleQuery(std::string_view search) {
  return "q=" + http::EscapeQuery(search) + "&search_engine=v3&" + kPage;
}

// Conversion of a provider error with the operation's message: a status becomes an
// HTTPError with that status, the message its cause.
Error Reformat(std::string_view prefix, const ApiError& e, bool keep_cause = true) {
  // The provider's text is in the message in either case; keep_cause only decides whether the
  // original error is also attached as the cause. A 404 with the prefix "Failed to get Org: "
  // becomes an HTTPError 404 reading "Failed to get Org: 404 Not Found: ...". With status 0 the
  // plain message is returned.
  std::string text = std::string(prefix) + e.err.Text();
  Error message = keep_cause ? Error(text, e.err) : Error(text);
  if (e.status != 0) return InvalidStatusCode(e.status, message);
  return message;
}

// "<prefix>%w" without status conversion.
Error Around(std::string_view prefix, const Error& cause) { return Error(std::string(prefix) + cause.Text(), cause); }

// Yields an empty string for a non-object, a missing key or a non-string value. Callers that must
// tell a missing field from an empty one ask HasText first.
std::string Text(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool HasText(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}

// The entries of a listing: a bare array, or the array under `key` of a paged answer.
json::Value Entries(const json::Value& answer, const char* key) {
  // Returns a copy, so the result may be looped over without keeping the answer alive.
  if (answer.is_array()) return answer;
  if (answer.is_object())
    if (auto it = answer.find(key); it != answer.end() && it->is_array()) return *it;
  // Any other shape, including the null value of an empty body, counts as a listing without
  // entries and not as an error.
  return json::Value::array();
}

}  // namespace

// Sends authorized requests for ProviderClient and owns the token they use. It may be called from
// several threads as far as the token is concerned, since Token does its reading and renewing
// under mu_.
class ManagementAPI {
 public:
  ManagementAPI(DomainURL url, std::string client_id, std::string secret, http::ClientOptions options)
      : url_(std::move(url)), client_id_(std::move(client_id)), secret_(std::move(secret)), http_(options) {}

  // The base of every provider address: always HTTPS.
  std::string Base() const { return "https://" + url_.host; }

  // Without a body no Content-Type header is sent, unlike in the overloads below, which encode
  // their JSON first.
  ApiResult<json::Value> Call(const Context& ctx, const std::string& method, const std::string& path) {
    return CallRaw(ctx, method, path, std::nullopt);
  }
  ApiResult<json::Value> Call(const Context& ctx, const std::string& method, const std::string& path,
                              const json::Value& body) {
    return CallRaw(ctx, method, path, json::Encode(body));
  }
  // Records whose member order is part of what is sent.
  ApiResult<json::Value> Call(const Context& ctx, const std::string& method, const std::string& path,
                              const json::Ordered& body) {
    return CallRaw(ctx, method, path, json::Encode(body));
  }

  // Carries out one Management API request: check the host, get a token, send, then sort the
  // answer. A status outside 200 to 299 becomes an ApiError with that status, an empty body
  // becomes a null value, and other bodies must be JSON. The path is appended as it is, so callers
  // must already have escaped its segments and query.
  ApiResult<json::Value> CallRaw(const Context& ctx, const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body) {
    // Comes before the token is fetched, because the token address is built from the same host and
    // would be malformed too.
    if (url_.host.empty()) return std::unexpected(ApiError{Error("http: no Host in request URL"), 0});
    auto token = Token(ctx);
    // A token failure keeps status 0. Its HTTP status concerns the login of this client, and
    // callers must not mistake it for the status of the user or organization they asked about.
    if (!token) return std::unexpected(ApiError{token.error(), 0});
    http::Request req;
    req.method = method;
    req.url = Base() + "/api/v2/" + path;
    req.bearer = *token;
    // The path is already escaped, possibly with "%2E" segments made by Seg, and has to go out in
    // that form.
    req.path_as_is = true;
    req.headers.emplace_back("Accept", "application/json");
    if (body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *body;
    }
    auto resp = http_.Do(ctx, req);
    if (!resp) return std::unexpected(ApiError{resp.error(), 0});
    if (resp->status < 200 || resp->status >= 300) {
      // The provider's error text: "<status> <error>: <message>".
      std::string error(ReasonPhrase(resp->status)), message = resp->body;
      // A JSON object supplies the error and message fields, so {"error":"Not Found","message":"no
      // such user"} with 404 reads "404 Not Found: no such user". For other bodies, such as an
      // HTML page from a gateway, the reason phrase and the raw body stay in place. CreateUser
      // searches this text, so its form matters beyond logging.
      if (auto parsed = json::Parse(resp->body); parsed && parsed->is_object()) {
        if (HasText(*parsed, "error")) error = Text(*parsed, "error");
        message = Text(*parsed, "message");
      }
      return std::unexpected(
          ApiError{Error(fmt::format("{} {}: {}", resp->status, error, message)), resp->status});
    }
    // Success without content, as a deletion may give, must not reach the JSON parser, which would
    // report it as a failure. Text and Entries accept the null value returned here.
    if (resp->body.empty()) return json::Value();
    auto parsed = json::Parse(resp->body);
    // The call succeeded but its answer is unreadable, so there is no failing status to pass on
    // and 0 is used.
    if (!parsed) return std::unexpected(ApiError{Wrap(parsed.error(), "decoding the provider's answer"), 0});
    return *parsed;
  }

  // Gives access to the HTTP client without the bearer token, for GetTokenForUser, which
  // authenticates by the contents of its body.
  http::Client& HTTP() { return http_; }

 private:
  // The client-credentials token, fetched when first needed and reused until a minute
  // before it expires. The lock is held across the fetch so that concurrent callers
  // share one token request.
  Result<std::string> Token(const Context& ctx) {
    std::lock_guard lock(mu_);
    // Taken before the request, so the time the fetch takes shortens the assumed lifetime and
    // cannot lengthen it. The steady clock keeps the expiry unaffected by changes to the system
    // time.
    auto now = std::chrono::steady_clock::now();
    // The empty test covers the first call, when no token has been stored yet.
    if (!token_.empty() && now < expiry_) return token_;
    http::Request req;
    req.method = "POST";
    req.url = Base() + "/oauth/token";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::Encode(json::Ordered{{"grant_type", "client_credentials"},
                                          {"client_id", client_id_},
                                          {"client_secret", secret_},
                                          {"audience", Base() + "/api/v2/"}});
    auto resp = http_.Do(ctx, req);
    NTA_TRY_WRAP(resp, "oauth2: cannot fetch token");
    if (resp->status != 200)
      return Fail(fmt::format("oauth2: cannot fetch token: {} {}\nResponse: {}", resp->status,
                              ReasonPhrase(resp->status), resp->body));
    auto parsed = json::Parse(resp->body);
    // HasText also establishes that the answer is an object, which the lookup of "expires_in"
    // below relies on.
    if (!parsed || !HasText(*parsed, "access_token")) return Fail("oauth2: server response missing access_token");
    token_ = Text(*parsed, "access_token");
    // Used when the answer gives no numeric lifetime: 86400 seconds are 24 hours.
    int64_t expires_in = 86400;
    if (auto it = parsed->find("expires_in"); it != parsed->end() && it->is_number()) expires_in = it->get<int64_t>();
    // Takes off the one-minute margin without going below zero. A lifetime of 86400 is kept for
    // 86340 seconds; one of 30 gives max(-30, 0) = 0, so the token serves the present call and the
    // next one fetches again.
    expiry_ = now + std::chrono::seconds(std::max<int64_t>(expires_in - 60, 0));
    return token_;
  }

  DomainURL url_;
  std::string client_id_;
  std::string secret_;
  http::Client http_;
  // Guards token_ and expiry_, which belong together and are replaced in the same critical
  // section.
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point expiry_{};
};

ProviderClient::ProviderClient(config::Auth0Config cfg, std::string core_audience, std::unique_ptr<ManagementAPI> api)
    : cfg_(std::move(cfg)), core_audience_(std::move(core_audience)), api_(std::move(api)) {}

// Defined here because destroying the unique_ptr needs the complete ManagementAPI type, which this
// source file defines.
ProviderClient::~ProviderClient() = default;

// Builds the real client without contacting the provider: a malformed domain is reported here, but
// wrong credentials show up only when the first call needs a token.
Result<std::shared_ptr<ProviderClient>> ProviderClient::Create(const Context&, const config::Auth0Config& cfg,
                                                               std::string core_audience,
                                                               const ClientSettings& settings) {
  auto url = ParseDomainURL(cfg.Domain);
  NTA_TRY(url);
  LOG_INFO("Initializing auth0 client using {} : {}", cfg.Domain, url->WithoutPath());
  http::ClientOptions options;
  options.ca_file = settings.ca_file;
  // The explicit setting wins. The environment variable is read only when that is empty, and an
  // empty variable counts as unset.
  if (options.ca_file.empty())
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) options.ca_file = env;
  auto api = std::make_unique<ManagementAPI>(*url, cfg.ClientID, cfg.Secret, options);
  return std::shared_ptr<ProviderClient>(new ProviderClient(cfg, std::move(core_audience), std::move(api)));
}

// Chooses between the mock and the real client by configuration; an absent Mock value means the
// real one.
Result<std::shared_ptr<Auth0Client>> NewClient(const Context& ctx, const config::Config& cfg,
                                               const std::string& core_audience, const ClientSettings& settings) {
  // This branch returns before Create, so the domain is not parsed here, and the audience and
  // client settings have no effect on the mock.
  if (cfg.Auth0.Mock.value_or(false)) {
    auto client = mock::Instance();
    client->SetDomain(cfg.Auth0.Domain);
    return std::shared_ptr<Auth0Client>(client);
  }
  auto client = ProviderClient::Create(ctx, cfg.Auth0, core_audience, settings);
  NTA_TRY(client);
  return std::shared_ptr<Auth0Client>(*client);
}

// Maps a user to one of a fixed number of mutexes by hash, so the same user gets the same mutex on
// this object. Two users may share one, which merely makes them wait for each other. For that
// reason a thread must not hold one user's lock while taking another's: both could be the same
// non-recursive mutex.
std::mutex& ProviderClient::UserLock(const ID& user) {
  return user_locks_[std::hash<std::string>{}(user.String()) % user_locks_.size()];
}

std::string ProviderClient::GetDomain() { return cfg_.Domain; }

// --- Users ---------------------------------------------------------------------------

namespace {
struct Connection {
  std::string name, id;
};
}  // namespace

// Looks up the password connection first, since its name goes into the creation request. The
// returned user is the caller's own value with the provider's ID filled in; the other fields are
// not read back.
Result<User> ProviderClient::CreateUser(const Context& ctx, const User& user, const std::string& password) {
  // The password connection: the first one named "database"; a nameless one is broken data.
  auto conns = api_->Call(ctx, "GET", "connections?" + kPage);
  if (!conns) return Fail(conns.error().err);
  std::optional<Connection> database;
  for (const auto& c : Entries(*conns, "connections")) {
    // Checked entry by entry in the provider's order, so a nameless connection matters only if it
    // comes before "database", where the loop stops.
    if (!HasText(c, "name")) return Fail(Around("Found a connection without a name: ", ErrAuth0Data));
    if (Text(c, "name") == "database") {
      database = Connection{Text(c, "name"), Text(c, "id")};
      break;
    }
  }
  json::Ordered body{{"name", user.Name}, {"email", user.Email}};
  // With no such connection the field is left out, and the provider decides what to do with the
  // request.
  if (database) body["connection"] = database->name;
  body["password"] = password;
  auto created = api_->Call(ctx, "POST", "users", body);
  if (!created) {
    // The message is put before the conflict test so that both outcomes carry it. Failures other
    // than the conflict are returned without an HTTP status.
    Error cause = Around("Could not create user in Auth0: ", created.error().err);
    // An existing account is never replaced: the caller learns of the conflict instead.
    if (created.error().err.Text().find("The user already exists") != std::string::npos)
      return Fail(InvalidStatusCode(409, cause));
    return Fail(cause);
  }
  User out = user;
  out.ID = ID(Text(*created, "user_id"));
  return out;
}

// Several accounts can share one address, for example a password account and a Google one. The
// first whose ID contains "auth0" is taken, as in "auth0|123", while "google-oauth2|123" is passed
// over. If none qualifies the result is a 404 error, also when other accounts exist. The address
// in the result is the one asked for, not the one in the answer.
Result<User> ProviderClient::ReadAuth0UserByEmail(const Context& ctx, const std::string& email) {
  auto users = api_->Call(ctx, "GET", "users-by-email?email=" + http::EscapeQuery(email));
  if (!users) return Fail(users.error().err);
  for (const auto& u : Entries(*users, "users")) {
    std::string id = Text(u, "user_id");
    if (id.find("auth0") != std::string::npos) return User{Text(u, "name"), email, ID(id), std::nullopt, nullptr};
  }
  return Fail(error_utils::HTTPError(404));
}

// Uses Around and not Reformat, so the provider's status appears in the text but the error is not
// converted to an HTTPError.
Status ProviderClient::DeleteUser(const Context& ctx, const ID& user) {
  auto r = api_->Call(ctx, "DELETE", "users/" + Seg(user));
  if (!r) return Fail(Around("Could not delete user from Auth0: ", r.error().err));
  return {};
}

// Takes the ID from the provider's answer and copies app_metadata as it stands, without checking
// its shape. Roles stay unset, which differs from an empty list.
Result<User> ProviderClient::LookupUser(const Context& ctx, const ID& user) {
  auto u = api_->Call(ctx, "GET", "users/" + Seg(user));
  if (!u) return Fail(u.error().err);
  User out{Text(*u, "name"), Text(*u, "email"), ID(Text(*u, "user_id")), std::nullopt, nullptr};
  if (u->is_object())
    if (auto it = u->find("app_metadata"); it != u->end()) out.AppMetadata = *it;
  return out;
}

// Exchanges a user's name and password for an access token through the password-realm grant. It
// goes through the bare HTTP client, because the request identifies the application by client_id
// and client_secret in the body and needs no management token.
Result<std::string> ProviderClient::GetTokenForUser(const Context& ctx, const ID& org, const ID& audience,
                                                    const std::string& username, const std::string& password,
                                                    const std::vector<std::string>& scopes) {
  // An empty list would give an empty scope, so "email" is requested in its place.
  std::vector<std::string> wanted = scopes.empty() ? std::vector<std::string>{"email"} : scopes;
  std::string scope;
  // Joins with single spaces and none in front: {"email", "profile"} becomes "email profile".
  for (const auto& s : wanted) scope += (scope.empty() ? "" : " ") + s;
  json::Ordered body{{"grant_type", kPasswordRealmGrant},
                     {"username", username},
                     {"password", password},
                     {"client_id", cfg_.ClientID},
                     {"client_secret", cfg_.Secret},
                     {"realm", "database"},
                     {"scope", scope},
                     {"audience", audience.empty() ? core_audience_ : audience.String()}};
  // Sent only when given; without it the login is not tied to an organization.
  if (!org.empty()) body["organization"] = org.String();
  auto url = ParseDomainURL(cfg_.Domain);
  NTA_TRY(url);
  http::Request req;
  req.method = "POST";
  req.url = url->WithoutPath() + "/oauth/token";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::Encode(body);
  auto resp = api_->HTTP().Do(ctx, req);
  NTA_TRY(resp);
  // Transport failures have returned above; this catches answers in which the provider refused the
  // login.
  if (resp->status != 200) return Fail(fmt::format("Invalid status code: {}.\n\tResponse: {}", resp->status, resp->body));
  auto parsed = json::Parse(resp->body);
  NTA_TRY(parsed);
  return Text(*parsed, "access_token");
}

// --- Organizations -------------------------------------------------------------------

namespace {

// An Organization from the provider's object; `lower` selects the messages of the
// by-name read.
Result<Organization> OrganizationFrom(const json::Value& o, ID id, bool lower) {
  const char* find = lower ? "could not find created_at stored in Auth0 - please correct this organizations metadata."
                           : "Could not find created_at stored in Auth0 - please correct this organizations metadata.";
  const char* parse = lower
                          ? "could not parse created_at stored in Auth0 - please correct this organizations metadata."
                          : "Could not parse created_at stored in Auth0 - please correct this organizations metadata.";
  // Missing metadata is replaced by an empty object, so such an organization ends in the same
  // "could not find created_at" error as one that lacks just that key. The creation time is
  // mandatory, whereas a missing description becomes an empty string.
  json::Value metadata = o.is_object() && o.contains("metadata") ? o["metadata"] : json::Value::object();
  if (!HasText(metadata, "created_at")) return Fail(find);
  auto created = time::Time::Parse(Text(metadata, "created_at"));
  if (!created) return Fail(parse);
  return Organization{std::move(id), Text(o, "name"), Text(metadata, "description"), *created};
}

}  // namespace

// Runs in order: create, enable the Google connection, read back, then make the creator a member
// and admin. Failing at the first step gives no organization. A later failure returns the
// organization along with the error, because it then exists at the provider and nothing here
// removes it.
PartialResult<std::optional<Organization>> ProviderClient::CreateOrganization(const Context& ctx, const std::string& name,
                                                                        const std::string& description,
                                                                        const ID& creator) {
  time::Time now = time::Time::Now();
  // OrganizationFrom refuses an organization without a readable created_at, so this entry must be
  // written at creation and in a form that time::Time::Parse accepts.
  json::Ordered metadata{{"created_at", now.FormatTrimmed()}, {"created_by", creator.String()}};
  if (!description.empty()) metadata["description"] = description;
  json::Ordered body{
      {"name", name},
      {"display_name", name},
      {"branding",
       {{"logo_url", kOrganizationLogoURL}, {"colors", {{"primary", "#ffae1a"}, {"page_background", "#222629"}}}}},
      {"metadata", metadata}};
  auto created = api_->Call(ctx, "POST", "organizations", body);
  if (!created) return {std::nullopt, Reformat(fmt::format("Failed to create org {}: ", name), created.error())};
  Organization org{ID(Text(*created, "id")), name, description, now};
  if (auto st = AddOrgConns(ctx, org.ID); !st) return {org, st.error()};
  auto back = api_->Call(ctx, "GET", "organizations/name/" + Seg(name));
  // The read only confirms that the organization can be found by name; its contents are not used.
  if (!back) return {org, Reformat("Could not read org after creation: ", back.error(), false)};
  if (auto st = AssignAllOrganizationRoles(ctx, creator, org.ID); !st)
    return {org, Around("Failed to assign roles to users during org creation: ", st.error())};
  return {org, std::nullopt};
}

// Finds the connection named "google-oauth2" among the tenant's connections. Entries without a
// name or ID are skipped here, while CreateUser treats a nameless one as an error.
Result<std::string> ProviderClient::GetGoogleConn(const Context& ctx) {
  auto conns = api_->Call(ctx, "GET", "connections?" + kPage);
  if (!conns) return Fail(Reformat("Failed to list connections: ", conns.error()));
  for (const auto& c : Entries(*conns, "connections")) {
    if (!HasText(c, "name") || !HasText(c, "id")) continue;
    if (Text(c, "name") == "google-oauth2") return Text(c, "id");
    LOG_DEBUG("Ignoring connection type: {}", Text(c, "name"));
  }
  return Fail(Around("Could not find google connection in Auth0: ", ErrAuth0Data));
}

// Enables Google login for the organization. With assign_membership_on_login off, logging in that
// way does not by itself make someone a member; membership comes from an invitation or an explicit
// call.
Status ProviderClient::AddOrgConns(const Context& ctx, const ID& org) {
  auto conn = GetGoogleConn(ctx);
  NTA_TRY(conn);
  json::Value body{{"connection_id", *conn}, {"assign_membership_on_login", false}};
  auto r = api_->Call(ctx, "POST", "organizations/" + Seg(org) + "/enabled_connections", body);
  if (!r) return Fail(Reformat("Failed to add connection to org: ", r.error()));
  return {};
}

// Searches by name and then compares names, since a search can return more than the exact role. A
// nameless entry, or a match without an ID field, is reported as broken provider data. No match,
// or a match whose ID is empty, gives a 404 with the caller's missing_cause as its text.
Result<std::string> ProviderClient::FindRoleExactly(const Context& ctx, std::string_view role,
                                                    std::string_view missing_cause) {
  auto roles = api_->Call(ctx, "GET", "roles?" + RoleQuery(fmt::format("name:\"{}\"", role)));
  if (!roles) return Fail(Reformat("Could not read org roles: ", roles.error()));
  for (const auto& r : Entries(*roles, "roles")) {
    if (!HasText(r, "name")) return Fail(Around("Role found without name: ", ErrAuth0Data));
    if (Text(r, "name") != role) continue;
    if (!HasText(r, "id")) return Fail(Around("Role found without id: ", ErrAuth0Data));
    if (!Text(r, "id").empty()) return Text(r, "id");
    break;
  }
  return Fail(InvalidStatusCode(404, Error(std::string(missing_cause))));
}

// Adds the creator as a member first, because the role is assigned under that membership's path.
// If the role step fails, the membership stays.
Status ProviderClient::AssignAllOrganizationRoles(const Context& ctx, const ID& creator, const ID& org) {
  json::Value members{{"members", {creator.String()}}};
  if (auto r = api_->Call(ctx, "POST", "organizations/" + Seg(org) + "/members", members); !r)
    return Fail(Reformat(fmt::format("Failed to add user {} to org {}: ", creator, org), r.error()));
  auto role = FindRoleExactly(ctx, kRoleOrganizationAdmin, "Could not find org admin role to give to org creator");
  NTA_TRY(role);
  json::Value roles{{"roles", {*role}}};
  if (auto r = api_->Call(ctx, "POST", "organizations/" + Seg(org) + "/members/" + Seg(creator) + "/roles", roles); !r)
    return Fail(Reformat(fmt::format("Failed to assign admin role to user {} in org {}: ", creator, org), r.error()));
  return {};
}

Result<Organization> ProviderClient::GetOrganization(const Context& ctx, const ID& org) {
  auto o = api_->Call(ctx, "GET", "organizations/" + Seg(org));
  if (!o) return Fail(Reformat("Failed to get Org: ", o.error()));
  return OrganizationFrom(*o, org, false);
}

// Takes the ID from the answer, as the caller knows only the name; GetOrganization reuses the ID
// it was given.
Result<Organization> ProviderClient::GetOrganizationByName(const Context& ctx, const std::string& name) {
  auto o = api_->Call(ctx, "GET", "organizations/name/" + Seg(name));
  if (!o) return Fail(Reformat("Failed to get Org: ", o.error()));
  return OrganizationFrom(*o, ID(Text(*o, "id")), true);
}

Status ProviderClient::DeleteOrganization(const Context& ctx, const ID& org) {
  if (auto r = api_->Call(ctx, "DELETE", "organizations/" + Seg(org)); !r)
    return Fail(Reformat("Failed to delete Org: ", r.error()));
  return {};
}

// One organization without a valid created_at makes the whole listing fail, and the entries read
// before it are not returned.
Result<std::vector<Organization>> ProviderClient::ListAllOrganizationsFor(const Context& ctx, const ID& user) {
  auto orgs = api_->Call(ctx, "GET", "users/" + Seg(user) + "/organizations?" + kPage);
  if (!orgs) return Fail(Around("Failed to read orgs for a user: ", orgs.error().err));
  std::vector<Organization> out;
  for (const auto& o : Entries(*orgs, "organizations")) {
    auto org = OrganizationFrom(o, ID(Text(o, "id")), false);
    NTA_TRY(org);
    out.push_back(std::move(*org));
  }
  return out;
}

// --- Members -------------------------------------------------------------------------

namespace {
// Missing fields become empty strings, and an answer without a role list gives an empty vector.
std::vector<Role> RolesFrom(const json::Value& answer) {
  std::vector<Role> roles;
  for (const auto& r : Entries(answer, "roles")) roles.push_back(Role{ID(Text(r, "id")), Text(r, "name")});
  return roles;
}
}  // namespace

// Asks for the user's roles in the organization and takes success as proof of membership, even if
// the list is empty. The result is never false: a refusal comes back as an error with the
// provider's status, which callers must check.
Result<bool> ProviderClient::CheckOrgMembership(const Context& ctx, const ID& org, const ID& user) {
  auto r = api_->Call(ctx, "GET", "organizations/" + Seg(org) + "/members/" + Seg(user) + "/roles?" + kPage);
  if (!r) return Fail(Reformat("Failed to check org membership: ", r.error()));
  return true;
}

// Returns members whose email or name starts with the filter, each with their roles; an empty
// filter matches everyone. Both skip and limit count matches, not members: with matches A, B, C,
// D, a skip of 1 and a limit of 2, A is passed over and B and C are returned.
PartialResult<std::vector<User>> ProviderClient::GetOrganizationUsers(const Context& ctx, const ID& org,
                                                                const std::string& filter, int limit, int skip) {
  PartialResult<std::vector<User>> out;
  // A limit of 0 or below asks for nothing: answer at once instead of walking pages.
  if (limit <= 0) return out;
  for (int page = 0;; ++page) {
    auto members = api_->Call(ctx, "GET",
                              fmt::format("organizations/{}/members?page={}&per_page=50&include_totals=true", Seg(org), page));
    // A failing page discards the users gathered so far, whereas a failing role lookup further
    // down returns them with the error.
    if (!members) return {{}, Reformat("Failed to get org emails: ", members.error())};
    json::Value entries = Entries(*members, "members");
    // An empty page is the end mark, so 60 members take three requests if the limit is not
    // reached: 50, 10 and none.
    if (entries.empty()) return out;
    for (const auto& m : entries) {
      std::string email = Text(m, "email"), name = Text(m, "name"), id = Text(m, "user_id");
      bool match = email.starts_with(filter) || name.starts_with(filter);
      // Skipped matches are dropped before the role lookup, which saves one request for each of
      // them.
      if (match && skip > 0) {
        --skip;
        continue;
      }
      if (match) {
        auto roles = api_->Call(ctx, "GET", "organizations/" + Seg(org) + "/members/" + Seg(id) + "/roles?" + kPage);
        if (!roles) {
          out.error = Around("Failed to get user roles: ", roles.error().err);
          return out;
        }
        out.value.push_back(User{name, email, ID(id), RolesFrom(*roles), nullptr});
      }
      // Stops in the middle of a page once enough users are found, so neither further roles nor
      // further pages are requested.
      if (static_cast<int>(out.value.size()) >= limit) return out;
    }
  }
}

Status ProviderClient::DeleteOrganizationUser(const Context& ctx, const ID& org, const ID& user) {
  json::Value body{{"members", {user.String()}}};
  if (auto r = api_->Call(ctx, "DELETE", "organizations/" + Seg(org) + "/members", body); !r)
    return Fail(Reformat("Failed to delete user from org: ", r.error()));
  return {};
}

// Makes the member's roles equal to the given list by sending only the differences. With a and b
// assigned and b and c wanted, a is removed and c is added. Roles are compared by ID alone, and
// the sets absorb duplicates in the input.
Status ProviderClient::UpdateOrganizationUser(const Context& ctx, const ID& org, const ID& user,
                                              const std::vector<Role>& roles) {
  std::string path = "organizations/" + Seg(org) + "/members/" + Seg(user) + "/roles";
  auto current_answer = api_->Call(ctx, "GET", path + "?" + kPage);
  if (!current_answer) return Fail(Reformat("Failed to load roles for user from org: ", current_answer.error()));
  std::set<std::string> wanted, current;
  for (const auto& r : roles) wanted.insert(r.ID.String());
  for (const auto& r : RolesFrom(*current_answer)) current.insert(r.ID.String());
  json::Value remove = json::Value::array(), add = json::Value::array();
  for (const auto& id : current)
    if (!wanted.contains(id)) remove.push_back(id);
  for (const auto& id : wanted)
    if (!current.contains(id)) add.push_back(id);
  // Empty differences are not sent, so an unchanged list causes no write. The two writes are
  // separate: if adding fails, the removals before it have already taken effect.
  if (!remove.empty())
    if (auto r = api_->Call(ctx, "DELETE", path, json::Value{{"roles", remove}}); !r)
      return Fail(Reformat("Failed to delete roles for user from org: ", r.error()));
  if (!add.empty())
    if (auto r = api_->Call(ctx, "POST", path, json::Value{{"roles", add}}); !r)
      return Fail(Reformat("Failed to add roles for user from org: ", r.error()));
  return {};
}

// --- Invitations and roles -----------------------------------------------------------

Result<std::string> ProviderClient::ResolveRoleID(const Context& ctx, std::string_view role) {
  auto roles = api_->Call(ctx, "GET", "roles?" + RoleQuery(fmt::format("name: \"{}\"", role)));
  if (!roles) return Fail(Reformat("Failed to get roleIDs: ", roles.error()));
  // The search may also answer roles whose names merely resemble the one asked for:
  // only the role of exactly that name is taken.
  for (const auto& r : Entries(*roles, "roles")) {
    if (Text(r, "name") != role) continue;
    // An exact match without an ID is reported as broken data, apart from the case below where no
    // such role turned up. Entries without a name read as empty text and are passed over above.
    if (Text(r, "id").empty()) return Fail(Around("Auth0 returned a broken role: ", ErrAuth0Data));
    return Text(r, "id");
  }
  return Fail(Around("Could not find id of role that should be required: ", ErrAuth0Data));
}

// Sends an invitation for the given role IDs, not role names. With none given, the data viewer
// role is looked up and used, and a failed lookup stops the invitation.
Status ProviderClient::InviteToOrganization(const Context& ctx, const ID& org, const std::string& inviter_name,
                                            const std::string& invitee_email,
                                            const std::vector<std::string>& role_ids) {
  std::vector<std::string> roles = role_ids;
  if (roles.empty()) {
    auto viewer = ResolveRoleID(ctx, kRoleDataViewer);
    NTA_TRY(viewer);
    roles.push_back(*viewer);
  }
  json::Ordered body{{"inviter", {{"name", inviter_name}}},
                     {"invitee", {{"email", invitee_email}}},
                     {"client_id", cfg_.UIClientID},
                     {"roles", roles}};
  if (auto r = api_->Call(ctx, "POST", "organizations/" + Seg(org) + "/invitations",
                          body);
      !r)
    return Fail(Reformat("Failed to create org invitiation: ", r.error()));
  return {};
}

// Describes invitations as users of whom only the email and roles are known; ID and name stay at
// their defaults.
Result<std::vector<User>> ProviderClient::ListOutstandingInvites(const Context& ctx, const ID& org) {
  auto invites = api_->Call(ctx, "GET", "organizations/" + Seg(org) + "/invitations?" + kPage);
  if (!invites) return Fail(Reformat("Failed to list invites for organization: ", invites.error()));
  std::vector<User> out;
  for (const auto& inv : Entries(*invites, "invitations")) {
    User u;
    // An invitation without an invitee stays in the list with an empty email. The contains test is
    // needed because indexing a constant object by a missing key is not allowed.
    u.Email = inv.is_object() && inv.contains("invitee") ? Text(inv["invitee"], "email") : std::string();
    std::vector<Role> roles;
    if (inv.is_object())
      if (auto it = inv.find("roles"); it != inv.end() && it->is_array())
        for (const auto& r : *it)
          if (r.is_string()) roles.push_back(Role{ID(), r.get<std::string>()});
    u.Roles = std::move(roles);
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<Role>> ProviderClient::ListRoles(const Context& ctx) {
  auto roles = api_->Call(ctx, "GET", "roles?" + kPage);
  if (!roles) return Fail(Reformat("Could not fetch role list: ", roles.error()));
  return RolesFrom(*roles);
}

// --- Regions -------------------------------------------------------------------------

PartialResult<Region> ProviderClient::CreateRegion(const Context& ctx, const ID& org, const ID& creator,
                                             const Region& region) {
  // The region's ID becomes the API identifier. It is chosen by the caller and not by the
  // provider, so an empty one is refused before anything is sent.
  if (region.ID.empty()) return {region, error_utils::ErrInvalidDataFormat};
  json::Ordered body{{"identifier", region.ID.String()}};
  if (region.Name) body["name"] = *region.Name;
  // These values are matched elsewhere by exact text: the creator receives the first two in
  // AssignAllRegionPermissions, and CreateProxy grants "upload:region". SetRegionPermissionsLocked
  // drops permissions that are not listed here, so renaming one means changing those places as
  // well.
  body["scopes"] = json::Ordered::array({
      {{"value", "query:region"}, {"description", "Grants the ability to read data from this region."}},
      {{"value", "admin:region"},
       {"description", "Grants the user the ability to perform admin actions, such as grant the top two scopes,"}},
      {{"value", "upload:region"}, {"description", "Grants a proxy client the ability to upload data to a region."}},
  });
  body["enforce_policies"] = true;
  // Together with enforce_policies this makes the provider put the user's permissions into access
  // tokens for the region.
  body["token_dialect"] = "access_token_authz";
  body["skip_consent_for_verifiable_first_party_clients"] = true;
  auto created = api_->Call(ctx, "POST", "resource-servers", body);
  if (!created) return {region, Reformat("Failed to create region: ", created.error())};
  // Has to follow the creation, because setting permissions reads the scopes of the new resource
  // server. If this or the read below fails, the region exists at the provider although an error
  // is returned.
  if (auto st = AssignAllRegionPermissions(ctx, creator, org, region); !st)
    return {region, Around("Failed to create region: ", st.error())};
  auto back = api_->Call(ctx, "GET", "resource-servers/" + Seg(region.ID));
  if (!back) return {region, Reformat("Could not read region after creation: ", back.error(), false)};
  return {region, std::nullopt};
}

// Gives the creator the operator role in the organization and then the query and admin permissions
// on the region. The last step takes the user's lock itself, so this must not be called with that
// lock held.
Status ProviderClient::AssignAllRegionPermissions(const Context& ctx, const ID& creator, const ID& org,
                                                  const Region& region) {
  auto role = FindRoleExactly(ctx, kRoleOperator, "Could not find region admin role to give to region creator");
  NTA_TRY(role);
  json::Value roles{{"roles", {*role}}};
  if (auto r = api_->Call(ctx, "POST", "organizations/" + Seg(org) + "/members/" + Seg(creator) + "/roles", roles); !r)
    return Fail(Reformat("Could not assign member roles to region creator: ", r.error()));
  return SetRegionPermissions(ctx, org, region.ID, creator, {"query:region", "admin:region"});
}

// The organization argument is not used, since a region is addressed by its own ID alone.
Result<Region> ProviderClient::GetRegion(const Context& ctx, const ID&, const ID& region) {
  auto rs = api_->Call(ctx, "GET", "resource-servers/" + Seg(region));
  if (!rs) return Fail(Reformat("Could not read region: ", rs.error(), false));
  Region out;
  out.ID = region;
  // Set only if the provider has a name, so callers can tell an unnamed region from one with an
  // empty name.
  if (HasText(*rs, "name")) out.Name = Text(*rs, "name");
  return out;
}

Status ProviderClient::DeleteRegion(const Context& ctx, const ID&, const ID& region) {
  if (auto r = api_->Call(ctx, "DELETE", "resource-servers/" + Seg(region)); !r)
    return Fail(Reformat("Could not delete region: ", r.error()));
  return {};
}

Status ProviderClient::SetRegionPermissions(const Context& ctx, const ID& org, const ID& region, const ID& user,
                                            const std::vector<std::string>& permissions) {
  // The provider has no version check on app metadata: overlapping changes for one
  // user would lose one of them, so this process makes them one after the other.
  std::lock_guard lock(UserLock(user));
  return SetRegionPermissionsLocked(ctx, org, region, user, permissions);
}

// Requires that the caller hold UserLock(user) from before the read until after the write. It
// reads the user's app metadata, replaces the list at [organization][region] and writes the whole
// back, so entries for other organizations and regions are carried over.
Status ProviderClient::SetRegionPermissionsLocked(const Context& ctx, const ID& org, const ID& region, const ID& user,
                                                  const std::vector<std::string>& permissions) {
  auto rs = api_->Call(ctx, "GET", "resource-servers/" + Seg(region));
  if (!rs) return Fail(Reformat("Failed to load region info: ", rs.error()));
  auto u = api_->Call(ctx, "GET", "users/" + Seg(user));
  if (!u) return Fail(Reformat("Failed to load user info: ", u.error()));
  json::Value metadata = json::Value::object();
  if (u->is_object())
    if (auto it = u->find("app_metadata"); it != u->end() && it->is_object()) metadata = *it;
  json::Value org_obj = json::Value::object();
  // If the organization has no entry, or one that is not an object, a fresh object takes its
  // place.
  if (auto it = metadata.find(org.String()); it != metadata.end() && it->is_object()) org_obj = *it;
  json::Value kept = json::Value::array();
  json::Value scopes = rs->is_object() && rs->contains("scopes") ? (*rs)["scopes"] : json::Value::array();
  // Keeps only permissions the region's resource server offers; others are dropped without an
  // error. With "query:region" and "other" asked for and only the first offered, ["query:region"]
  // is stored. An empty input stores an empty list, which withdraws the user's permissions on this
  // region.
  for (const auto& p : permissions)
    if (scopes.is_array())
      for (const auto& s : scopes)
        if (Text(s, "value") == p) kept.push_back(p);
  org_obj[region.String()] = kept;
  metadata[org.String()] = org_obj;
  if (auto r = api_->Call(ctx, "PATCH", "users/" + Seg(user), json::Value{{"app_metadata", metadata}}); !r)
    return Fail(r.error().err);
  return {};
}

// Reads the list that SetRegionPermissions stores. A missing or wrongly shaped level on the way,
// be it metadata, organization or region, means no permissions and gives an empty list; an entry
// that is not a string is an error.
Result<std::vector<std::string>> ProviderClient::GetRegionPermissions(const Context& ctx, const ID& org,
                                                                      const ID& region, const ID& user) {
  auto u = api_->Call(ctx, "GET", "users/" + Seg(user));
  if (!u) return Fail(Reformat("Failed to load user info: ", u.error()));
  std::vector<std::string> out;
  // Points into the answer to avoid a copy, and so is valid only as long as u is.
  const json::Value* metadata = nullptr;
  if (u->is_object())
    if (auto it = u->find("app_metadata"); it != u->end() && it->is_object()) metadata = &*it;
  if (!metadata) return out;
  auto o = metadata->find(org.String());
  if (o == metadata->end() || !o->is_object()) return out;
  auto r = o->find(region.String());
  if (r == o->end() || !r->is_array()) return out;
  for (const auto& p : *r) {
    if (!p.is_string()) return Fail(Around("Found perm that is not type string: ", ErrAuth0Data));
    out.push_back(p.get<std::string>());
  }
  return out;
}

// --- Proxies -------------------------------------------------------------------------

PartialResult<Proxy> ProviderClient::CreateProxy(const Context& ctx, const ID& region, const Proxy& proxy) {
  // Registers a proxy in two steps: an application for it, then a grant that lets this application
  // upload to the region. Name and description are sent only if set.
  json::Ordered body = json::Ordered::object();
  if (proxy.Name) body["name"] = *proxy.Name;
  if (proxy.Description) body["description"] = *proxy.Description;
  body["is_first_party"] = true;
  body["oidc_conformant"] = true;
  // With client_credentials the proxy can obtain tokens using its own ID and secret, without a
  // user logging in.
  body["grant_types"] = {"refresh_token", "client_credentials"};
  body["app_type"] = "non_interactive";
  auto app = api_->Call(ctx, "POST", "clients", body);
  if (!app) return {proxy, Reformat("Failed to create client for proxy: ", app.error())};
  // The ID is filled in before the grant is requested, so if that fails the caller still learns
  // which application was created.
  Proxy out = proxy;
  out.ID = ID(Text(*app, "client_id"));
  // The audience is the region's ID because CreateRegion registers it as the API identifier. The
  // scope limits the proxy to uploading.
  json::Value grant{{"client_id", out.ID.String()}, {"audience", region.String()}, {"scope", {"upload:region"}}};
  if (auto r = api_->Call(ctx, "POST", "client-grants", grant); !r)
    return {out, Reformat("Failed to create client grant for proxy: ", r.error())};
  return {out, std::nullopt};
}

// Wraps the provider's whole object; ClientID and ClientSecret read their values from it on
// demand.
Result<Application> ProviderClient::GetProxy(const Context& ctx, const ID& proxy) {
  auto app = api_->Call(ctx, "GET", "clients/" + Seg(proxy));
  if (!app) return Fail(Reformat("Could not read client: ", app.error()));
  return Application{*app};
}

// The answer is the application with its new secret, which the caller reads through ClientSecret.
Result<Application> ProviderClient::RotateSecret(const Context& ctx, const ID& proxy) {
  auto app = api_->Call(ctx, "POST", "clients/" + Seg(proxy) + "/rotate-secret");
  if (!app) return Fail(Reformat("Could not rorate client secret: ", app.error()));
  return Application{*app};
}

Status ProviderClient::DeleteProxy(const Context& ctx, const ID& proxy) {
  if (auto r = api_->Call(ctx, "DELETE", "clients/" + Seg(proxy)); !r)
    return Fail(Reformat("Could not delete proxy: ", r.error()));
  return {};
}

}  // namespace nta::clients::auth0
