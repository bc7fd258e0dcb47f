// The object-storage archive: every document is stored as its difference from the node's
// first document of that type (the keystone, kept whole), and small named values are kept
// for other components in the organization's metadata bucket.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "backends/backend.h"
#include "clients/objectstorage/objectstorage.h"
#include "clients/objectstorage/store.h"
#include "config/config.h"
#include "filter/filter.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/ids.h"

namespace nta::backends::objectstorage {

using clients::objectstorage::IsAbsent;
using clients::objectstorage::ListResult;
using clients::objectstorage::ObjectStore;

// The contract of the archive, as the upload API, the queries and the re-index job use
// it; its named values are those the key-value store on object storage keeps.
class ObjectStorageBackendContext : public DataBackend, public clients::objectstorage::ValueStore {
 public:
  // The document of a node, doc type and producer time, rebuilt from its keystone.
  virtual Result<json::Value> GetDocument(const Context& ctx, const types::ID& org, const types::ID& region,
                                          const time::Time& when, const std::string& certname,
                                          const types::DocType& doc_type) = 0;
  // One page of the document bucket's object names from `start`; done when no page follows.
  virtual Result<ListResult> GetPaginatedDocumentKeys(const Context& ctx, const types::ID& org,
                                                      const types::ID& region, const types::DocType& doc_type,
                                                      const std::string& start) = 0;
  // The stored bytes of an archive object, decompressed, not rebuilt.
  virtual Result<std::string> GetRawDocument(const Context& ctx, const types::ID& org, const types::ID& region,
                                             const time::Time& when, const std::string& certname,
                                             const types::DocType& doc_type) = 0;

  // Archives one document; `archive_filter` is the region's fact-archive filter (or null).
  virtual Status UploadDocument(const Context& ctx, const DataUploadRequest& request,
                                const filter::FieldFilter* archive_filter) = 0;
};

// Bounded cache of parsed keystones. Keystones never change once written, so entries
// never go stale; the least recently used go when the byte budget is exceeded.
class KeystoneCache {
 public:
  explicit KeystoneCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  std::shared_ptr<const json::Value> Get(const std::string& key);
  void Put(const std::string& key, std::shared_ptr<const json::Value> doc, size_t bytes);
  uint64_t Hits() const { return hits_.load(); }
  uint64_t Misses() const { return misses_.load(); }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const json::Value> doc;
    size_t bytes;
  };
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
  size_t max_bytes_;
  std::atomic<uint64_t> hits_{0}, misses_{0};
};

struct ArchiveOptions {
  // Encoded size of the keystones kept parsed in memory; 0 disables the cache.
  size_t keystone_cache_bytes = size_t{32} << 20;
};

// The common archive algorithms over one store.
class Archive : public ObjectStorageBackendContext {
 public:
  Archive(types::UUID app, config::ObjectStorageBackendConfig cfg, std::shared_ptr<ObjectStore> store,
          ArchiveOptions options = {});

  std::string Name() const override { return store_->Name(); }
  Status UploadData(const Context& ctx, const DataUploadRequest& request, const config::FilterSet& filters) override;
  bool ReadsDocument() const override { return true; }
  Status UploadDocument(const Context& ctx, const DataUploadRequest& request,
                        const filter::FieldFilter* archive_filter) override;
  std::pair<int64_t, Status> DelValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                        const std::string& name) override;
  Result<json::Value> GetDocument(const Context& ctx, const types::ID& org, const types::ID& region,
                                  const time::Time& when, const std::string& certname,
                                  const types::DocType& doc_type) override;
  Result<ListResult> GetPaginatedDocumentKeys(const Context& ctx, const types::ID& org, const types::ID& region,
                                              const types::DocType& doc_type, const std::string& start) override;
  Result<std::string> GetRawDocument(const Context& ctx, const types::ID& org, const types::ID& region,
                                     const time::Time& when, const std::string& certname,
                                     const types::DocType& doc_type) override;
  Result<std::string> GetValueAt(const Context& ctx, const types::ID& org, const types::ID& region,
                                 const std::string& name) override;
  Status SetValueAt(const Context& ctx, const types::ID& org, const types::ID& region, const std::string& name,
                    const std::string& value) override;

  ObjectStore& Store() { return *store_; }
  const KeystoneCache& Cache() const { return cache_; }

  // Object names.
  static std::string GetArchiveName(const time::Time& when, const types::DocType& doc_type,
                                    const std::string& certname);
  static std::string KeystoneName(const types::DocType& doc_type, const std::string& certname);

 private:
  struct Keystone {
    std::shared_ptr<const json::Value> doc;
    std::string name;
  };
  Result<Keystone> loadKeystoneDocument(const Context& ctx, const types::ID& org, const types::ID& region,
                                        const std::string& certname, const types::DocType& doc_type,
                                        const std::shared_ptr<const json::Value>& document);
  Result<std::shared_ptr<const json::Value>> readKeystone(const Context& ctx, const std::string& bucket,
                                                          const std::string& name);
  Result<std::string> getData(const Context& ctx, const types::ID& org, const types::ID& region,
                              const time::Time& when, const std::string& certname, const types::DocType& doc_type,
                              std::string* bucket_out);
  // The message as this store writes it (GCS: lower-case first letter).
  std::string Msg(std::string text) const;
  std::mutex& KeystoneLock(const std::string& key);

  types::UUID app_;
  config::ObjectStorageBackendConfig cfg_;
  std::shared_ptr<ObjectStore> store_;
  clients::objectstorage::NamedValues values_;
  KeystoneCache cache_;
  // Serialises keystone creation per name (striped: bounded memory for any number of nodes).
  std::array<std::mutex, 64> keystone_locks_;
};

// The fact-archive filter (key 1) of a region's filter set, or null when it holds none.
const filter::FieldFilter* FactArchiveFilterOf(const config::FilterSet& filters);

// The archive as a data backend, in the form BackendFactories::object_storage takes.
Result<std::shared_ptr<DataBackend>> MakeObjectStorageBackend(const types::UUID& app,
                                                              const config::ObjectStorageBackendConfig& cfg);

// Builds the archive for `backends.os.type` "s3" or "gcs".
Result<std::shared_ptr<ObjectStorageBackendContext>> NewContext(const types::UUID& app,
                                                                const config::ObjectStorageBackendConfig& cfg);

// The time as the archive's corruption message writes it: date, time of day with its
// fraction, offset and zone name, separated by blanks.
std::string FormatTimeForMessage(const time::Time& t);

}  // namespace nta::backends::objectstorage
