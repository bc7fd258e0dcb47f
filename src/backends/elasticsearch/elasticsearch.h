// The search-index backend: fact sets and events are written into the tenant's index
// of their document type, run reports are merged into the fact document they belong to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backends/backend.h"
#include "clients/elasticsearch/client.h"
#include "config/config.h"
#include "filter/filter.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"

namespace nta::backends::elasticsearch {

// The two metrics of the backend: `<ns>_backend_writers_elasticsearch_errors` and
// `<ns>_backend_writers_elasticsearch_write_time`, in the process-wide registry.
struct WriteMetrics {
  std::shared_ptr<metrics::CounterVec> errors;
  std::shared_ptr<metrics::HistogramVec> write_time;
};

// Registers the metrics once per process under the first namespace given (InitMetrics).
WriteMetrics& InitMetrics(std::string_view ns);

// "<certname>_<producer time with exactly three fractional digits, in its own zone>".
std::string generateID(std::string_view certname, const time::Time& producer);

// The longest one document write may take, whatever deadline the caller has.
inline constexpr std::chrono::seconds kWriteAllowance{300};

// The settings every tenant index is created with.
json::Value IndexSettings(int64_t max_field_limit);

class ESIngestionContext : public DataBackend {
 public:
  static Result<std::shared_ptr<ESIngestionContext>> NewContext(std::string_view ns,
                                                                const config::ESBackendConfig& cfg);

  std::string Name() const override { return "elasticsearch"; }

  Status UploadData(const Context& ctx, const DataUploadRequest& request, const config::FilterSet& filters) override;
  // A fact set is written from its text (a tree is read only for a filter or a report):
  // the caller need not parse it for this backend, and it takes the copies it makes from
  // the request's Charge.
  bool ReadsDocument() const override { return false; }
  uint64_t CopyBytes(const DataUploadRequest& request, uint64_t document_bytes) const override;

  // The DataBackend operation, with the region's facts (key 0) and reports (key 2)
  // filters taken out of its filter set (either may be null). The caller's deadline
  // binds every request; each write also has kWriteAllowance at most.
  Status Upload(const Context& ctx, const DataUploadRequest& request, const filter::FieldFilter* facts,
                const filter::FieldFilter* reports);
  // The same without a deadline of the caller's (tools and tests).
  Status Upload(const DataUploadRequest& request, const filter::FieldFilter* facts,
                const filter::FieldFilter* reports);

  Status DeleteViaQuery(const Context& ctx, const types::ID& org, const types::ID& region,
                        const json::Value& query, std::string_view doc_type);
  Status RefreshIndex(const Context& ctx, const types::ID& org, const types::ID& region,
                      std::string_view doc_type);

  const std::shared_ptr<clients::elasticsearch::Client>& client() const { return client_; }

  // How long a waiter waits for another caller's index creation; tests shorten it.
  void SetCreationWait(std::chrono::milliseconds wait) { creation_wait_ = wait; }

 private:
  struct Creation {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::optional<Error> error;
  };

  ESIngestionContext(config::ESBackendConfig cfg, std::shared_ptr<clients::elasticsearch::Client> client,
                     WriteMetrics& metrics);

  Status uploadData(const Context& ctx, const DataUploadRequest& request, const filter::FieldFilter* facts,
                    const filter::FieldFilter* reports);
  Status ensureIndex(const Context& ctx, const std::string& name);
  Status createIndex(const Context& ctx, const std::string& name, const std::shared_ptr<Creation>& own);
  Status index(const Context& ctx, const std::string& index_name, const std::string& id, std::string body);
  Status update(const Context& ctx, const std::string& index_name, const std::string& id, std::string body);
  Status doRequest(const Context& ctx, const std::string& path, std::string body);

  config::ESBackendConfig cfg_;
  std::shared_ptr<clients::elasticsearch::Client> client_;
  WriteMetrics& metrics_;
  std::mutex registry_mu_;
  std::map<std::string, std::shared_ptr<Creation>> createdIndexes_;
  std::chrono::milliseconds creation_wait_{60000};
};

}  // namespace nta::backends::elasticsearch
