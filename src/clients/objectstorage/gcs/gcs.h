// The Google Cloud Storage object store of the archive, over the JSON API.
//
// Endpoint: the `endpoint` setting names the service root (scheme, host, port), e.g.
// "http://127.0.0.1:4443"; object and bucket calls go to <root>/storage/v1 and media
// uploads to <root>/upload/storage/v1. A setting that already ends in "/storage/v1" (the
// form client libraries document) names the same root: the suffix is dropped. Empty:
// https://storage.googleapis.com.
//
// Credentials: none with `disable_auth`; else the service-account key file named by
// GOOGLE_APPLICATION_CREDENTIALS (an RS256-signed JWT exchanged at the key's token_uri
// for an access token), else the compute metadata service when GCE_METADATA_HOST names
// one; with neither, requests go without credentials.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "clients/objectstorage/store.h"
#include "config/config.h"
#include "platform/http/client/client.h"

namespace nta::clients::objectstorage::gcs {

// An OAuth access token from a service-account key, renewed a minute before it expires.
class TokenSource {
 public:
  static Result<std::shared_ptr<TokenSource>> FromKeyFile(const std::string& path);
  static std::shared_ptr<TokenSource> FromMetadata(std::string metadata_host);
  Result<std::string> Token(const Context& ctx);
  // "oauth2.google.tokenSource" and "oauth2.google.serviceAccount" of the token.
  std::string Kind() const { return key_pem_.empty() ? "compute-metadata" : "service-account-key"; }
  std::string ServiceAccount() const { return key_pem_.empty() ? "default" : client_email_; }
  const std::string& MetadataHost() const { return metadata_host_; }

  // The signed assertion for a key (exposed for tests).
  Result<std::string> SignedAssertion(std::chrono::system_clock::time_point now) const;

 private:
  std::string client_email_, key_pem_, token_uri_, metadata_host_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point expires_{};
  http::Client http_;
};

class GCSObjectStorage : public ObjectStore {
 public:
  // Builds the client; never fails for missing credentials (logged, then unauthenticated).
  static Result<std::unique_ptr<GCSObjectStorage>> NewClient(const config::ObjectStorageBackendConfig& cfg);

  std::string Name() const override { return "gcs"; }
  Status WriteBytesToObject(const Context& ctx, const std::string& bucket, const std::string& name, std::string bytes,
                            bool only_if_absent) override;
  Result<std::string> GetArchive(const Context& ctx, const std::string& bucket, const std::string& name) override;
  Status WaitForCreateNamedBucket(const Context& ctx, const std::string& bucket) override;
  Result<ListResult> ListPage(const Context& ctx, const std::string& bucket, const std::string& start) override;
  Status DeleteObject(const Context& ctx, const std::string& bucket, const std::string& name) override;
  void LogUploadFailure(const std::string& name, const std::string& bucket, const Error& err) const override;
  void LogKeystoneInit(const std::string& bucket, const std::string& name, const std::string& region) const override;
  bool LowerCaseMessages() const override { return true; }

  Status createNamedBucket(const Context& ctx, const std::string& bucket);
  Status waitForBucketToExist(const Context& ctx, const std::string& bucket);

  // Bucket wait: attribute reads, with a sleep after each failed one.
  int wait_attempts = 10;
  std::chrono::milliseconds wait_sleep{3000};

  const std::string& APIBase() const { return api_; }
  const std::string& UploadBase() const { return upload_; }

 private:
  GCSObjectStorage() = default;
  // A JSON API call; a non-2xx answer becomes an error with the HTTP code.
  Result<http::Response> Call(const Context& ctx, http::Request req) const;
  void logProjectServiceAccount();

  config::ObjectStorageBackendConfig cfg_;
  std::string api_, upload_;
  std::shared_ptr<TokenSource> tokens_;  // null: no credentials
  http::Client http_;
};

}  // namespace nta::clients::objectstorage::gcs
