// The local file backend: every document, unchanged, as one JSON file under
// root_dir/<organization>/<region>/<document type>/.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "backends/backend.h"
#include "configmanager/manager.h"

namespace nta::backends::file {

// "%d-%d_%s_%s_%s.json": the second of writing, the producer second, the document
// type, the version and the certname.
std::string FileBackendName(int64_t now_unix, const DataUploadRequest& request);

class FileIngestionContext : public DataBackend {
 public:
  // Makes the root directory (mode 0700) and starts the task that makes it again after
  // every configuration change.
  static Result<std::shared_ptr<FileIngestionContext>> NewContext(configmanager::ConfigManager cfgMgr);
  ~FileIngestionContext() override;

  std::string Name() const override { return "file"; }
  Status UploadData(const Context& ctx, const DataUploadRequest& request, const config::FilterSet& filters) override;
  bool ReadsFilters() const override { return false; }

 private:
  explicit FileIngestionContext(configmanager::ConfigManager cfgMgr) : cfgMgr_(std::move(cfgMgr)) {}
  std::string RootDir() const;

  configmanager::ConfigManager cfgMgr_;
  std::jthread watcher_;
};

// mkdir -p with mode 0700 for the directories it makes.
Status MakeDirs(const std::string& path);

}  // namespace nta::backends::file
