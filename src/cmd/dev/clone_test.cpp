/*
 * Checks the cloner at three levels: the helpers alone (name parsing, windows, clone certnames,
 * option checks, directory listing), whole runs against a recording backend, and one run through
 * the search backend to a test server. A run test writes dump files into a temporary directory,
 * lets Cloner::Run index them, and compares the printed text, the error count and the uploads
 * received. Expected certnames are recomputed with getCertname from the same start second, so
 * results are predictable despite the random-looking prefixes. The progress bar is tested last,
 * through its text line and through a pipe.
 */
#include "cmd/dev/clone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/file/file.h"
#include "clients/elasticsearch/testing/standin.h"
#include "cmd/dev/progress.h"

namespace nta::cmd::dev {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A directory under /tmp that is removed with its contents on destruction, so it has to outlive
// any run that reads from it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nta-clone-test-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(root_); }
  const fs::path& path() const { return root_; }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(root_ / name) << text; }

 private:
  fs::path root_;
};

// A backend that keeps what it is handed; fails the certnames listed in `refuse`.
class Recorder : public backends::DataBackend {
 public:
  std::string Name() const override { return "recorder"; }
  Status UploadData(const Context& ctx, const backends::DataUploadRequest& request,
                    const config::FilterSet&) override {
    EXPECT_LE(ctx.Remaining(), std::chrono::seconds(60));
    // Uploads can arrive from several worker threads at once, so the list is guarded; the tests
    // read it without the lock only after Run has returned.
    std::lock_guard lock(mu);
    requests.push_back(request);
    // The request is stored before the refusal, so refused copies count in `requests` too.
    if (refuse.contains(request.Certname)) return Fail("index refused");
    return {};
  }
  std::mutex mu;
  std::vector<backends::DataUploadRequest> requests;
  std::set<std::string> refuse;
};

// The fixture name the file backend gives a fact set of `certname` produced at `produced`.
std::string DumpName(const std::string& certname, int64_t produced, int64_t written) {
  backends::DataUploadRequest r;
  r.Certname = certname;
  r.DocType = "fact";
  r.Version = "5";
  r.ProducerTimestamp = time::Time::FromUnix(produced);
  return backends::file::FileBackendName(written, r);
}

// Passed to Run as `make_bar`: a bar with drawing off and no real descriptor, so nothing is drawn
// during the runs.
ProgressBar NoBar(int64_t total) { return ProgressBar(total, -1, false); }

TEST(CloneNames, ParseName) {
  struct Case {
    std::string name;
    bool ok;
    std::string type, version, certname;
    int64_t unix;
  };
  // In refused cases the fields after `ok` are not compared. The certname takes everything after
  // the third underscore, so "a_b" survives whole. 9223372036 is the last full second that fits a
  // signed 64-bit count of nanoseconds (about 9.22e18); the case one above it must still parse,
  // and only a number past INT64_MAX seconds fails.
  const std::vector<Case> cases = {
      {"1700000000-1699990000_fact_5_web-1.example.com.json", true, "fact", "5", "web-1.example.com", 1699990000},
      {"1-2_report_v10_a_b.json", true, "report", "v10", "a_b", 2},
      {"1-2_fact_5_a.json.bak", false},
      {"x-1_fact_5_a.json", false},
      {"1.5-2_fact_5_a.json", false},
      {"1-2_fact_5_a/b.json", false},
      {"1-2_fa3t_5_a.json", false},
      {"1-9223372036_fact_5_a.json", true, "fact", "5", "a", 9223372036},
      {"1-9223372037_fact_5_a.json", true, "fact", "5", "a", 9223372037},
      {"1-9223372036854775807_fact_5_a.json", true, "fact", "5", "a", INT64_MAX},
      {"1-9223372036854775808_fact_5_a.json", false},  // past a signed 64-bit count
  };
  for (const auto& c : cases) {
    auto got = parseName(c.name);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.error().Text(), "Invalid name passed to parseName: " + c.name);
      continue;
    }
    EXPECT_EQ(got->doc_type, c.type);
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->certname, c.certname);
    EXPECT_EQ(got->time.Unix(), c.unix);
  }
  // What the file backend writes for a sane certname parses back.
  auto back = parseName(DumpName("node-7.lan", 1700000000, 1700000100));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->certname, "node-7.lan");
  EXPECT_EQ(back->time.Unix(), 1700000000);
}

TEST(CloneNames, WindowsPerCertname) {
  std::ostringstream out;
  // Certname "a" has name times 100, 7300 and 3700, so its window is 7300 - 100 = 7200 seconds;
  // "b" has one file and thus a window of zero. The unparsable name is printed and adds no
  // certname.
  auto w = buildWindows({DumpName("a", 100, 1), DumpName("b", 50, 1), DumpName("a", 7300, 2), "junk.json",
                         DumpName("a", 3700, 3)},
                        out);
  EXPECT_EQ(out.str(), "Invalid name passed to parseName: junk.json\n");
  EXPECT_EQ(w.files.size(), 2u);
  EXPECT_EQ(w.FileCount(), 4u);
  EXPECT_EQ(w.Window("a"), std::chrono::seconds(7200));
  EXPECT_EQ(w.Window("b"), std::chrono::seconds(0));
  // Files keep the order they were given in, not the order of their times.
  EXPECT_THAT(w.files["a"], testing::ElementsAre(DumpName("a", 100, 1), DumpName("a", 7300, 2), DumpName("a", 3700, 3)));
}

TEST(CloneNames, CloneCertnamesAreStablePerIndex) {
  const int64_t start = 1700000000;
  std::string c0 = getCertname("node", 0, start);
  EXPECT_TRUE(RE2::FullMatch(c0, "[A-Za-z0-9+/]{16}-node")) << c0;
  EXPECT_EQ(getCertname("node", 0, start), c0);
  // The prefix depends only on the index and the start second: another certname gets the same 16
  // characters.
  EXPECT_EQ(getCertname("other", 0, start).substr(0, 16), c0.substr(0, 16));
  EXPECT_NE(getCertname("node", 1, start), c0);
  // The seed is index + start: index 1 of this run is index 0 of the next second's.
  EXPECT_EQ(getCertname("node", 1, start), getCertname("node", 0, start + 1));
}

TEST(CloneOptionsCheck, NegativeCountsAreRefused) {
  struct Case {
    CloneOptions options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.threads = -1}, "threads must not be negative"},
      {{.n = -1}, "n must not be negative"},
      {{.m = -2}, "m must not be negative"},
      {{.n = 0, .m = 0, .threads = 0}, ""},
  };
  for (const auto& c : cases) {
    auto st = CheckCloneOptions(c.options);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error);
  }
}

TEST(CloneDataDir, DirectoriesAndOutsideLinksAreSkipped) {
  TempDir dir, outside;
  dir.Write("b.json", "{}");
  dir.Write("a.json", "{}");
  outside.Write("secret.json", "{}");
  fs::create_directory(dir.path() / "1-2_fact_5_sub.json");
  // Of the four links only this one is listed: it resolves to a plain file inside the directory.
  // The others lead outside, to a directory, and to nothing.
  fs::create_symlink(dir.path() / "a.json", dir.path() / "inside-link.json");
  fs::create_symlink(outside.path() / "secret.json", dir.path() / "outside-link.json");
  fs::create_symlink(dir.path() / "1-2_fact_5_sub.json", dir.path() / "dir-link.json");
  fs::create_symlink(dir.path() / "missing.json", dir.path() / "dangling.json");
  auto names = ListDataDir(dir.path().string());
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_THAT(*names, testing::ElementsAre("a.json", "b.json", "inside-link.json"));
  // A directory that does not exist is an error, not an empty listing.
  EXPECT_FALSE(ListDataDir((dir.path() / "none").string()));
}

struct Run {
  Status status;
  std::string out;
  uint64_t errors = 0;
};

// Runs one clone over `dir` and collects its outcome. `options.data_dir` is overwritten, and the
// default start second is the one the tests pass to getCertname to predict certnames.
Run CloneWith(Recorder& backend, const fs::path& dir, CloneOptions options, int64_t start = 1700000000) {
  options.data_dir = dir.string();
  std::ostringstream out;
  Cloner cloner(options, CloneTarget{backend, types::ID("org_abc"), types::ID(), {}}, start, out);
  Run run;
  run.status = cloner.Run(NoBar);
  run.out = out.str();
  run.errors = cloner.Errors();
  return run;
}

// n = 3, m = 2 over two files of one node two hours apart.
TEST(Cloner, CopiesMoveBackByTheWindow) {
  TempDir dir;
  // 1700000000 is 2023-11-14T22:13:20Z, so the file names agree with the whole seconds of the
  // timestamps in the documents. The window comes from the names: t1 - t0 = 7200 seconds.
  const int64_t t0 = 1700000000, t1 = t0 + 7200;
  dir.Write(DumpName("node1", t0, t0 + 5),
            R"({"certname":"node1","producer_timestamp":"2023-11-14T22:13:20.250Z","values":{"x":"<a&b>"}})");
  dir.Write(DumpName("node1", t1, t1 + 5),
            R"({"certname":"ignored","producer_timestamp":"2023-11-15T00:13:20Z","values":{"x":1}})");
  Recorder backend;
  // One certname, n x m = 3 x 2 = 6 copies per file, two files: 12 uploads. They must all go out
  // even with `threads` at 0.
  auto run = CloneWith(backend, dir.path(), {.n = 3, .m = 2, .threads = 0});
  ASSERT_TRUE(run.status) << run.status.error().Text();
  EXPECT_EQ(run.out, "Uploading 1 nodes cloned 6 times...\nFinished with 0 errors...\n");
  ASSERT_EQ(backend.requests.size(), 12u);

  std::set<std::string> certnames;
  std::map<std::string, std::set<std::string>> times_per_file;
  for (const auto& r : backend.requests) {
    certnames.insert(r.Certname);
    EXPECT_TRUE(r.Certname.ends_with("-node1")) << r.Certname;
    EXPECT_EQ(r.DocType, "fact");
    EXPECT_EQ(r.Version, "5");
    EXPECT_EQ(r.Organization.String(), "org_abc");
    auto doc = json::Parse(r.RawData);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["certname"], r.Certname);
    EXPECT_EQ((*doc)["producer_timestamp"], r.ProducerTimestamp.FormatSeconds());
    bool first = (*doc)["values"]["x"].is_string();
    if (first) {
      EXPECT_THAT(r.RawData, HasSubstr(R"("\u003ca\u0026b\u003e")"));
    }
    times_per_file[first ? "first" : "second"].insert(r.ProducerTimestamp.FormatMillis());
  }
  // Both files share the same two certnames, since a clone index maps to the same name in each
  // file of a node.
  EXPECT_EQ(certnames.size(), 2u);
  EXPECT_EQ(certnames, (std::set<std::string>{getCertname("node1", 0, 1700000000), getCertname("node1", 1, 1700000000)}));
  // The first file keeps its fraction in the request time, not in the document.
  EXPECT_EQ(times_per_file["first"], (std::set<std::string>{"2023-11-14T22:13:20.250Z", "2023-11-14T20:13:20.250Z",
                                                           "2023-11-14T18:13:20.250Z"}));
  // Copy k of a file is moved back by k windows of two hours, for k = 0, 1, 2: 00:13:20, then
  // 22:13:20 and 20:13:20 of the day before.
  EXPECT_EQ(times_per_file["second"], (std::set<std::string>{"2023-11-15T00:13:20.000Z", "2023-11-14T22:13:20.000Z",
                                                            "2023-11-14T20:13:20.000Z"}));
}

// Bad names are printed and not counted; bad files are counted; good ones still go.
TEST(Cloner, BadInputIsReportedAndSkipped) {
  TempDir dir;
  dir.Write("1-2_fact_5_a.json.bak", "{}");
  dir.Write("x-1_fact_5_a.json", "{}");
  struct Bad {
    std::string certname, body, error;
  };
  // Each of these six files adds one error, not two, although m is 2: the failure is counted per
  // file and not per copy.
  const std::vector<Bad> bad = {
      {"malformed", "{\"certname\":", "malformed"},
      {"list", "[1,2]", "is not a JSON object"},
      {"missing", R"({"values":{}})", "Missing producer_timestamp timestamp..."},
      {"null", R"({"producer_timestamp":null})", "Missing producer_timestamp timestamp..."},
      {"number", R"({"producer_timestamp":12})", "producer_timestamp is not a text"},
      {"garbled", R"({"producer_timestamp":"noon"})", ""},
  };
  int64_t t = 1000;
  for (const auto& b : bad) {
    ++t;
    dir.Write(DumpName(b.certname, t, t), b.body);
  }
  ++t;
  std::string huge = DumpName("huge", t, t);
  dir.Write(huge, "{");
  fs::resize_file(dir.path() / huge, kMaxDumpBytes + 1);
  ++t;
  dir.Write(DumpName("good", t, t), R"({"producer_timestamp":"2024-01-01T00:00:00Z"})");

  Recorder backend;
  backend.refuse = {getCertname("good", 1, 1700000000)};
  auto run = CloneWith(backend, dir.path(), {.n = 1, .m = 2, .threads = 3});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.errors, bad.size() + 2);  // the oversized file and one refused copy
  EXPECT_THAT(run.out, HasSubstr("Invalid name passed to parseName: 1-2_fact_5_a.json.bak\n"));
  EXPECT_THAT(run.out, HasSubstr("Invalid name passed to parseName: x-1_fact_5_a.json\n"));
  // Eight certnames come from names that parse: the six bad ones, "huge" and "good".
  EXPECT_THAT(run.out, HasSubstr("Uploading 8 nodes cloned 2 times...\n"));
  for (const auto& b : bad) EXPECT_THAT(run.out, HasSubstr(b.error));
  EXPECT_THAT(run.out, HasSubstr("larger than the limit"));
  EXPECT_THAT(run.out, HasSubstr("index refused\n"));
  EXPECT_TRUE(run.out.ends_with(fmt::format("Finished with {} errors...\n", bad.size() + 2))) << run.out;
  EXPECT_EQ(backend.requests.size(), 2u);
}

TEST(Cloner, ZeroCountsAndNegativeThreads) {
  TempDir dir;
  dir.Write(DumpName("a", 10, 10), R"({"producer_timestamp":"2024-01-01T00:00:00Z"})");
  Recorder backend;
  auto none = CloneWith(backend, dir.path(), {.n = 0, .m = 5, .threads = 0});
  ASSERT_TRUE(none.status);
  EXPECT_EQ(none.out, "Uploading 1 nodes cloned 0 times...\nFinished with 0 errors...\n");
  // Negative threads stop the run before anything is printed or uploaded.
  auto refused = CloneWith(backend, dir.path(), {.threads = -1});
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Text(), "threads must not be negative");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(backend.requests.empty());
}

// Through the real search backend: a prefix holding "/" and "+" stays inside one
// escaped path segment of the document id.
TEST(Cloner, CertnamesAreEscapedInRequestPaths) {
  clients::elasticsearch::testing::Standin es;
  auto why = es.Start();
  ASSERT_TRUE(why.empty()) << why;
  // A start second whose clone 0 holds both characters.
  int64_t start = 1700000000;
  // The prefix does not depend on the certname, so a start second found with "n" serves for
  // "node1" below.
  while (true) {
    std::string prefix = getCertname("n", 0, start).substr(0, 16);
    if (prefix.find('/') != std::string::npos && prefix.find('+') != std::string::npos) break;
    ++start;
  }
  TempDir dir;
  dir.Write(DumpName("node1", 1700000000, 1700000001), R"({"producer_timestamp":"2023-11-14T22:13:20Z","values":{"a":1}})");
  config::ESBackendConfig cfg;
  cfg.Host = es.URL();
  cfg.MaxFieldLimit = 1000;
  auto backend = backends::elasticsearch::ESIngestionContext::NewContext("nta_clone_test", cfg);
  ASSERT_TRUE(backend);
  std::ostringstream out;
  Cloner cloner({.data_dir = dir.path().string(), .n = 1, .m = 1, .threads = 1},
                CloneTarget{**backend, types::ID(), types::ID(), {}}, start, out);
  ASSERT_TRUE(cloner.Run(NoBar));
  EXPECT_EQ(cloner.Errors(), 0u) << out.str();

  std::string certname = getCertname("node1", 0, start);
  std::string escaped;
  // Builds the expected path segment by hand: only "/" and "+" of the prefix need escaping, while
  // "-node1" stays as it is.
  for (char c : certname) escaped += c == '/' ? "%2F" : c == '+' ? "%2B" : std::string(1, c);
  std::vector<std::string> paths;
  for (const auto& r : es.Requests()) paths.push_back(r["path"].get<std::string>());
  // The id is the certname, an underscore and the time in milliseconds with its colons as %3A. An
  // unescaped "/" would split the id into two path segments.
  EXPECT_THAT(paths, testing::Contains("/fact/_doc/" + escaped + "_2023-11-14T22%3A13%3A20.000Z"))
      << testing::PrintToString(paths);
  auto doc = es.JSON("GET", "/fact/_doc/" + escaped + "_2023-11-14T22%3A13%3A20.000Z");
  EXPECT_EQ(doc["_source"]["certname"], certname);
}

TEST(Progress, LineAndDrawing) {
  // The bar has 40 cells, so 5 of 10 fills 20 of them. A total of zero shows as complete instead
  // of dividing by zero.
  EXPECT_EQ(ProgressBar::Line(0, 10), "0/10 [........................................] 0%");
  EXPECT_EQ(ProgressBar::Line(5, 10), "5/10 [####################....................] 50%");
  EXPECT_EQ(ProgressBar::Line(7, 7), "7/7 [########################################] 100%");
  EXPECT_EQ(ProgressBar::Line(0, 0), "0/0 [########################################] 100%");

  for (bool draw : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      ProgressBar bar(1000, fds[1], draw);
      for (int i = 0; i < 1000; ++i) bar.Increment();
      bar.Finish();
      bar.Finish();
      EXPECT_EQ(bar.Done(), 1000);
    }
    ::close(fds[1]);
    // With the write end closed, the read loop stops at end of file. Reading only after the bar is
    // done works because its few lines fit in the pipe's buffer.
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    if (!draw) {
      EXPECT_EQ(got, "");
      continue;
    }
    // A thousand quick steps draw a line or two, not a thousand.
    EXPECT_LE(std::count(got.begin(), got.end(), '\r'), 3);
    EXPECT_TRUE(got.ends_with("\r1000/1000 [########################################] 100%\n")) << got;
  }
}

}  // namespace
}  // namespace nta::cmd::dev
