/*
 * Talks to the Cloud Storage JSON API: uploads, gzip downloads, listing, deletion and bucket
 * creation. NewClient settles the URL roots and decides once whether requests carry a token. The
 * storage operations build a request and hand it to Call, which adds the bearer token and turns an
 * answer outside 2xx into an error carrying its HTTP code; several operations read that code back
 * through APICode to tell cases such as a missing bucket apart. Tokens come from a TokenSource,
 * which signs an assertion with a service-account key or asks the metadata server, and keeps the
 * token under a lock until shortly before it expires.
 */
#include "clients/objectstorage/gcs/gcs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "error_utils/error_utils.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "utils/gzip.h"
#include "utils/jws.h"

namespace nta::clients::objectstorage::gcs {
namespace {

// Sent only in the signed assertion; the metadata request names no scope.
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.full_control";
// Both the page size asked for and the measure in ListPage of whether a page is full. The API
// returns at most 1000 objects a page, so with a larger value here even a full page would look
// like the last one.
constexpr int kPageSize = 1000;

// The HTTP code of a Google API error in the chain (0 when none).
int APICode(const Error& err) {
  auto c = err.FindCode();
  return c ? c->Code() : 0;
}

}  // namespace

// ---- tokens ---------------------------------------------------------------------------

Result<std::shared_ptr<TokenSource>> TokenSource::FromKeyFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read credentials file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto key = json::Parse(ss.str());
  if (!key || !key->is_object()) return Fail("credentials file " + path + " is not JSON");
  // Other credential types, such as "authorized_user", hold no private key to sign with and are
  // refused.
  if (key->value("type", "") != "service_account") return Fail("credentials file " + path + " is not a service-account key");
  auto ts = std::make_shared<TokenSource>();
  ts->client_email_ = key->value("client_email", "");
  ts->key_pem_ = key->value("private_key", "");
  ts->token_uri_ = key->value("token_uri", "https://oauth2.googleapis.com/token");
  // Token chooses the signing route by a non-empty `key_pem_`, so a source from a key file must
  // have one. Whether it is a valid PEM key shows only at the first signing.
  if (ts->client_email_.empty() || ts->key_pem_.empty()) return Fail("credentials file " + path + " lacks a key");
  return ts;
}

// Leaves `key_pem_` empty, which is what sends Token to the metadata server.
std::shared_ptr<TokenSource> TokenSource::FromMetadata(std::string metadata_host) {
  auto ts = std::make_shared<TokenSource>();
  ts->metadata_host_ = std::move(metadata_host);
  return ts;
}

// Builds a JWT: header and claims, each in Base64URL and joined by ".", then the signature over
// exactly that text. The token endpoint exchanges it for an access token.
Result<std::string> TokenSource::SignedAssertion(std::chrono::system_clock::time_point now) const {
  // The claims need wall-clock seconds since 1970. With iat 1700000000, exp is 1700003600: one
  // hour, the longest life the endpoint accepts.
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Ordered header{{"alg", "RS256"}, {"typ", "JWT"}};
  json::Ordered claims{{"iss", client_email_}, {"scope", kScope}, {"aud", token_uri_}, {"iat", iat}, {"exp", iat + 3600}};
  const std::string input = utils::Base64URL(json::Encode(header)) + "." + utils::Base64URL(json::Encode(claims));

  // The BIO reads `key_pem_` in place without copying it, and can be freed as soon as the key is
  // parsed.
  BIO* bio = BIO_new_mem_buf(key_pem_.data(), static_cast<int>(key_pem_.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) return Fail("credentials: private key is not PEM");
  auto sig = utils::SignRS256(pkey, input);
  // Freed before the result is looked at, so that a failed signing releases the key as well.
  EVP_PKEY_free(pkey);
  if (!sig) return Fail("credentials: signing the token request failed");
  return input + "." + *sig;
}

Result<std::string> TokenSource::Token(const Context& ctx) {
  // The lock is held during the fetch too: callers that arrive meanwhile wait and then find the
  // new token, instead of each fetching one.
  std::lock_guard lock(mu_);
  // The steady clock keeps the expiry right when the wall clock is set. After a failed fetch
  // nothing is stored, so the next call tries again.
  if (!token_.empty() && std::chrono::steady_clock::now() < expires_) return token_;
  http::Request req;
  if (!key_pem_.empty()) {
    auto assertion = SignedAssertion(std::chrono::system_clock::now());
    NTA_TRY(assertion);
    req.method = "POST";
    req.url = token_uri_;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "grant_type=" + http::EscapeQuery("urn:ietf:params:oauth:grant-type:jwt-bearer") +
               "&assertion=" + http::EscapeQuery(*assertion);
  } else {
    req.url = "http://" + metadata_host_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    // The metadata server rejects requests without this header.
    req.headers = {{"Metadata-Flavor", "Google"}};
  }
  auto resp = http_.Do(ctx, req);
  NTA_TRY_WRAP(resp, "oauth2: cannot fetch token");
  if (resp->status != 200) {
    return Fail(fmt::format("oauth2: cannot fetch token: status {}: {}", resp->status, resp->body.substr(0, 512)));
  }
  auto body = json::Parse(resp->body);
  // A non-const lookup of a missing member yields null, which is not a string, so an answer
  // without the token is caught here too.
  if (!body || !body->is_object() || !(*body)["access_token"].is_string()) {
    return Fail("oauth2: token answer has no access_token");
  }
  token_ = (*body)["access_token"].get<std::string>();
  int64_t ttl = body->value("expires_in", int64_t{3600});
  // The token is given up 60 seconds early, so that it does not expire on its way. An `expires_in`
  // of 3599 keeps it for 3539 seconds; one of 30 gives 0, and the next call fetches again.
  expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(ttl - 60, 0));
  return token_;
}

// ---- client ---------------------------------------------------------------------------

Result<std::unique_ptr<GCSObjectStorage>> GCSObjectStorage::NewClient(const config::ObjectStorageBackendConfig& cfg) {
  // Only an endpoint without a scheme makes this fail. Trouble with credentials is logged, and the
  // client is returned without a token source.
  std::unique_ptr<GCSObjectStorage> s(new GCSObjectStorage());
  s->cfg_ = cfg;
  std::string root = "https://storage.googleapis.com";
  if (!cfg.Endpoint.empty()) {
    LOG_INFO("gcs client using endpoint {}", cfg.Endpoint);
    root = cfg.Endpoint;
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (root.ends_with("/storage/v1")) root.resize(root.size() - std::string_view("/storage/v1").size());
    if (root.find("://") == std::string::npos) {
      return Fail("failed to create GCS client for ObjectStorage Backend: endpoint " + cfg.Endpoint + " has no scheme");
    }
  }
  s->api_ = root + "/storage/v1";
  s->upload_ = root + "/upload/storage/v1";

  if (cfg.DisableAuth.value_or(false)) {
    LOG_INFO("gcs client disabling authentication");
  } else {
    const char* key_file = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
    const char* metadata = std::getenv("GCE_METADATA_HOST");
    // This error stands when neither variable is set. The key file comes first, and when it cannot
    // be used the metadata host is not tried in its place.
    Result<std::shared_ptr<TokenSource>> ts = Fail("no default credentials found");
    if (key_file && *key_file) ts = TokenSource::FromKeyFile(key_file);
    else if (metadata && *metadata) ts = TokenSource::FromMetadata(metadata);
    // `tokens_` stays empty from here on, so Call sends its requests without a bearer token.
    if (!ts) {
      LOG_INFO("gcs client couldn't retrieve default credentials - using default fallback: {}", ts.error().Text());
    } else {
      // A 10-second deadline bounds the first token fetch, as the client construction.
      auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
      // The source is adopted only once it has delivered a token. That token stays cached in it
      // and serves the first requests.
      auto tok = (*ts)->Token(ctx);
      if (!tok) {
        LOG_INFO("gcs client couldn't retrieve token: {}", tok.error().Text());
      } else {
        std::string details = "gcs token details:\n";
        details += fmt::format("{}: {}\n", "oauth2.google.tokenSource", (*ts)->Kind());
        details += fmt::format("{}: {}\n", "oauth2.google.serviceAccount", (*ts)->ServiceAccount());
        // The e-mail is looked up for the log alone, also for a source made from a key file; hence
        // the default host when none is set.
        std::string host = metadata && *metadata ? metadata : "metadata.google.internal";
        http::Request req;
        req.url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/" +
                  http::EscapePathSegment((*ts)->ServiceAccount()) + "/email";
        req.headers = {{"Metadata-Flavor", "Google"}};
        // Outside Google's cloud this host may not answer, so the lookup gets short limits of its
        // own: 1 second to connect and 2 in all. Its failure only changes the logged text.
        http::Client meta(http::ClientOptions{.timeout = std::chrono::seconds(2), .connect_timeout = std::chrono::seconds(1)});
        auto email = meta.Do(ctx, req);
        if (email && email->status == 200) {
          details += fmt::format("serviceaccount email: {}\n", email->body);
        } else {
          details += fmt::format("couldn't retrieve serviceaccount email: {}\n",
                                 email ? "status " + std::to_string(email->status) : email.error().Text());
        }
        LOG_INFO("{}", details);
        // Moved last, because the details above are still read through `ts`.
        s->tokens_ = std::move(*ts);
      }
    }
  }
  // Goes through Call, so it must follow the setting of `cfg_`, `api_` and `tokens_`. Its outcome
  // is only logged.
  s->logProjectServiceAccount();
  return s;
}

// Takes the request by value, so the token and the path flag are set on its own copy. A token that
// cannot be had ends the call before anything is sent.
Result<http::Response> GCSObjectStorage::Call(const Context& ctx, http::Request req) const {
  if (tokens_) {
    auto tok = tokens_->Token(ctx);
    NTA_TRY(tok);
    req.bearer = *tok;
  }
  // Object names may contain dot segments, as in "a/../b", so the path has to go out as it was
  // built.
  req.path_as_is = true;
  auto resp = http_.Do(ctx, req);
  NTA_TRY(resp);
  if (resp->status >= 200 && resp->status < 300) return resp;
  std::string message;
  // Google's errors look like {"error": {"message": ...}}. For a body of another form, such as a
  // proxy's page, its first 256 bytes serve as the message.
  if (auto body = json::Parse(resp->body); body && body->is_object() && (*body)["error"].is_object()) {
    message = (*body)["error"].value("message", "");
  }
  if (message.empty()) message = resp->body.substr(0, 256);
  // The status travels as the error's code; APICode finds it there, so the callers need not search
  // the text for it.
  return Fail(Error::WithCode(resp->status, fmt::format("googleapi: Error {}: {}", resp->status, message)));
}

void GCSObjectStorage::logProjectServiceAccount() {
  http::Request req;
  req.url = api_ + "/projects/" + http::EscapePathSegment(cfg_.GCPProjectID) + "/serviceAccount";
  auto resp = Call(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
  std::string account;
  if (resp) {
    auto body = json::Parse(resp->body);
    if (body && body->is_object()) account = body->value("email_address", "");
  }
  if (resp && !account.empty()) {
    LOG_INFO("gcp project {} uses gcs serviceacount: {}", cfg_.GCPProjectID, account);
  } else {
    LOG_INFO("gcp project {} unable to determine gcs serviceaccount: {}", cfg_.GCPProjectID,
             resp ? std::string("no e-mail address in the answer") : resp.error().Text());
  }
}

Status GCSObjectStorage::WriteBytesToObject(const Context& ctx, const std::string& bucket, const std::string& name,
                                            std::string bytes, bool only_if_absent) {
  http::Request req;
  req.method = "POST";
  req.url = upload_ + "/b/" + http::EscapePathSegment(bucket) + "/o?uploadType=media&name=" + http::EscapeQuery(name);
  // Generation 0 stands for "no live object", so the server itself checks and writes in one step
  // and answers 412 when the name is taken. A separate check before the upload would leave a gap
  // for another writer.
  if (only_if_absent) req.url += "&ifGenerationMatch=0";
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body = std::move(bytes);
  auto resp = Call(ctx, std::move(req));
  if (resp) return {};
  std::string text = fmt::format("failed to upload {} to bucket {} via GCS Backend: {}", name, bucket, resp.error().Text());
  int code = APICode(resp.error());
  // An upload does not need the object to exist, so a 404 can only be about the bucket.
  if (code == 404) return Fail(Tagged(text, Tagged(resp.error().Text(), ErrWriteBucketMissing)));
  // A 412 means an existing object only when the condition was sent with the request.
  if (only_if_absent && code == 412) return Fail(Tagged(text, Tagged(resp.error().Text(), ErrObjectExists)));
  return Fail(Error(text, resp.error()));
}

Result<std::string> GCSObjectStorage::GetArchive(const Context& ctx, const std::string& bucket,
                                                 const std::string& name) {
  http::Request req;
  // The whole name is one path segment: "/" and dot segments stay inside it.
  req.url = api_ + "/b/" + http::EscapePathSegment(bucket) + "/o/" + http::EscapePathSegment(name) + "?alt=media";
  auto resp = Call(ctx, std::move(req));
  if (!resp) {
    if (APICode(resp.error()) == 404) {
      // A missing bucket and a missing object both answer 404, and only the message tells them
      // apart. Other wordings count as a missing object.
      if (resp.error().Text().find("bucket does not exist") != std::string::npos) {
        return Fail(error_utils::BucketNotFound(bucket));
      }
      return Fail(error_utils::ObjectNotFound(bucket, name));
    }
    return Fail(Wrap(resp.error(), "could not fetch data {} from GCS bucket {}", name, bucket));
  }
  // The header is checked first, so that data which is not gzip at all gets a different error from
  // a stream that breaks later on.
  NTA_TRY_WRAP(utils::CheckGzipHeader(resp->body), "could not unzip fact set {} from GCS bucket {}", name, bucket);
  auto plain = utils::Gunzip(resp->body);
  NTA_TRY_WRAP(plain, "could not read unzipped fact set {} from GCS bucket {}", name, bucket);
  return plain;
}

Status GCSObjectStorage::createNamedBucket(const Context& ctx, const std::string& bucket) {
  LOG_INFO("Creating bucket {} in project {}...", bucket, cfg_.GCPProjectID);
  http::Request req;
  req.method = "POST";
  req.url = api_ + "/b?project=" + http::EscapeQuery(cfg_.GCPProjectID);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Encode(json::Value{{"name", bucket}});
  auto resp = Call(ctx, std::move(req));
  // 409 means that the bucket already exists, which counts as success, so the call can be
  // repeated.
  if (resp || APICode(resp.error()) == 409) return {};
  return Fail(Wrap(resp.error(), "failed to create GCS bucket"));
}

// Asks for the bucket until it is found. Each kind of failure is retried, not just 404, and the
// last one goes into the final error; with no attempts allowed, that text is "no attempt made".
Status GCSObjectStorage::waitForBucketToExist(const Context& ctx, const std::string& bucket) {
  Error last("no attempt made");
  for (int attempt = 1; attempt <= wait_attempts; ++attempt) {
    http::Request req;
    req.url = api_ + "/b/" + http::EscapePathSegment(bucket);
    auto resp = Call(ctx, std::move(req));
    if (resp) return {};
    last = resp.error();
    // A sleep that is cut short ends the loop, so the waiting does not outlast the caller's
    // context.
    if (!ctx.SleepFor(wait_sleep)) break;
  }
  return Fail(fmt::format("timed out while waiting for bucket {} to exist, {}", bucket, last.Text()));
}

Status GCSObjectStorage::WaitForCreateNamedBucket(const Context& ctx, const std::string& bucket) {
  // Success here includes a bucket that was there before; the wait then normally ends with its
  // first request.
  if (auto st = createNamedBucket(ctx, bucket); !st) return st;
  return waitForBucketToExist(ctx, bucket);
}

Result<ListResult> GCSObjectStorage::ListPage(const Context& ctx, const std::string& bucket,
                                              const std::string& start) {
  http::Request req;
  // `startOffset` is inclusive: a listing continued from the last name received returns that name
  // again.
  req.url = api_ + "/b/" + http::EscapePathSegment(bucket) + "/o?maxResults=" + std::to_string(kPageSize) +
            "&startOffset=" + http::EscapeQuery(start);
  auto resp = Call(ctx, std::move(req));
  NTA_TRY(resp);
  auto body = json::Parse(resp->body);
  if (!body || !body->is_object()) return Fail("gcs: listing answer is not JSON");
  ListResult out;
  if (auto items = body->find("items"); items != body->end() && items->is_array()) {
    for (const auto& it : *items) {
      if (it.is_object() && it["name"].is_string()) out.names.push_back(it["name"].get<std::string>());
    }
  }
  // 1000 names leave `done` false, even if nothing follows them; 999 set it.
  out.done = out.names.size() < static_cast<size_t>(kPageSize);
  return out;
}

// A missing object is an error here too, with 404 as its code, so a caller that deletes twice has
// to allow for it.
Status GCSObjectStorage::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& name) {
  http::Request req;
  req.method = "DELETE";
  req.url = api_ + "/b/" + http::EscapePathSegment(bucket) + "/o/" + http::EscapePathSegment(name);
  auto resp = Call(ctx, std::move(req));
  NTA_TRY(resp);
  return {};
}

// Only logs the error; handling it stays with the caller.
void GCSObjectStorage::LogUploadFailure(const std::string& name, const std::string& bucket, const Error& err) const {
  LOG_INFO("upload of {} to bucket {} (project {}) failed:{}", name, bucket, cfg_.GCPProjectID, err.Text());
}

void GCSObjectStorage::LogKeystoneInit(const std::string& bucket, const std::string& name,
                                       const std::string& region) const {
  LOG_INFO("Initializing keystone in bucket {} for {} in {}...", bucket, name, region);
}

}  // namespace nta::clients::objectstorage::gcs
