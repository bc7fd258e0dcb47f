// The upstream forwarder backend ("nta"): every document is written at once to a queue
// directory, and worker threads post the queued documents, one request each, to the
// upload command API of an upstream instance with the configured proxy credential.
// A document stays on disk until the upstream has accepted it (200 or 404).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/proxy_token.h"
#include "backends/backend.h"
#include "backends/nta/upstream.h"
#include "backends/nta/work_queue.h"
#include "configmanager/manager.h"
#include "platform/metrics/metrics.h"

namespace nta::backends::nta {

struct ForwarderOptions {
  BackoffPolicy backoff;
  SendOptions send;
  // How often the re-initialisation task looks for its stop request between changes.
  std::chrono::milliseconds watch_interval{500};
  // Counts the documents moved to the rejected folder (none when unset).
  std::shared_ptr<metrics::CounterVec> rejected;
};

// Beside the ready files in the queue directory: documents the upstream refused for good
// (RefusesDocument), kept for the operator and never read back.
inline constexpr std::string_view kRejectedDir = "rejected";

class NTAContext : public DataBackend {
 public:
  // Starts the re-initialisation task and runs the first initialisation; its error
  // fails the construction.
  static Result<std::shared_ptr<NTAContext>> NewContext(configmanager::ConfigManager mgr,
                                                        ForwarderOptions options = {});
  ~NTAContext() override;
  NTAContext(const NTAContext&) = delete;
  NTAContext& operator=(const NTAContext&) = delete;

  std::string Name() const override { return "nta"; }
  // Queues the document; the context, the filters and the request's tenant are not used:
  // documents go upstream under the forwarder's own organization and region.
  Status UploadData(const Context& ctx, const DataUploadRequest& request, const config::FilterSet& filters) override;
  bool ReadsFilters() const override { return false; }

  // Writes the document to the queue directory and offers it to the workers (the fleet
  // simulator calls this directly).
  Status QueueData(const std::string& certname, const std::string& doc_type, const std::string& version,
                   const time::Time& producer_time, std::string_view bytes);

  uint64_t Failures() const;
  uint64_t Successes() const;
  // Documents moved to the rejected folder.
  uint64_t Rejected() const;
  // Returns once n documents have been sent; ErrContextCanceled when ctx ends first.
  Status WaitForSuccesses(const Context& ctx, uint64_t n) const;

  // Re-reads the settings, rebuilds client and credential, restarts the workers and
  // rescans the queue directory. The re-initialisation task calls it after every change.
  Status Init();

  WorkQueue::Stats QueueStats() const;

  struct Core;

 private:
  explicit NTAContext(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The factory start-up registers as BackendFactories::forwarder; its rejected-documents
// counter goes into `registry`.
Result<std::shared_ptr<DataBackend>> MakeForwarderBackend(configmanager::ConfigManager mgr,
                                                          metrics::Registry& registry);

// mkdir -p with mode 0750 for the directories it makes.
Status EnsureQueueDir(const std::string& path);

}  // namespace nta::backends::nta
