/*
 * Runs the file backend on real directories under the system's temporary path and checks what ends
 * up on disk: names, layout, permissions and content. The fixture gives each test its own root, a
 * configuration manager pointing at it and a ready-made request. Uploads go through UploadData,
 * and the results are found by walking the tree, because file names start with the second of
 * writing. The last test also drives the background task that makes the root again.
 */
#include "backends/file/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kv/noop.h"

namespace nta::backends::file {
namespace {

namespace fs = std::filesystem;

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the removal clears anything left by
    // an earlier process with the same id.
    root_ = fs::temp_directory_path() / ("file-backend-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  // Runs after the test body, whose local backend has by then stopped its watcher task, so the
  // root cannot be made again behind this removal.
  void TearDown() override { fs::remove_all(root_); }

  configmanager::ConfigManager Manager(std::string root) {
    config::Config cfg = config::BlankConfig();
    cfg.Backends.File.RootDir = std::move(root);
    return configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
  }

  DataUploadRequest Request(std::string org, std::string region, std::string certname = "node1",
                            std::string version = "5") {
    DataUploadRequest r;
    r.Certname = std::move(certname);
    r.DocType = "report";
    r.Version = std::move(version);
    r.ProducerTimestamp = *time::Time::ParseMillis("2024-01-02T03:04:05.678Z");
    r.RawData = R"({"certname":"node1"})";
    r.Organization = types::ID(org);
    r.Region = types::ID(region);
    return r;
  }

  static std::vector<fs::path> Files(const fs::path& dir) {
    std::vector<fs::path> out;
    // The directory iterator throws on a missing directory, so that case returns an empty list.
    // Hidden files are listed too, which lets the count reveal a leftover ".tmp-" file.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  fs::path root_;
};

TEST(FileBackendName, SecondsTypeVersionCertname) {
  DataUploadRequest r;
  r.Certname = "node1";
  r.DocType = "fact";
  r.Version = "5";
  r.ProducerTimestamp = *time::Time::ParseMillis("2024-01-02T03:04:05.678Z");
  // The producer time loses its .678 and appears as whole seconds, 1704164645.
  EXPECT_EQ(FileBackendName(1700000000, r), "1700000000-1704164645_fact_5_node1.json");
}

TEST_F(FileBackendTest, WritesTheDocumentUnderOrgRegionAndType) {
  // Neither "a" nor "b" exists yet, so construction has to make the parents as well.
  auto backend = FileIngestionContext::NewContext(Manager(root_.string() + "/a/b"));
  ASSERT_TRUE(backend.has_value()) << backend.error().Text();
  ASSERT_TRUE((*backend)->UploadData(Context::Background(), Request("o1", "r1"), {}).has_value());
  auto files = Files(root_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path(), root_ / "a/b/o1/r1/report");
  // Only the end of the name is fixed, since the first number is the clock at the time of writing.
  EXPECT_TRUE(files[0].filename().string().ends_with("-1704164645_report_5_node1.json")) << files[0];
  std::ifstream in(files[0]);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), R"({"certname":"node1"})");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits. The backend asks for 0600 on files and 0700 on directories,
  // so a usual umask such as 022 changes neither.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "a/b/o1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without organization and region the type directory sits at the root.
  ASSERT_TRUE((*backend)->UploadData(Context::Background(), Request("", ""), {}).has_value());
  EXPECT_EQ(Files(root_ / "a/b/report").size(), 1u);
}

TEST_F(FileBackendTest, ALaterDocumentOfTheSameNameReplacesTheEarlierWhole) {
  auto backend = FileIngestionContext::NewContext(Manager(root_.string()));
  ASSERT_TRUE(backend.has_value());
  // Same certname, version and producer time in the same second: the same file name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(root_ / "report");
    int64_t before = time::Time::Now().Unix();
    auto first = Request("", "");
    // Much longer than the second document, so an overwrite in place without truncation would
    // leave a tail of "a" behind.
    first.RawData = std::string(200000, 'a');
    ASSERT_TRUE((*backend)->UploadData(Context::Background(), first, {}).has_value());
    auto second = Request("", "");
    second.RawData = "{\"second\":true}";
    // The name is already taken, so linking the unnamed file fails and the write falls back to a
    // temporary file renamed over the first.
    ASSERT_TRUE((*backend)->UploadData(Context::Background(), second, {}).has_value());
    // An equal second before and after means both names carry the same number; otherwise they may
    // differ and the attempt is repeated, up to three times.
    if (time::Time::Now().Unix() != before) continue;  // the second ticked between them
    auto files = Files(root_);
    ASSERT_EQ(files.size(), 1u);  // nor any temporary file left beside it
    std::ifstream in(files[0]);
    std::stringstream body;
    body << in.rdbuf();
    EXPECT_EQ(body.str(), second.RawData);
    return;
  }
  FAIL() << "no two uploads fell within one second";
}

TEST_F(FileBackendTest, RefusesNamePartsThatLeaveTheirComponent) {
  auto backend = FileIngestionContext::NewContext(Manager(root_.string()));
  ASSERT_TRUE(backend.has_value());
  struct Case {
    std::string org, region, certname, version;
  };
  // Each row spoils one part and leaves the others valid. The explicit length 3 keeps the NUL
  // inside "n\0x"; built from the bare literal, the string would end at "n" and be accepted.
  for (const auto& c : std::vector<Case>{{"..", "r", "n", "1"},
                                         {"o", ".", "n", "1"},
                                         {"o/x", "r", "n", "1"},
                                         {"o", "r", "a/b", "1"},
                                         {"o", "r", "n", "1/../../x"},
                                         {"o", "r", std::string("n\0x", 3), "1"},
                                         {"o", "r", "n\nx", "1"},
                                         {std::string("o\x01"), "r", "n", "1"}}) {
    auto st = (*backend)->UploadData(Context::Background(), Request(c.org, c.region, c.certname, c.version), {});
    EXPECT_FALSE(st.has_value()) << c.org << " " << c.region << " " << c.certname << " " << c.version;
  }
  // Construction made the root itself. It must still be empty because every part is checked before
  // any directory is made.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FileBackendTest, EmptyRootDirFailsConstruction) {
  // MakeDirs refuses an empty path, and NewContext returns that error before it starts the
  // watcher.
  EXPECT_FALSE(FileIngestionContext::NewContext(Manager("")).has_value());
}

TEST_F(FileBackendTest, RootIsMadeAgainAfterAConfigurationChange) {
  auto mgr = Manager(root_.string());
  auto backend = FileIngestionContext::NewContext(mgr);
  ASSERT_TRUE(backend.has_value());
  // Removes the root behind the backend's back. Taking and releasing the write handle below counts
  // as a change although no setting differs, and the backend's copy of the manager sees it.
  fs::remove_all(root_);
  { auto w = mgr.Write(); }
  // The watcher works on its own thread, so this polls for up to 100 times 20 ms, two seconds in
  // all.
  for (int i = 0; i < 100 && !fs::exists(root_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::is_directory(root_));
}

}  // namespace
}  // namespace nta::backends::file
