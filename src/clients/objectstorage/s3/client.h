// A small S3 REST client: object PUT/GET/DELETE, bucket create/HEAD, ListObjectsV2,
// signed with SigV4 over the shared HTTP client.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/objectstorage/s3/sigv4.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client/client.h"

namespace nta::clients::objectstorage::s3 {

struct ClientConfig {
  std::string region;
  std::string endpoint;  // empty: the service's regional endpoint
  bool disable_ssl = false;
  bool force_path_style = false;
  Credentials credentials;
  // Attempts per request for transport failures and 500/503 answers.
  int max_attempts = 3;
};

// An S3 failure: the HTTP status and the XML error code when the service answered, or
// only `error` for a transport failure.
struct S3Error {
  int status = 0;
  std::string code;  // "NoSuchKey", "NoSuchBucket", "BucketAlreadyOwnedByYou", ...
  std::string message;
  Error error{""};
};

template <typename T>
using S3Result = std::expected<T, S3Error>;

// A request as it goes on the wire, before signing (exposed for the signer tests).
struct Prepared {
  http::Request request;
  SignInput sign_input;
  Signature signature;
};

struct ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
};

class Client {
 public:
  // Fails when the endpoint is not a usable http(s) URL.
  static Result<std::unique_ptr<Client>> New(ClientConfig config);

  S3Result<void> PutObject(const Context& ctx, const std::string& bucket, const std::string& key, std::string body,
                           bool only_if_absent = false) const;
  S3Result<std::string> GetObject(const Context& ctx, const std::string& bucket, const std::string& key) const;
  S3Result<void> DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const;
  S3Result<void> CreateBucket(const Context& ctx, const std::string& bucket) const;
  // 404 comes back as an S3Error with code "NotFound" (a HEAD answer has no body).
  S3Result<void> HeadBucket(const Context& ctx, const std::string& bucket) const;
  // One page of ListObjectsV2 from after `start_after` (empty: from the beginning).
  S3Result<ListPage> ListObjectsV2(const Context& ctx, const std::string& bucket, const std::string& start_after,
                                   int max_keys = 0) const;

  // Builds and signs a request without sending it.
  Prepared Prepare(const std::string& method, const std::string& bucket, const std::string& key,
                   std::vector<std::pair<std::string, std::string>> query, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers,
                   std::chrono::system_clock::time_point now) const;

  const ClientConfig& Config() const { return config_; }

 private:
  Client(ClientConfig config, std::string scheme, std::string host);
  S3Result<http::Response> Send(const Context& ctx, const std::string& method, const std::string& bucket,
                                const std::string& key, std::vector<std::pair<std::string, std::string>> query,
                                std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) const;

  ClientConfig config_;
  std::string scheme_;
  std::string host_;  // host[:port] of the endpoint
  std::string base_path_;
  http::Client http_;
};

// The text of the first <tag>…</tag> element, entities decoded (empty when absent).
std::string XMLText(std::string_view xml, std::string_view tag);
// The texts of all <tag>…</tag> elements in order.
std::vector<std::string> XMLTexts(std::string_view xml, std::string_view tag);

}  // namespace nta::clients::objectstorage::s3
