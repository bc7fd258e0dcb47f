#include "clients/slack/slack.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::clients::slack {
namespace {

// ---- decoding ---------------------------------------------------------------------

const char* KindOf(const json::Value& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Reads the members of one JSON object into a record the way the standard decoder
// does: absent and null members are left alone, unknown members ignored, a member of
// another type fails. Errors name the member and the types, never the value (a reply
// holds the access token).
class Reader {
 public:
  Reader(const json::Value& v, std::string_view record) : v_(v), record_(record) {
    if (!v.is_object()) err_ = fmt::format("json: cannot unmarshal {} into a value of type {}", KindOf(v), record);
  }

  Reader& Str(const char* key, std::string& out) {
    if (const json::Value* m = Member(key, "string", [](const json::Value& x) { return x.is_string(); }))
      out = m->get<std::string>();
    return *this;
  }
  Reader& Bool(const char* key, bool& out) {
    if (const json::Value* m = Member(key, "bool", [](const json::Value& x) { return x.is_boolean(); }))
      out = m->get<bool>();
    return *this;
  }
  Reader& Int(const char* key, int64_t& out) {
    if (const json::Value* m = Member(key, "int", [](const json::Value& x) {
          return x.is_number_integer() &&
                 (!x.is_number_unsigned() || x.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
        }))
      out = m->get<int64_t>();
    return *this;
  }
  Reader& StrList(const char* key, std::vector<std::string>& out) {
    if (const json::Value* m = Member(key, "[]string", [](const json::Value& x) {
          return x.is_array() && std::all_of(x.begin(), x.end(), [](const json::Value& e) {
                   return e.is_string() || e.is_null();
                 });
        })) {
      out.clear();
      for (const auto& e : *m) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
    return *this;
  }
  // A nested record through its own reader function.
  template <typename F>
  Reader& Obj(const char* key, std::string_view type, F&& fill) {
    if (!err_.empty()) return *this;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return *this;
    Reader inner(*it, type);
    fill(inner);
    if (!inner.err_.empty()) err_ = inner.err_;
    return *this;
  }

  Status Done() const {
    if (err_.empty()) return {};
    return Fail(err_);
  }

 private:
  template <typename Pred>
  const json::Value* Member(const char* key, const char* type, Pred ok) {
    if (!err_.empty()) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    if (!ok(*it)) {
      err_ = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindOf(*it), record_, key, type);
      return nullptr;
    }
    return &*it;
  }

  const json::Value& v_;
  std::string record_;
  std::string err_;
};

// ---- texts quoted in errors ---------------------------------------------------------

// A body quoted in an error: cut short, tokens masked. Slack tokens start "xox?-"; a
// truncated or malformed success reply may still hold one under its key.
std::string Quote(std::string_view body) {
  std::string text(body.substr(0, std::min(body.size(), kMaxQuotedBytes)));
  static const RE2 kToken(R"((xox[a-z]-)[A-Za-z0-9-]+)");
  static const RE2 kMember(R"re(("(?:access_token|refresh_token)"\s*:\s*")[^"]*)re");
  RE2::GlobalReplace(&text, kToken, R"(\1****)");
  RE2::GlobalReplace(&text, kMember, R"(\1****)");
  if (body.size() > kMaxQuotedBytes) text += "... (truncated)";
  return text;
}

nta::Error BadBody(std::string_view body) { return nta::Error("bad request: HTTP body " + Quote(body)); }

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void SetHeader(http::Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(name, value);
}

// ---- URLs ----------------------------------------------------------------------------

nta::Error ParseError(std::string_view text, std::string_view reason) {
  return nta::Error(fmt::format("parse {}: {}", json::Quote(text), reason));
}

bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

Status CheckPort(std::string_view text, std::string_view port) {
  // port is ":digits" or empty
  if (port.empty()) return {};
  for (char c : port.substr(1))
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return Fail(ParseError(text, fmt::format("invalid port {} after host", json::Quote(port))));
  return {};
}

Status CheckAuthority(std::string_view text, std::string_view authority) {
  std::string_view host = authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(ParseError(text, "missing ']' in host"));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      return Fail(ParseError(text, fmt::format("invalid port {} after host", json::Quote(rest))));
    return CheckPort(text, rest);
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) return CheckPort(text, host.substr(colon));
  return {};
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  bool trailing = false;
  size_t i = absolute ? 1 : 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

}  // namespace

// ---- records -------------------------------------------------------------------------

json::Ordered ResponseMetadata::ToJSON() const {
  json::Ordered o;
  o["next_cursor"] = Cursor;
  o["messages"] = Messages.empty() ? json::Ordered(nullptr) : json::Ordered(Messages);
  o["warnings"] = Warnings.empty() ? json::Ordered(nullptr) : json::Ordered(Warnings);
  return o;
}

Status SlackResponse::DecodeEnvelope(const json::Value& v) {
  return Reader(v, "SlackResponse")
      .Bool("ok", Ok)
      .Str("error", Error)
      .Obj("response_metadata", "ResponseMetadata",
           [&](Reader& r) {
             r.Str("next_cursor", ResponseMetadata.Cursor)
                 .StrList("messages", ResponseMetadata.Messages)
                 .StrList("warnings", ResponseMetadata.Warnings);
           })
      .Done();
}

void SlackResponse::WriteEnvelope(json::Ordered& out) const {
  out["ok"] = Ok;
  out["error"] = Error;
  out["response_metadata"] = ResponseMetadata.ToJSON();
}

Status SlackResponse::Decode(const json::Value& v) { return DecodeEnvelope(v); }

json::Ordered SlackResponse::ToJSON() const {
  json::Ordered o;
  WriteEnvelope(o);
  return o;
}

Status OAuthV2Response::Decode(const json::Value& v) {
  auto own = Reader(v, "OAuthV2Response")
                 .Str("access_token", AccessToken)
                 .Str("token_type", TokenType)
                 .Str("scope", Scope)
                 .Str("bot_user_id", BotUserID)
                 .Str("app_id", AppID)
                 .Obj("team", "OAuthV2ResponseTeam", [&](Reader& r) { r.Str("id", Team.ID).Str("name", Team.Name); })
                 .Obj("incoming_webhook", "OAuthResponseIncomingWebhook",
                      [&](Reader& r) {
                        r.Str("url", IncomingWebhook.URL)
                            .Str("channel", IncomingWebhook.Channel)
                            .Str("channel_id", IncomingWebhook.ChannelID)
                            .Str("configuration_url", IncomingWebhook.ConfigurationURL);
                      })
                 .Obj("enterprise", "OAuthV2ResponseEnterprise",
                      [&](Reader& r) { r.Str("id", Enterprise.ID).Str("name", Enterprise.Name); })
                 .Obj("authed_user", "OAuthV2ResponseAuthedUser",
                      [&](Reader& r) {
                        r.Str("id", AuthedUser.ID)
                            .Str("scope", AuthedUser.Scope)
                            .Str("access_token", AuthedUser.AccessToken)
                            .Int("expires_in", AuthedUser.ExpiresIn)
                            .Str("refresh_token", AuthedUser.RefreshToken)
                            .Str("token_type", AuthedUser.TokenType);
                      })
                 .Str("refresh_token", RefreshToken)
                 .Int("expires_in", ExpiresIn)
                 .Done();
  if (!own) return own;
  return DecodeEnvelope(v);
}

json::Ordered OAuthV2Response::ToJSON() const {
  json::Ordered o;
  o["access_token"] = AccessToken;
  o["token_type"] = TokenType;
  o["scope"] = Scope;
  o["bot_user_id"] = BotUserID;
  o["app_id"] = AppID;
  o["team"] = json::Ordered{{"id", Team.ID}, {"name", Team.Name}};
  json::Ordered hook;
  hook["url"] = IncomingWebhook.URL;
  hook["channel"] = IncomingWebhook.Channel;
  if (!IncomingWebhook.ChannelID.empty()) hook["channel_id"] = IncomingWebhook.ChannelID;
  hook["configuration_url"] = IncomingWebhook.ConfigurationURL;
  o["incoming_webhook"] = std::move(hook);
  o["enterprise"] = json::Ordered{{"id", Enterprise.ID}, {"name", Enterprise.Name}};
  json::Ordered user;
  user["id"] = AuthedUser.ID;
  user["scope"] = AuthedUser.Scope;
  user["access_token"] = AuthedUser.AccessToken;
  user["expires_in"] = AuthedUser.ExpiresIn;
  user["refresh_token"] = AuthedUser.RefreshToken;
  user["token_type"] = AuthedUser.TokenType;
  o["authed_user"] = std::move(user);
  o["refresh_token"] = RefreshToken;
  o["expires_in"] = ExpiresIn;
  WriteEnvelope(o);
  return o;
}

Status AuthTestResponse::Decode(const json::Value& v) {
  if (auto env = DecodeEnvelope(v); !env) return env;
  return Reader(v, "AuthTestResponse")
      .Str("url", URL)
      .Str("team", Team)
      .Str("user", User)
      .Str("team_id", TeamID)
      .Str("user_id", UserID)
      .Str("enterprise_id", EnterpriseID)
      .Str("bot_id", BotID)
      .Done();
}

json::Ordered AuthTestResponse::ToJSON() const {
  json::Ordered o;
  WriteEnvelope(o);
  o["url"] = URL;
  o["team"] = Team;
  o["user"] = User;
  o["team_id"] = TeamID;
  o["user_id"] = UserID;
  if (!EnterpriseID.empty()) o["enterprise_id"] = EnterpriseID;
  o["bot_id"] = BotID;
  return o;
}

// ---- URLs ------------------------------------------------------------------------------

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Fail(ParseError(text, "net/url: invalid control character in URL"));
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  URL u;
  // A scheme is letters, digits, "+", "-", "." up to the first ":", starting with a letter.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Fail(ParseError(text, "missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      rest = rest.substr(i + 1);
      break;
    }
    if (!SchemeChar(c, i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    NTA_TRY(CheckAuthority(text, authority));
    u.Authority = std::string(authority);
    u.HasAuthority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (u.Scheme.empty()) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/'))
      return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
  }
  u.Path = std::string(rest);
  return u;
}

std::string URL::Resolve(std::string_view ref) const {
  std::string_view path = ref;
  std::string_view query;
  bool has_query = false;
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    path = ref.substr(0, q);
    query = ref.substr(q + 1);
    has_query = true;
  }
  std::string merged;
  if (path.starts_with('/')) {
    merged = std::string(path);
  } else if (HasAuthority && Path.empty()) {
    merged = "/" + std::string(path);
  } else {
    auto last = Path.rfind('/');
    merged = (last == std::string::npos ? std::string() : Path.substr(0, last + 1)) + std::string(path);
  }
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (HasAuthority) out += "//" + Authority;
  out += RemoveDotSegments(merged);
  if (has_query) {
    out += '?';
    out += query;
  }
  return out;
}

std::string EscapeQueryValue(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~:/?@!$'()*,;";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// ---- the client ------------------------------------------------------------------------

Status SlackClient::Request(std::string_view method, std::string_view path, const http::Headers& headers,
                            SlackResponse& reply) const {
  std::string_view bare_path = path.substr(0, path.find('?'));
  http::Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.url = base_.Resolve(path);
  req.max_response_bytes = kMaxReplyBytes;
  SetHeader(req.headers, "Accept", "application/x-www-form-urlencoded");
  SetHeader(req.headers, "Authorization", "Basic " + Base64(client_id_ + ":" + client_secret_));
  for (const auto& [k, v] : headers) SetHeader(req.headers, k, v);

  // Slack's own deadline, whatever the caller's.
  auto ctx = Context::Background().WithTimeout(kRequestTimeout);
  auto resp = http_->Do(ctx, req);
  if (!resp) {
    // The query carries the authorization code: keep it out of the error text.
    const nta::Error& err = resp.error();
    std::string text = err.Text();
    std::string shown = base_.Resolve(bare_path);
    if (auto at = text.find(req.url); at != std::string::npos) text.replace(at, req.url.size(), shown);
    auto cause = err.Cause();
    return Fail(cause ? nta::Error(text, *cause) : nta::Error(text));
  }
  LOG_DEBUG("slack: {} {} answered {}", req.method, bare_path, resp->status);
  if (resp->status < 200 || resp->status > 299)
    return Fail(error_utils::InvalidStatusCode(resp->status, BadBody(resp->body)));
  if (resp->body.empty()) return {};
  auto parsed = json::Parse(resp->body);
  if (!parsed) return Fail(BadBody(resp->body));
  SlackResponse envelope;
  if (!envelope.Decode(*parsed)) return Fail(BadBody(resp->body));
  if (!envelope.Ok)
    return Fail(nta::Error(fmt::format("api request {} failed: {}", bare_path, envelope.Error)));
  return reply.Decode(*parsed);
}

std::tuple<std::string, OAuthV2Response, Status> SlackClient::OAuthV2Accesss(const std::string& redirect,
                                                                             const std::string& code) const {
  OAuthV2Response reply;
  std::string path = fmt::format("api/oauth.v2.access?redirect_uri={}&code={}&grant_type={}",
                                 EscapeQueryValue(redirect), EscapeQueryValue(code),
                                 EscapeQueryValue("authorization_code"));
  auto st = Request("POST", path, {}, reply);
  if (!st) return {std::string(), std::move(reply), st};
  std::string token = reply.AccessToken;
  return {std::move(token), std::move(reply), Status{}};
}

std::tuple<SlackAuthorizedStatus, AuthTestResponse, Status> SlackClient::AuthTest(const std::string& token) const {
  AuthTestResponse reply;
  auto st = Request("POST", "api/auth.test", {{"Authorization", "Bearer " + token}}, reply);
  if (!st) return {SlackAuthorizedStatus(), std::move(reply), st};
  return {SlackAuthorizedStatus(kAuthed), std::move(reply), Status{}};
}

Result<SlackClient> NewClient(const config::SlackConfig& settings, std::shared_ptr<const http::Client> http) {
  auto base = ParseURL(settings.APIEndpoint);
  NTA_TRY(base);
  return SlackClient(std::move(*base), settings.ClientID, settings.ClientSecret, std::move(http));
}

}  // namespace nta::clients::slack
