// The analytics resolver over a search client of the caller's (an in-memory engine), with
// no other backend, a local key-value store and no acknowledged hosts. For tests and the
// fuzz harness; header-only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "clients/elasticsearch/client.h"
#include "configmanager/manager.h"
#include "graphql/graph/analytics.h"

namespace nta::graphql::graph::testing {

// Nobody acknowledged a host (there is no archive to read the list from).
class NoAcksResolver : public AnalyticsResolver {
 public:
  using AnalyticsResolver::AnalyticsResolver;
  Result<std::vector<std::string>> LostHostAcknowledgements(const TenantContext&) override {
    return std::vector<std::string>{};
  }
};

class FakeSearchResolver {
 public:
  explicit FakeSearchResolver(std::shared_ptr<clients::elasticsearch::Client> search) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("nta-fake-search-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "config.yaml")
        << "unique_application_id: 3f0c2a6e-8d1b-4c7a-9e55-0b6d2f4a7c11\n"
           "backends: {os: {enabled: false}, elasticsearch: {enabled: false}, redis: {enabled: false}, "
           "nta: {enabled: false}}\n"
           "kv_store: {enabled: true, use_local_kv: true, local_kv_dir: " << (dir_ / "kv").string() << "}\n"
           "jobs: {enabled: false}\n";
    auto manager = configmanager::LoadConfig((dir_ / "config.yaml").string());
    if (!manager) {
      error_ = manager.error().Text();
      return;
    }
    manager_ = *manager;
    AnalyticsClients deps{
        .search = [search]() -> Result<std::shared_ptr<clients::elasticsearch::Client>> { return search; },
        .kv = [store = manager_.Store()]() -> Result<std::shared_ptr<kv::KVStore>> { return store; },
        .config = manager_,
    };
    resolver_ = std::make_shared<NoAcksResolver>(Resolver(std::move(deps)));
  }
  ~FakeSearchResolver() {
    resolver_.reset();
    manager_.Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeSearchResolver(const FakeSearchResolver&) = delete;
  FakeSearchResolver& operator=(const FakeSearchResolver&) = delete;

  // Empty when the configuration was loaded.
  const std::string& Error() const { return error_; }
  const std::shared_ptr<NoAcksResolver>& Get() const { return resolver_; }

 private:
  std::filesystem::path dir_;
  std::string error_;
  configmanager::ConfigManager manager_;
  std::shared_ptr<NoAcksResolver> resolver_;
};

}  // namespace nta::graphql::graph::testing
