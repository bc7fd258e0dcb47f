/*
 * Drives the file-backed store through InitLocalKVStore and checks both what its methods return
 * and the exact bytes and modes of the kv.json it keeps. The fixture makes a fresh temporary
 * directory for a test, so tests share neither a path nor content. Limits on the process are
 * lowered in places to make a rewrite fail, and such a limit has to be put back before the next
 * write or assertion. The store comes as a pointer inside a Result, hence the double dereference
 * in front of its calls.
 */
#include "kv/local.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "error_utils/error_utils.h"
#include "platform/json/json.h"

namespace nta::kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalKVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/nta-localkv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The mode comes first because a test may have changed it and removal needs access to the
    // directory. Errors go to ec, so cleanup does not throw.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // A missing file reads as "", the same as an empty one, so a comparison with "" needs another
  // check, such as Mode, to show that the file exists.
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteFile(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Masks off the file type and keeps the nine permission bits, so results compare with octal
  // values such as 0700. If stat fails, the zeroed struct yields 0 after the expectation has
  // reported the path.
  static int Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  fs::path root_;
  // One deadline, set when the fixture is built, covers all the calls a test makes with it.
  Context ctx_ = Context::Background().WithTimeout(30s);
};

TEST_F(LocalKVTest, FreshDirectoryGetsPrivateModesAndStartsEmpty) {
  // Neither level exists yet, so opening has to create both, each closed to group and others.
  const fs::path dir = root_ / "a" / "b";
  auto store = InitLocalKVStore(dir.string());
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ(Mode(root_ / "a"), 0700);
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir / "kv.json"), 0600);
  EXPECT_EQ(ReadFile(dir / "kv.json"), "");
  EXPECT_EQ(*(*store)->Get(ctx_, ID(), ID(), "k"), "");
  EXPECT_EQ((*store)->Kind(), KVKind::Local);

  ASSERT_TRUE((*store)->Set(ctx_, ID(), ID(), "k", "v"));
  // Set returns success only with the new content in the file, so the test reads it without
  // waiting.
  EXPECT_EQ(ReadFile(dir / "kv.json"), R"({"k":"v"})");
  // Replacing the file keeps it private.
  EXPECT_EQ(Mode(dir / "kv.json"), 0600);
}

// A writer the system gives no thread for fails at once, and the next change, once threads
// can be had again, is written: no writer waits on a rewrite task that never started. Run in
// a child as a user of its own (the process limit binds only those that are not root).
TEST_F(LocalKVTest, AWriterWithoutAThreadFailsAndTheNextIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user of its own";
  const fs::path dir = root_ / "kv";
  // The child gives up root but must still create kv under root_, which mkdtemp made accessible to
  // its owner alone.
  fs::permissions(root_, fs::perms::all);
  // The exit code is the child's whole report to the parent. Values after kNoLimit count on from
  // 10: kFirstWritten is 11, kThrew 12, kSecondFailed 13 and kStoreFailed 14.
  enum Exit { kOK = 0, kNoLimit = 10, kFirstWritten, kThrew, kSecondFailed, kStoreFailed };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on every path, so it does not go on into the fixture's TearDown
  // and delete the directory the parent still reads.
  if (pid == 0) {
    constexpr uid_t kUid = 64238;  // a uid that runs nothing else: the limit counts them all
    rlimit lim{};
    // The group ids change first, since after setresuid the process no longer has the right to
    // change them. The original limit is kept in lim for the way back.
    if (::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0 ||
        ::getrlimit(RLIMIT_NPROC, &lim) != 0)
      ::_exit(kNoLimit);
    auto store = InitLocalKVStore(dir.string());
    if (!store) ::_exit(kStoreFailed);
    // The child itself already uses up the soft limit of 1, so one more thread is refused. The
    // hard limit stays as it was, because a process without privileges can raise its soft limit
    // only up to the hard one.
    const rlimit none{1, lim.rlim_max};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(kNoLimit);
    const Context ctx = Context::Background().WithTimeout(5s);
    try {
      // Success is the wrong outcome here, and so is an exception: the refused thread has to come
      // back as a failed Status.
      if ((*store)->Set(ctx, ID(), ID(), "first", "1")) ::_exit(kFirstWritten);
    } catch (...) {
      ::_exit(kThrew);
    }
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(kNoLimit);
    if (!(*store)->Set(ctx, ID(), ID(), "second", "2")) ::_exit(kSecondFailed);
    // _exit runs no destructors, so the store is destroyed by hand first.
    store->reset();
    ::_exit(kOK);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoLimit) GTEST_SKIP() << "could not become a limited user";
  ASSERT_EQ(WEXITSTATUS(status), kOK);
  // Both changes are in the file: the refused one went with the next.
  EXPECT_EQ(ReadFile(dir / "kv.json"), R"({"first":"1","second":"2"})");
}

TEST_F(LocalKVTest, FileBytesAreCompactSortedAndEscaped) {
  auto store = InitLocalKVStore(root_.string());
  ASSERT_TRUE(store);
  auto& s = **store;
  // k2 is set before k1 yet comes second in the file: the order is that of the keys, not of the
  // writes.
  ASSERT_TRUE(s.Set(ctx_, ID(), ID(), "k2", "a"));
  ASSERT_TRUE(s.Set(ctx_, ID(), ID(), "k1", "b"));
  EXPECT_EQ(ReadFile(root_ / "kv.json"), R"({"k1":"b","k2":"a"})");

  ASSERT_TRUE(s.Set(ctx_, ID(), ID(), "Z", "<a href=\"x\">&</a>"));
  ASSERT_TRUE(s.Set(ctx_, ID(), ID(), "\xc3\xa9", "line\nbreak"));
  ASSERT_TRUE(s.Set(ctx_, ID("org_ACME"), ID(), "nta-stored-config", "{}"));
  EXPECT_EQ(ReadFile(root_ / "kv.json"),
            "{\"Z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"acme-nta-stored-config\":\"{}\","
            "\"k1\":\"b\",\"k2\":\"a\",\"\xc3\xa9\":\"line\\nbreak\"}");

  for (auto key : {"Z", "\xc3\xa9", "k1", "k2"}) {
    auto n = s.Del(ctx_, ID(), ID(), key);
    ASSERT_TRUE(n);
    // The local store reports 0 even for a key that was there, so the count does not tell whether
    // anything was deleted.
    EXPECT_EQ(*n, 0);
  }
  ASSERT_TRUE(s.Del(ctx_, ID("org_ACME"), ID(), "nta-stored-config"));
  EXPECT_EQ(ReadFile(root_ / "kv.json"), "{}");
  // Deleting what is absent rewrites the same content.
  auto n = s.Del(ctx_, ID(), ID(), "never");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(ReadFile(root_ / "kv.json"), "{}");
}

TEST_F(LocalKVTest, OpeningDecodesOrRefusesTheFile) {
  struct Case {
    std::string content;
    bool ok;
    std::string key, value;
  };
  // An empty file opens as an empty store, but a single space does not. Otherwise the content has
  // to be one JSON object whose values are strings, with no text after it. Refused cases leave key
  // and value empty because they are not read.
  const Case cases[] = {
      {"", true, "x", ""},
      {"{}", true, "x", ""},
      {R"({"nta-stored-config":"{\"admin\":{\"timezone\":\"Europe/Paris\"}}"})", true, "nta-stored-config",
       R"({"admin":{"timezone":"Europe/Paris"}})"},
      {"{bad", false, "", ""},
      {"[]", false, "", ""},
      {R"({"a":1})", false, "", ""},
      {R"({"a":"b"} trailing)", false, "", ""},
      {" ", false, "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A directory for each case (0, 1, 2 and so on) keeps a case from being handed the store or
    // file of another.
    const fs::path dir = root_ / std::to_string(i++);
    fs::create_directories(dir);
    WriteFile(dir / "kv.json", c.content);
    auto store = InitLocalKVStore(dir.string());
    ASSERT_EQ(store.has_value(), c.ok) << c.content;
    if (!c.ok) continue;
    EXPECT_EQ(*(*store)->Get(ctx_, ID(), ID(), c.key), c.value) << c.content;
  }
}

TEST_F(LocalKVTest, OneStorePerPathAndReopenAfterClose) {
  const fs::path dir = root_ / "kv";
  auto a = InitLocalKVStore(dir.string());
  // Another spelling of the same directory, with a ".." step and a trailing slash. It must lead to
  // the store already open, or two maps would overwrite each other's file.
  auto b = InitLocalKVStore((root_ / "other" / ".." / "kv" / "").string());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  ASSERT_TRUE((*a)->Set(ctx_, ID(), ID(), "shared", "yes"));
  EXPECT_EQ(*(*b)->Get(ctx_, ID(), ID(), "shared"), "yes");

  ASSERT_TRUE((*a)->Close());
  // Closing twice is an error, not a silent success.
  auto again = (*a)->Close();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("invalid argument"), std::string::npos);
  EXPECT_FALSE((*a)->Set(ctx_, ID(), ID(), "after", "close"));

  auto reopened = InitLocalKVStore(dir.string());
  ASSERT_TRUE(reopened);
  // a still keeps the closed store alive, so its address cannot have been reused and different
  // pointers do mean different stores.
  EXPECT_NE(reopened->get(), a->get());
  EXPECT_EQ(*(*reopened)->Get(ctx_, ID(), ID(), "shared"), "yes");
  EXPECT_EQ(*(*reopened)->Get(ctx_, ID(), ID(), "after"), "");
}

// A write that stops half-way (here: the file-size limit) must leave the previous
// content readable, and nothing is lost from the map.
TEST_F(LocalKVTest, FailedRewriteLeavesThePreviousFileWhole) {
  auto store = InitLocalKVStore(root_.string());
  ASSERT_TRUE(store);
  auto& s = **store;
  ASSERT_TRUE(s.Set(ctx_, ID(), ID(), "kept", "old"));
  const std::string before = ReadFile(root_ / "kv.json");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The present content, {"kept":"old"}, is 14 bytes and fits within 64; the next rewrite carries
  // a value of 1000 bytes and does not. Lowering only the soft limit lets it be raised again.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = s.Set(ctx_, ID(), ID(), "big", std::string(1000, 'x'));
  // The limit applies to the whole test process, so it is restored before an assertion can return
  // from the test.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_EQ(ReadFile(root_ / "kv.json"), before);
  // The failed rewrite must not leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "kv.json");
  // Set reported failure, yet the value is readable: the map is changed even though the file is
  // not.
  EXPECT_EQ(s.Get(ctx_, ID(), ID(), "big")->size(), 1000u);

  // A rewrite writes the whole map, so the next success also brings "big" to the file.
  ASSERT_TRUE(s.Set(ctx_, ID(), ID(), "next", "1"));
  const std::string after = ReadFile(root_ / "kv.json");
  EXPECT_NE(after.find("\"big\":\"xxx"), std::string::npos);
  EXPECT_NE(after.find("\"kept\":\"old\""), std::string::npos);
}

TEST_F(LocalKVTest, StaleTemporaryFilesAreRemovedAtOpen) {
  // Stands for a rewrite that was cut short. Opening removes it by its name pattern, takes the
  // content from kv.json and leaves other files in place.
  WriteFile(root_ / ".kv.json.tmp-abc123", "{\"half");
  WriteFile(root_ / "kv.json", R"({"a":"b"})");
  WriteFile(root_ / "unrelated", "keep");
  auto store = InitLocalKVStore(root_.string());
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(root_ / ".kv.json.tmp-abc123"));
  EXPECT_TRUE(fs::exists(root_ / "unrelated"));
  EXPECT_EQ(*(*store)->Get(ctx_, ID(), ID(), "a"), "b");
}

TEST_F(LocalKVTest, EndedContextStillStoresTheChange) {
  auto store = InitLocalKVStore(root_.string());
  ASSERT_TRUE(store);
  // A timeout of zero has run out before Set is called. The error then means that the caller
  // stopped waiting, not that the change was undone.
  auto done = Context::Background().WithTimeout(0ms);
  auto st = (*store)->Set(done, ID(), ID(), "late", "value");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), error_utils::ErrContextCanceled));
  EXPECT_EQ(*(*store)->Get(ctx_, ID(), ID(), "late"), "value");
  // The rewrite runs to its end regardless.
  for (int i = 0; i < 200 && ReadFile(root_ / "kv.json").find("late") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  // Set returned before the file was written, so the loop above polls for up to 200 times 10 ms,
  // about 2 s.
  EXPECT_EQ(ReadFile(root_ / "kv.json"), R"({"late":"value"})");
}

TEST_F(LocalKVTest, ConcurrentWritersAllReachTheFile) {
  auto store = InitLocalKVStore(root_.string());
  ASSERT_TRUE(store);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!(*store)->Set(ctx_, ID(), ID(), fmt::format("t{}-{}", t, i), std::to_string(i))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto parsed = json::Parse(ReadFile(root_ / "kv.json"));
  ASSERT_TRUE(parsed);
  // 8 threads with 50 keys each, t0-0 to t7-49, make 400 distinct keys, so a lost write shows as a
  // smaller size.
  EXPECT_EQ(parsed->size(), 400u);
  EXPECT_EQ((*parsed)["t7-49"], "49");
}

TEST_F(LocalKVTest, UnusableDirectoryFailsTheOpening) {
  WriteFile(root_ / "file", "x");
  // A plain file cannot serve as the directory, nor can a directory be made beneath it; both come
  // back as a failed Result.
  EXPECT_FALSE(InitLocalKVStore((root_ / "file").string()));
  EXPECT_FALSE(InitLocalKVStore((root_ / "file" / "sub").string()));
}

}  // namespace
}  // namespace nta::kv
