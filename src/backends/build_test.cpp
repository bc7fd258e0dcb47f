/*
 * Checks which backends are built, in what order, and how a failure ends the build. Object storage
 * and the forwarder are replaced by named fakes; Elasticsearch, file and Redis go through their
 * real constructors.
 */
#include "backends/build.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kv/noop.h"
#include "platform/log/log.h"

namespace nta::backends {
namespace {

// Carries only a name, which is enough to recognise a backend in the list; uploads succeed and
// store nothing.
class Named : public DataBackend {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Status UploadData(const Context&, const DataUploadRequest&, const config::FilterSet&) override { return {}; }

 private:
  std::string name_;
};

configmanager::ConfigManager Manager(const config::Config& cfg) {
  return configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
}

// The elasticsearch and redis factories stay empty, which selects the built-in constructors. The
// object storage fake takes its name from cfg.Type, so seeing "s3" in the list also shows that the
// settings reached the factory.
BackendFactories Fakes() {
  BackendFactories f;
  f.object_storage = [](const types::UUID&, const config::ObjectStorageBackendConfig& c)
      -> Result<std::shared_ptr<DataBackend>> { return std::make_shared<Named>(c.Type); };
  f.forwarder = [](configmanager::ConfigManager) -> Result<std::shared_ptr<DataBackend>> {
    return std::make_shared<Named>("nta");
  };
  return f;
}

TEST(BuildBackends, FixedOrderOfTheEnabledOnes) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto root = std::filesystem::temp_directory_path() / ("build-backends-" + std::to_string(::getpid()));
  config::Config cfg = config::BlankConfig();
  cfg.Backends.ObjectStorage.Type = "s3";
  cfg.Backends.NTA.Enabled = true;
  cfg.Backends.File.Enabled = true;
  cfg.Backends.File.RootDir = root.string();
  // Both hosts are local addresses where no server is expected, so the constructors have to
  // succeed without a connection.
  cfg.Backends.ES.Host = "http://127.0.0.1:1";
  cfg.KV.Host = "127.0.0.1:1";
  auto list = BuildBackends(Manager(cfg), Fakes());
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"s3", "nta", "elasticsearch", "file", "redis"}));
  std::filesystem::remove_all(root);
}

TEST(BuildBackends, DefaultsAndAllOff) {
  config::Config cfg = config::BlankConfig();
  cfg.Backends.ES.Host = "http://127.0.0.1:1";
  cfg.KV.Host = "127.0.0.1:1";
  auto defaults = BuildBackends(Manager(cfg), Fakes());
  ASSERT_TRUE(defaults.has_value()) << defaults.error().Text();
  // Object storage, Elasticsearch and Redis are on without being set; the forwarder and file are
  // not.
  ASSERT_EQ(defaults->size(), 3u);
  EXPECT_EQ((*defaults)[1]->Name(), "elasticsearch");
  EXPECT_EQ((*defaults)[2]->Name(), "redis");

  for (auto* flag : {&cfg.Backends.ObjectStorage.Enabled, &cfg.Backends.NTA.Enabled, &cfg.Backends.ES.Enabled,
                     &cfg.Backends.File.Enabled, &cfg.Backends.Redis.Enabled}) {
    *flag = false;
  }
  log::Capture capture;
  // Empty factories do no harm here, because a factory is looked at only once its backend is
  // enabled.
  auto none = BuildBackends(Manager(cfg), BackendFactories{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (const char* line : {"ObjectStorage Backend Disabled", "NTA Backend Disabled", "Elasticsearch Backend Disabled",
                           "File Backend Disabled", "Redis Backend Disabled"}) {
    EXPECT_TRUE(capture.Contains(line)) << line;
  }
}

TEST(BuildBackends, FirstFailingConstructorEndsTheBuild) {
  config::Config cfg = config::BlankConfig();
  cfg.Backends.ObjectStorage.Enabled = false;
  cfg.Backends.ES.Enabled = false;
  cfg.Backends.File.Enabled = true;
  // The empty root directory makes the file backend fail. Redis comes after it and is not reached,
  // so KV.Host can stay unset.
  cfg.Backends.File.RootDir = "";
  auto list = BuildBackends(Manager(cfg), Fakes());
  EXPECT_FALSE(list.has_value());
}

}  // namespace
}  // namespace nta::backends
