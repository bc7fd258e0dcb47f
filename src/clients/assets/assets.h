// A small client of the cloud asset inventory's REST API: the search of all resources
// in a scope, authorised with a service-account key (an RS256 JWT assertion exchanged
// for an access token, which is cached until shortly before it expires).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"
#include "platform/json/json.h"
#include "platform/paging/paging.h"

namespace nta::clients::assets {

inline constexpr std::string_view kPublicEndpoint = "https://cloudasset.googleapis.com";
inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::chrono::seconds kRequestTimeout{60};

struct Options {
  // Base address of the API; empty: the public one.
  std::string endpoint;
  // A service-account key file; empty: the default credentials
  // (GOOGLE_APPLICATION_CREDENTIALS, else the user's application-default file).
  std::string credentials_file;
  // Results per page; 0 leaves the service's default.
  int page_size = 0;
  std::chrono::milliseconds timeout = kRequestTimeout;
};

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
};

// Reads a service-account key file (type "service_account").
Result<ServiceAccountKey> ReadKeyFile(const std::string& path);

// One page of search results in the REST form.
struct SearchPage {
  json::Value results = json::Value::array();
  std::string next_page_token;  // empty on the last page
};

class Client {
 public:
  // Reads the credentials and checks the key; makes no request.
  static Result<std::shared_ptr<Client>> New(const Context& ctx, const Options& options);
  // One page of searchAllResources in `scope` ("projects/p1"), from `page_token`.
  Result<SearchPage> Search(const Context& ctx, const std::string& scope, const std::string& page_token) const;
  // Requests made so far (token and search).
  uint64_t Calls() const { return calls_.load(); }

  ~Client();

 private:
  struct Key;
  Client(Options options, ServiceAccountKey key, std::unique_ptr<Key> pkey);
  Result<std::string> Token(const Context& ctx) const;

  Options options_;
  ServiceAccountKey key_;
  std::unique_ptr<Key> pkey_;
  std::shared_ptr<http::Client> http_;
  mutable std::mutex mu_;
  mutable std::string token_;
  mutable std::chrono::steady_clock::time_point token_expiry_{};
  mutable std::atomic<uint64_t> calls_{0};
};

// Walks every result of a search, one page in memory at a time.
class SearchIterator {
 public:
  SearchIterator(std::shared_ptr<const Client> client, std::string scope, int max_pages = paging::kMaxPages)
      : client_(std::move(client)), scope_(std::move(scope)), guard_("asset search in " + scope_, max_pages) {}
  // The next result; nullopt once no results are left, or once the service's paging
  // is cut short (a repeated or empty page, too many pages: logged, see paging::Guard).
  Result<std::optional<json::Value>> Next(const Context& ctx);
  int Pages() const { return pages_; }
  // Why the listing was cut short; empty when it ended by itself.
  const std::string& Stopped() const { return guard_.Stopped(); }

 private:
  std::shared_ptr<const Client> client_;
  std::string scope_;
  json::Value page_ = json::Value::array();
  size_t pos_ = 0;
  std::string next_;
  bool started_ = false;
  bool more_ = true;
  int pages_ = 0;
  paging::Guard guard_;
};

// "projects/p 1" -> "projects/p%201": every segment percent-encoded.
std::string EscapeScope(std::string_view scope);

}  // namespace nta::clients::assets
