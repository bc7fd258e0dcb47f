/*
 * Turns proxy tokens into '$'-separated text and back, and obtains access tokens for the
 * client-credentials kind. Deserialize splits the text and picks the class by its kind number; the
 * Serialize methods write the same layout. In Auth0ProxyToken the access token, proxy ID and
 * regions all go through getState, which reuses the stored state until shortly before expiry and
 * otherwise has fetchState request a new one. That state is immutable and swapped atomically, with
 * no lock around the request, so concurrent callers may each fetch and the last store stays.
 */
#include "auth/proxy_token.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "auth/encoding.h"
#include "auth/lib.h"
#include "error_utils/error_utils.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace nta::auth {
namespace {

// A null pointer means that the claim is missing, which error texts keep apart from a claim
// present with the JSON value null. The default covers the signed, unsigned and floating number
// types.
std::string JSONTypeName(const json::Value* v) {
  if (v == nullptr) return "absent";
  switch (v->type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "boolean";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    case json::Value::value_t::binary: return "binary";
    case json::Value::value_t::discarded: return "discarded";
    default: return "number";
  }
}

// Go-style signed decimal: an optional sign and digits only.
Result<int64_t> ParseKind(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no '+' and, for an unsigned target,
  // no '-' either. Only one is removed, so "+-1" is a syntax error.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Syntax is judged before range: on overflow from_chars still moves `ptr` past all the digits,
  // so twenty nines followed by "x" is reported as invalid syntax, not as out of range.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size())
    return Fail(fmt::format("parsing token kind {}: invalid syntax", json::Quote(text)));
  if (ec == std::errc::result_out_of_range || value > uint64_t(INT64_MAX) + (negative ? 1 : 0))
    return Fail(fmt::format("parsing token kind {}: value out of range", json::Quote(text)));
  return negative ? -int64_t(value) : int64_t(value);
}

// Adds the field's name to a decoding failure, so the caller learns which part of the token was
// malformed.
Result<std::string> DecodeField(std::string_view part, std::string_view what) {
  auto decoded = Base64StdDecode(part);
  if (!decoded) return Fail(fmt::format("Failed to decode {}: {}", what, decoded.error().Text()));
  return decoded;
}

}  // namespace

// The leading '$' gives Deserialize an empty first part, which is why it finds the kind at index
// 1. Base64 has no '$' in its alphabet, so no field can break the split. Field order must match
// Deserialize.
SerializedProxyToken BasicAuthProxyToken::Serialize() const {
  return fmt::format("${}${}${}${}", kTokenKindBasic, Base64StdEncode(Username), Base64StdEncode(Password),
                     Base64StdEncode(ProxyID.String()));
}

// No state is stored yet, so the first call that needs an access token fetches one; credentials
// are not tried out here.
Auth0ProxyToken::Auth0ProxyToken(std::string client_id, std::string client_secret, std::string issuer,
                                 std::string audience)
    : ClientID(std::move(client_id)),
      ClientSecret(std::move(client_secret)),
      Issuer(std::move(issuer)),
      Audience(std::move(audience)),
      client_(std::make_shared<http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(60)})) {}

Auth0ProxyToken::~Auth0ProxyToken() = default;

// The connect timeout is lowered to `timeout` when its default is longer, but never raised. A
// fetch already under way keeps the old client.
void Auth0ProxyToken::SetTimeoutForTesting(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.connect_timeout = std::min(options.connect_timeout, timeout);
  client_ = std::make_shared<http::Client>(options);
}

// Base64 hides nothing: the result contains the client secret in readable form and must be handled
// as a secret. String() is the form meant for messages.
SerializedProxyToken Auth0ProxyToken::Serialize() const {
  return fmt::format("${}${}${}${}${}", kTokenKindClientCredentials, Base64StdEncode(ClientID),
                     Base64StdEncode(ClientSecret), Base64StdEncode(Issuer), Base64StdEncode(Audience));
}

std::string Auth0ProxyToken::String() const {
  return fmt::format("{{ClientID:{} ClientSecret:(redacted) Issuer:{} Audience:{}}}", ClientID, Issuer, Audience);
}

Result<std::string> Auth0ProxyToken::TokenURL() const {
  auto invalid = [&](std::string_view why) {
    return Fail(Error(fmt::format("Failed to parse issuer as a valid URL: {}", why)));
  };
  std::string_view url = Issuer;
  // The unsigned type matters: as a negative plain char, a byte from 0x80 up would count as below
  // 0x21 and be refused.
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f) return invalid("invalid control character or space in URL");
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return invalid("missing scheme");
  std::string_view scheme = url.substr(0, scheme_end);
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return invalid("invalid scheme");
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment goes first, so that a '?' behind the '#' is not taken for the start of a query.
  std::string_view fragmentless = rest.substr(0, rest.find('#'));
  size_t host_end = fragmentless.find_first_of("/?");
  std::string_view host = fragmentless.substr(0, host_end);
  if (host.empty()) return invalid("missing host");
  std::string query;
  // The query keeps its '?', so the format below needs no separator and an issuer without a query
  // leaves nothing behind.
  if (auto q = fragmentless.find('?'); q != std::string_view::npos) query = std::string(fragmentless.substr(q));
  return fmt::format("{}://{}/oauth/token{}", scheme, host, query);
}

Result<std::shared_ptr<const Auth0ProxyToken::State>> Auth0ProxyToken::getState() const {
  std::shared_ptr<const State> current = state_.load(std::memory_order_acquire);
  if (current) {
    // Renews ahead of expiry so that a token does not run out while in use. With expiry T and
    // margin m, the state is reused up to and including T - m.
    if (!(time::Time::Now() > current->expires.Add(-kAccessTokenRenewMargin))) return current;
  }
  return fetchState();
}

// Stores the new state as its very last step, so any failure leaves the previous one in place and
// the next call that finds it stale tries again.
Result<std::shared_ptr<const Auth0ProxyToken::State>> Auth0ProxyToken::fetchState() const {
  LOG_INFO("Getting new access token, as old one expired / never existed");
  // Keys in byte order, which is the order the token endpoint documents.
  json::Value body = {{"audience", Audience},
                      {"client_id", ClientID},
                      {"client_secret", ClientSecret},
                      {"grant_type", "client_credentials"}};
  auto url = TokenURL();
  NTA_TRY(url);

  http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::Encode(body);
  // The local copy keeps the client alive for the whole request, even if SetTimeoutForTesting
  // replaces the member meanwhile.
  std::shared_ptr<http::Client> client = client_;
  // The background context carries no caller's cancellation, so only the client's own timeout ends
  // a request that gets no answer.
  auto response = client->Do(Context::Background(), request);
  NTA_TRY(response);

  if (response->status != 200) {
    LOG_INFO("Response body from failed Auth0 request: {}", response->body);
    return std::unexpected(error_utils::InvalidStatusCode(response->status, Error(response->body)));
  }
  auto parsed = json::Parse(response->body);
  if (!parsed) return std::unexpected(BodyFreeDecodeError(parsed.error()));
  if (!parsed->is_object()) return Fail("token answer is not a JSON object");
  // A missing or null "access_token" leaves this empty; ReadAccessTokenClaims then finds no dots
  // in it and returns the invalid-JWT error.
  std::string access_token;
  if (auto it = parsed->find("access_token"); it != parsed->end() && !it->is_null()) {
    if (!it->is_string()) return Fail("token answer: \"access_token\" is not a string");
    access_token = it->get<std::string>();
  }
  auto claims = ReadAccessTokenClaims(access_token);
  NTA_TRY(claims);
  // Expiry and region come from the token's own claims, not from other fields of the answer. The
  // state is complete before the release store, so a reader's acquire load never sees it half
  // built.
  auto state = std::make_shared<const State>(State{access_token, claims->expires, claims->region});
  state_.store(state, std::memory_order_release);
  return state;
}

Result<std::string> Auth0ProxyToken::AccessToken() const {
  auto state = getState();
  NTA_TRY(state);
  return (*state)->accessToken;
}

// Success yields an empty ID. The state is requested only so that credentials that do not work
// show up as an error.
Result<types::ID> Auth0ProxyToken::GetProxyID() const {
  auto state = getState();
  NTA_TRY_WRAP(state, "Could not get proxy ID using client creds and Auth0");
  return types::ID();
}

Result<std::vector<types::ID>> Auth0ProxyToken::GetRegions() const {
  auto state = getState();
  NTA_TRY(state);
  return std::vector<types::ID>{(*state)->region};
}

// Reads the claims without checking the signature, so the result may guide renewal and region
// choice but proves nothing about who issued the token.
Result<UnverifiedClaims> ReadAccessTokenClaims(std::string_view token) {
  auto first = token.find('.');
  // The payload lies between the first two dots: "a.b.c" gives "b". With fewer than two dots
  // `second` is npos.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) {
    LOG_INFO("Invalid JWT used as an access token.");
    return Fail(error_utils::ErrInvalidJWT);
  }
  std::string_view payload = token.substr(first + 1, second - first - 1);
  auto decoded = Base64RawURLDecode(payload);
  if (!decoded)
    return Fail(Error(fmt::format("Could not decode claims on JWT: {} - {}", payload, decoded.error().Text()),
                      decoded.error()));
  auto claims = json::Parse(*decoded);
  NTA_TRY(claims);
  if (!claims->is_object()) return Fail("JWT claims are not a JSON object");

  // `contains` comes first because operator[] on a mutable object would insert a null entry for a
  // missing key, and "absent" would then be reported as "null".
  const json::Value* exp = claims->contains("exp") ? &(*claims)["exp"] : nullptr;
  if (exp == nullptr || !exp->is_number())
    return Fail(Error(fmt::format("Exp claim missing or not a number - type: {} - {}", JSONTypeName(exp),
                                  error_utils::ErrInvalidJWT.Text()),
                      error_utils::ErrInvalidJWT));
  // The audience is used as the one region ID, so a list of audiences is refused here.
  const json::Value* aud = claims->contains("aud") ? &(*claims)["aud"] : nullptr;
  if (aud == nullptr || !aud->is_string())
    return Fail(Error(fmt::format("Aud claim missing or not a string - type: {} - {}", JSONTypeName(aud),
                                  error_utils::ErrInvalidJWT.Text()),
                      error_utils::ErrInvalidJWT));
  // Clamp what a time point cannot hold; such a token is simply never (or always) fresh.
  constexpr int64_t kMaxSeconds = 9'000'000'000;
  int64_t seconds;
  // Unsigned must be tested first, since is_number_integer is true for unsigned values too. Read
  // as int64_t, 18446744073709551615 would become -1 and look long expired; here it is clamped to
  // 9000000000.
  if (exp->is_number_unsigned()) {
    seconds = int64_t(std::min<uint64_t>(exp->get<uint64_t>(), uint64_t(kMaxSeconds)));
  } else if (exp->is_number_integer()) {
    seconds = std::clamp<int64_t>(exp->get<int64_t>(), -kMaxSeconds, kMaxSeconds);
  } else {
    double d = exp->get<double>();
    if (std::isnan(d)) d = 0;
    // Clamped before the conversion, because casting a double outside int64_t's range is
    // undefined: 1e300 becomes 9000000000. Fractions are cut off.
    seconds = int64_t(std::clamp<double>(d, -double(kMaxSeconds), double(kMaxSeconds)));
  }
  return UnverifiedClaims{time::Time::FromUnix(seconds), types::ID(aud->get<std::string>())};
}

Result<ProxyTokenPtr> Deserialize(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  // Whitespace is dropped anywhere, even inside a field, so a token wrapped over several lines
  // still reads.
  for (char c : text)
    if (c != '\n' && c != ' ' && c != '\t') cleaned += c;

  // The parts are views into `cleaned`, which must stay unchanged from here on.
  std::vector<std::string_view> parts;
  std::string_view rest = cleaned;
  // Keeps empty parts, so the counts below are exact: "$k$u$p$x" gives "", "k", "u", "p", "x",
  // five parts, and a further '$' at the end would make six.
  while (true) {
    auto pos = rest.find('$');
    parts.push_back(rest.substr(0, pos));
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  if (parts.size() < 2) return Fail(error_utils::ErrTokenFormat);
  auto kind = ParseKind(parts[1]);
  NTA_TRY(kind);

  if (*kind == kTokenKindBasic) {
    if (parts.size() != 5) return Fail(error_utils::ErrTokenFormat);
    auto user = DecodeField(parts[2], "username");
    NTA_TRY(user);
    auto password = DecodeField(parts[3], "password");
    NTA_TRY(password);
    auto proxy = DecodeField(parts[4], "proxy ID");
    NTA_TRY(proxy);
    // The constructor takes the fields in the reverse of their order in the text. User and
    // password are both strings, so swapping them would compile.
    return std::make_shared<BasicAuthProxyToken>(types::ID(*proxy), *password, *user);
  }
  if (*kind == kTokenKindClientCredentials) {
    if (parts.size() != 6) return Fail(error_utils::ErrTokenFormat);
    auto id = DecodeField(parts[2], "client ID");
    NTA_TRY(id);
    auto secret = DecodeField(parts[3], "client secret");
    NTA_TRY(secret);
    auto issuer = DecodeField(parts[4], "issuer");
    NTA_TRY(issuer);
    auto audience = DecodeField(parts[5], "audience");
    NTA_TRY(audience);
    // The issuer is not checked here; one that is not a valid URL fails at the first fetch, in
    // TokenURL.
    return std::make_shared<Auth0ProxyToken>(*id, *secret, *issuer, *audience);
  }
  // Reached by a kind that is a proper number but not a known one; text that is no number has
  // already failed in ParseKind.
  return Fail(error_utils::ErrTokenType);
}

}  // namespace nta::auth
