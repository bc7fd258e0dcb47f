#include "clients/assets/assets.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs/fs.h"
#include "utils/jws.h"

namespace nta::clients::assets {

struct Client::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Fail(fmt::format("read {}: is a directory", path));
  auto text = fs::ReadFile(path);
  if (!text) {
    return Fail(fmt::format("{} {}: cannot read the credentials file", text.error().opening ? "open" : "read", path));
  }
  return std::move(*text);
}

// The service's error object {"error": {"code", "message", "status"}}, else the body.
std::string ErrorText(int status, std::string_view body) {
  if (auto doc = json::Parse(body); doc && doc->is_object()) {
    auto e = doc->find("error");
    if (e != doc->end() && e->is_object()) {
      std::string message = e->value("message", "");
      std::string code = e->value("status", "");
      if (!message.empty() || !code.empty()) return fmt::format("status {} {}: {}", status, code, http::QuoteBody(message));
    }
  }
  return fmt::format("status {}: {}", status, http::QuoteBody(body));
}

std::string DefaultCredentialsFile() {
  if (const char* p = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); p && *p) return p;
  if (const char* home = std::getenv("HOME"); home && *home) {
    auto well_known = std::filesystem::path(home) / ".config" / "gcloud" / "application_default_credentials.json";
    std::error_code ec;
    if (std::filesystem::exists(well_known, ec)) return well_known.string();
  }
  return "";
}

}  // namespace

Result<ServiceAccountKey> ReadKeyFile(const std::string& path) {
  auto text = ReadFile(path);
  NTA_TRY(text);
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return Fail(fmt::format("credentials file {} is not a JSON object", path));
  std::string type = doc->value("type", "");
  if (type != "service_account")
    return Fail(fmt::format("credentials file {} holds credentials of type \"{}\"; only \"service_account\" keys are "
                            "supported",
                            path, type));
  ServiceAccountKey key;
  try {
    key.client_email = doc->value("client_email", "");
    key.private_key = doc->value("private_key", "");
    key.private_key_id = doc->value("private_key_id", "");
    key.token_uri = doc->value("token_uri", "https://oauth2.googleapis.com/token");
  } catch (const std::exception&) {
    return Fail(fmt::format("credentials file {}: a member has the wrong type", path));
  }
  if (key.client_email.empty()) return Fail(fmt::format("credentials file {} has no client_email", path));
  if (key.private_key.empty()) return Fail(fmt::format("credentials file {} has no private_key", path));
  return key;
}

Client::Client(Options options, ServiceAccountKey key, std::unique_ptr<Key> pkey)
    : options_(std::move(options)), key_(std::move(key)), pkey_(std::move(pkey)) {
  http::ClientOptions o;
  o.timeout = options_.timeout;
  o.max_response_bytes = size_t{64} << 20;
  http_ = std::make_shared<http::Client>(o);
}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(const Context& ctx, const Options& options) {
  std::string file = options.credentials_file.empty() ? DefaultCredentialsFile() : options.credentials_file;
  if (file.empty()) return Fail("could not find default credentials");
  auto key = ReadKeyFile(file);
  NTA_TRY(key);
  BIO* bio = BIO_new_mem_buf(key->private_key.data(), static_cast<int>(key->private_key.size()));
  if (!bio) return Fail("cannot read the private key");
  auto pkey = std::make_unique<Key>();
  pkey->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey->pkey) return Fail(fmt::format("credentials file {}: private_key is not a PEM private key", file));
  if (EVP_PKEY_base_id(pkey->pkey) != EVP_PKEY_RSA)
    return Fail(fmt::format("credentials file {}: private_key is not an RSA key", file));
  Options o = options;
  if (o.endpoint.empty()) o.endpoint = std::string(kPublicEndpoint);
  while (!o.endpoint.empty() && o.endpoint.back() == '/') o.endpoint.pop_back();
  return std::shared_ptr<Client>(new Client(std::move(o), std::move(*key), std::move(pkey)));
}

Result<std::string> Client::Token(const Context& ctx) const {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < token_expiry_) return token_;
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  json::Ordered header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_.private_key_id.empty()) header["kid"] = key_.private_key_id;
  json::Ordered claims = {{"iss", key_.client_email}, {"scope", kScope}, {"aud", key_.token_uri},
                          {"exp", iat + 3600},        {"iat", iat}};
  std::string input = utils::Base64URL(json::Encode(header)) + "." + utils::Base64URL(json::Encode(claims));
  auto sig = utils::SignRS256(pkey_->pkey, input);
  if (!sig) return Fail("cannot sign the token assertion");
  std::string assertion = input + "." + *sig;

  http::Request req;
  req.method = "POST";
  req.url = key_.token_uri;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = "grant_type=" + http::EscapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer", true) +
             "&assertion=" + http::EscapeQuery(assertion, true);
  calls_.fetch_add(1);
  auto resp = http_->Do(ctx, req);
  NTA_TRY_WRAP(resp, "token request to {}", key_.token_uri);
  if (resp->status != 200)
    return Fail(fmt::format("token request to {}: {}", key_.token_uri, http::QuoteBody(resp->body)));
  auto doc = json::Parse(resp->body);
  if (!doc || !doc->is_object() || !doc->contains("access_token") || !(*doc)["access_token"].is_string())
    return Fail(fmt::format("token request to {}: the answer holds no access_token", key_.token_uri));
  token_ = (*doc)["access_token"].get<std::string>();
  int64_t expires = 3600;
  if (auto it = doc->find("expires_in"); it != doc->end() && it->is_number_integer()) expires = it->get<int64_t>();
  // Renewed a minute early, so a request never leaves with a token about to lapse.
  token_expiry_ = now + std::chrono::seconds(std::max<int64_t>(0, expires - 60));
  return token_;
}

Result<SearchPage> Client::Search(const Context& ctx, const std::string& scope, const std::string& page_token) const {
  auto token = Token(ctx);
  NTA_TRY(token);
  http::Request req;
  req.url = fmt::format("{}/v1/{}:searchAllResources", options_.endpoint, EscapeScope(scope));
  std::string sep = "?";
  if (options_.page_size > 0) {
    req.url += fmt::format("{}pageSize={}", sep, options_.page_size);
    sep = "&";
  }
  if (!page_token.empty()) req.url += sep + "pageToken=" + http::EscapeQuery(page_token);
  req.bearer = *token;
  calls_.fetch_add(1);
  auto resp = http_->Do(ctx, req);
  NTA_TRY_WRAP(resp, "asset search in {}", scope);
  if (resp->status != 200) return Fail(fmt::format("asset search in {}: {}", scope, ErrorText(resp->status, resp->body)));
  auto doc = json::Parse(resp->body);
  NTA_TRY_WRAP(doc, "asset search in {}: the answer is not JSON", scope);
  if (!doc->is_object()) return Fail(fmt::format("asset search in {}: the answer is not an object", scope));
  SearchPage page;
  if (auto it = doc->find("results"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return Fail(fmt::format("asset search in {}: \"results\" is not a list", scope));
    page.results = std::move(*it);
  }
  if (auto it = doc->find("nextPageToken"); it != doc->end() && it->is_string()) page.next_page_token = it->get<std::string>();
  return page;
}

Result<std::optional<json::Value>> SearchIterator::Next(const Context& ctx) {
  while (pos_ >= page_.size()) {
    if (started_ && !more_) return std::optional<json::Value>();
    auto page = client_->Search(ctx, scope_, next_);
    NTA_TRY(page);
    started_ = true;
    ++pages_;
    page_ = std::move(page->results);
    pos_ = 0;
    next_ = std::move(page->next_page_token);
    more_ = guard_.More(page_.size(), next_);
  }
  return std::optional<json::Value>(std::move(page_[pos_++]));
}

std::string EscapeScope(std::string_view scope) {
  std::string out;
  while (true) {
    auto slash = scope.find('/');
    out += http::EscapePathSegment(scope.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    scope.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace nta::clients::assets
