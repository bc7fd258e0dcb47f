// The S3 object store of the archive.
#pragma once

#include <chrono>
#include <memory>

#include "clients/objectstorage/s3/client.h"
#include "clients/objectstorage/store.h"
#include "config/config.h"

namespace nta::clients::objectstorage::s3 {

class S3BackendContext : public ObjectStore {
 public:
  static Result<std::unique_ptr<S3BackendContext>> New(const config::ObjectStorageBackendConfig& cfg);

  std::string Name() const override { return "s3"; }
  Status WriteBytesToObject(const Context& ctx, const std::string& bucket, const std::string& name, std::string bytes,
                            bool only_if_absent) override;
  Result<std::string> GetArchive(const Context& ctx, const std::string& bucket, const std::string& name) override;
  Status WaitForCreateNamedBucket(const Context& ctx, const std::string& bucket) override;
  Result<ListResult> ListPage(const Context& ctx, const std::string& bucket, const std::string& start) override;
  Status DeleteObject(const Context& ctx, const std::string& bucket, const std::string& name) override;
  void LogUploadFailure(const std::string& name, const std::string& bucket, const Error& err) const override;
  void LogKeystoneInit(const std::string& bucket, const std::string& name, const std::string& region) const override;

  Status createNamedBucket(const Context& ctx, const std::string& bucket);

  // The bucket-exists waiter: HEAD requests, `wait_delay` apart.
  int wait_attempts = 20;
  std::chrono::milliseconds wait_delay{5000};
  // Page size of listings (0: the service's own).
  int list_page_size = 0;

  Client& API() { return *client_; }

 private:
  explicit S3BackendContext(std::unique_ptr<Client> client) : client_(std::move(client)) {}
  std::unique_ptr<Client> client_;
};

}  // namespace nta::clients::objectstorage::s3
