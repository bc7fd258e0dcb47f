// The GCS store and the archive on it, against the GCS stand-in (tests/standins/gcs.py).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "clients/objectstorage/gcs/gcs.h"
#include "backends/objectstorage/objectstorage.h"
#include "error_utils/error_utils.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace nta::backends::objectstorage {
namespace {

using clients::objectstorage::gcs::GCSObjectStorage;

// Runs the stand-in as a child process on a free port; stops it on destruction.
class StandIn {
 public:
  // The child's stdout is piped back and its first line carries the port. If python3 cannot be
  // started, the pipe closes without a line, port_ stays 0 and ok() is false, so tests must check
  // ok() before using the URL.
  explicit StandIn(const std::string& key_file = "") {
    const char* src = std::getenv("NTA_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/standins/gcs.py";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      if (key_file.empty()) execlp("python3", "python3", script.c_str(), nullptr);
      else execlp("python3", "python3", script.c_str(), "--key-file", key_file.c_str(), nullptr);
      // Reached when execlp fails. _exit skips the exit handlers and stdio buffers that the child
      // copied from the test process.
      _exit(127);
    }
    // The parent has to drop its own write end, or fgets would never see end of file when the
    // child dies without printing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    // Skips a five-character prefix before the number. Text that is not a number gives 0, which
    // ok() reports as a failed start.
    if (f && fgets(line, sizeof line, f)) port_ = std::atoi(line + 5);
    if (f) fclose(f);
  }
  ~StandIn() {
    // After a failed pipe or fork pid_ is -1, and kill with -1 would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so that no zombie is left and it has really ended before the test goes
      // on.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return port_ > 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  json::Value Requests() const {
    http::Client c;
    auto r = c.Do(Context::Background(), http::Request{.url = URL() + "/_requests"});
    // A failed call yields an empty array, so a loop over the requests does nothing; tests need a
    // count check as well to notice that.
    return r ? json::Value::parse(r->body) : json::Value::array();
  }
  void Control(const std::string& body) const {
    http::Client c;
    (void)c.Do(Context::Background(), http::Request{.method = "POST", .url = URL() + "/_control", .body = body});
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

config::ObjectStorageBackendConfig GCSConfig(const StandIn& s, bool disable_auth) {
  config::ObjectStorageBackendConfig c;
  c.Type = "gcs";
  c.GCPProjectID = "proj-1";
  c.Endpoint = s.URL() + "/storage/v1/";  // the documented form; the suffix is dropped
  c.DisableAuth = disable_auth;
  c.PrefixEnabled = false;
  return c;
}

std::unique_ptr<GCSObjectStorage> Store(const config::ObjectStorageBackendConfig& c) {
  auto s = GCSObjectStorage::NewClient(c);
  EXPECT_TRUE(s.has_value());
  (*s)->wait_sleep = std::chrono::milliseconds(10);
  return std::move(*s);
}

TEST(GCS, EndpointCombinesWithAPIPaths) {
  StandIn s;
  ASSERT_TRUE(s.ok());
  // The four spellings, with and without the API suffix and the trailing slash, must all lead to
  // the same two base addresses.
  for (std::string ep : {s.URL(), s.URL() + "/", s.URL() + "/storage/v1", s.URL() + "/storage/v1/"}) {
    auto c = GCSConfig(s, true);
    c.Endpoint = ep;
    auto st = Store(c);
    EXPECT_EQ(st->APIBase(), s.URL() + "/storage/v1") << ep;
    EXPECT_EQ(st->UploadBase(), s.URL() + "/upload/storage/v1") << ep;
  }
}

TEST(GCS, DisabledAuthSendsNoCredentialsAndMissingBucketIsCreated) {
  StandIn s;
  ASSERT_TRUE(s.ok());
  // The capture has to exist before the store is built, because lines logged during construction
  // are checked too.
  log::Capture logs;
  auto archive = std::make_shared<Archive>(types::NewUUID(), GCSConfig(s, true), Store(GCSConfig(s, true)));
  const auto ctx = Context::Background();
  const types::ID org("org_Acme");
  ASSERT_TRUE(archive->SetValueAt(ctx, org, types::ID(), "lost_hosts_ack.json.gz", "[]"));
  EXPECT_EQ(*archive->GetValueAt(ctx, org, types::ID(), "lost_hosts_ack.json.gz"), "[]");
  EXPECT_TRUE(logs.Contains("gcs client disabling authentication"));

  std::vector<std::string> seen;
  for (const auto& r : s.Requests()) {
    EXPECT_TRUE(r["authorization"].is_null()) << r.dump();
    seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  }
  // upload (404), create, read bucket, upload again, read.
  ASSERT_GE(seen.size(), 6u);
  // Index 0 holds a request sent before the first upload, which this test leaves unchecked.
  EXPECT_TRUE(seen[1].starts_with("POST /upload/storage/v1/b/")) << seen[1];
  EXPECT_EQ(seen[2], "POST /storage/v1/b");
  EXPECT_TRUE(seen[3].starts_with("GET /storage/v1/b/")) << seen[3];
  EXPECT_TRUE(seen[4].starts_with("POST /upload/storage/v1/b/")) << seen[4];
  EXPECT_TRUE(seen[5].starts_with("GET /storage/v1/b/")) << seen[5];
  EXPECT_TRUE(logs.Contains("due to missing bucket"));
}

// Creates a fresh RSA key and stores it in a service account file under a unique temporary name.
// The caller removes the file.
std::string WriteKeyFile(const std::string& token_uri) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns the memory behind data, so the text is copied before BIO_free.
  std::string pem(data, n);
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  char path[] = "/tmp/gcs-key-XXXXXX";
  int fd = mkstemp(path);
  // mkstemp is used to create the file under a free name; the stream below opens it again by path,
  // so the descriptor is not needed.
  close(fd);
  std::ofstream(path) << json::Value{{"type", "service_account"}, {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
                                     {"private_key", pem}, {"token_uri", token_uri}}
                             .dump();
  return path;
}

TEST(GCS, KeyFileGivesBearerTokenFetchedOnce) {
  // The stand-in reads the key to check signatures; the key's token address is set once
  // the stand-in's port is known.
  std::string key = WriteKeyFile("http://unused.invalid/token");
  StandIn s(key);
  ASSERT_TRUE(s.ok());
  // Point the key at the checking stand-in's token endpoint (same key material).
  {
    std::ifstream in(key);
    auto k = json::Value::parse(in);
    k["token_uri"] = s.URL() + "/token";
    // Opening the file for writing truncates it, so this has to come after the parse above has
    // finished.
    std::ofstream(key) << k.dump();
  }
  setenv("GOOGLE_APPLICATION_CREDENTIALS", key.c_str(), 1);
  setenv("GCE_METADATA_HOST", ("127.0.0.1:" + s.URL().substr(s.URL().rfind(':') + 1)).c_str(), 1);
  log::Capture logs;
  auto archive = std::make_shared<Archive>(types::NewUUID(), GCSConfig(s, false), Store(GCSConfig(s, false)));
  // The environment belongs to the whole process, so the variables are set just around
  // construction and do not reach later tests.
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  unsetenv("GCE_METADATA_HOST");
  const auto ctx = Context::Background();
  ASSERT_TRUE(archive->UploadDocument(ctx, DataUploadRequest{"node1", "fact", "5", time::Time::FromUnix(10),
                                                            R"({"values":{"a":1}})", types::ID("org_Acme"),
                                                            types::ID(types::NewUUID().String())},
                                      nullptr));
  int token_calls = 0, api_calls = 0;
  for (const auto& r : s.Requests()) {
    const std::string path = r["path"].get<std::string>();
    if (path == "/token") {
      token_calls++;
    } else if (path.starts_with("/storage/") || path.starts_with("/upload/")) {
      api_calls++;
      EXPECT_EQ(r["authorization"], "Bearer tok-1") << path;
    }
  }
  // One upload looks up the keystone, writes it and writes the document, and these calls must
  // share a single token.
  EXPECT_EQ(token_calls, 1);
  EXPECT_GT(api_calls, 4);
  EXPECT_TRUE(logs.Contains("serviceaccount email: robot@stand-in.iam.gserviceaccount.com"));
  EXPECT_TRUE(logs.Contains("uses gcs serviceacount: service-proj-1@"));
  // The token itself must not end up in the log.
  EXPECT_FALSE(logs.Contains("tok-1"));
  std::remove(key.c_str());
}

TEST(GCS, BucketThatNeverAppearsTimesOut) {
  StandIn s;
  ASSERT_TRUE(s.ok());
  s.Control(R"({"never_create": true})");
  auto store = Store(GCSConfig(s, true));
  // Ownership moves into the archive on the next line. The raw pointer stays valid while the
  // archive lives and is used to read wait_attempts at the end.
  auto* raw = store.get();
  auto archive = std::make_shared<Archive>(types::NewUUID(), GCSConfig(s, true), std::move(store));
  auto st = archive->SetValueAt(Context::Background(), types::ID("org_Acme"), types::ID(), "k", "v");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("timed out while waiting for bucket"), std::string::npos) << st.error().Text();
  int reads = 0;
  for (const auto& r : s.Requests()) {
    const std::string p = r["path"].get<std::string>();
    // A bucket read names the bucket alone; object calls go on to "/o". Bucket names are
    // random and may themselves begin with "o", so look for a further segment only.
    const std::string bucket_prefix = "/storage/v1/b/";
    // "/storage/v1/b/orange" counts as a bucket read, while "/storage/v1/b/orange/o/k" has a
    // further slash and does not.
    if (r["method"] == "GET" && p.starts_with(bucket_prefix) &&
        p.find('/', bucket_prefix.size()) == std::string::npos)
      reads++;
  }
  // Each polling attempt makes exactly one bucket read, so the wait ends by its attempt limit.
  EXPECT_EQ(reads, raw->wait_attempts);
}

TEST(GCS, ArchiveRoundTripListingAndOneSegmentNames) {
  StandIn s;
  ASSERT_TRUE(s.ok());
  auto archive = std::make_shared<Archive>(types::NewUUID(), GCSConfig(s, true), Store(GCSConfig(s, true)));
  const auto ctx = Context::Background();
  const types::ID org("org_Acme"), region(types::NewUUID().String());
  // A certname with slashes and dots that would point into another bucket if it were put into the
  // URL unencoded.
  const std::string traversal = "x/../../victim-meta/lost_hosts_ack";
  for (auto [cert, t, body] : {std::tuple{"node1", 1, R"({"values":{"a":1,"b":{"c":2}}})"},
                               {"node1", 2, R"({"values":{"a":1,"b":{"c":3}}})"},
                               {"node2", 3, R"({"v":1})"},
                               {traversal.c_str(), 4, R"({"v":2})"}}) {
    ASSERT_TRUE(archive->UploadDocument(ctx, DataUploadRequest{cert, "fact", "5", time::Time::FromUnix(t), body, org, region},
                                        nullptr));
  }
  // The upload at time 1 became the keystone of node1, so this document was stored as a difference
  // in b.c. Getting the full body back exercises the rebuild.
  auto doc = archive->GetDocument(ctx, org, region, time::Time::FromUnix(2), "node1", "fact");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::Encode(*doc), R"({"values":{"a":1,"b":{"c":3}}})");
  auto trav = archive->GetDocument(ctx, org, region, time::Time::FromUnix(4), traversal, "fact");
  ASSERT_TRUE(trav.has_value()) << trav.error().Text();

  // GCS lists from the start name itself.
  auto page = archive->GetPaginatedDocumentKeys(ctx, org, region, "fact", "2_fact_node1.json.gz");
  ASSERT_TRUE(page.has_value());
  // The document of time 1 sorts before the start name and must not show up at the front of the
  // page.
  EXPECT_EQ(page->names.front(), "2_fact_node1.json.gz");
  EXPECT_TRUE(page->done);

  bool saw_encoded = false;
  for (const auto& r : s.Requests()) {
    const std::string p = r["path"].get<std::string>();
    EXPECT_EQ(p.find("victim-meta/"), std::string::npos) << p;  // never a path segment of its own
    // The slashes of the certname have to arrive as %2F, which keeps the whole object name in one
    // path segment.
    if (p.find("%2F..%2F..%2Fvictim-meta%2F") != std::string::npos) saw_encoded = true;
  }
  EXPECT_TRUE(saw_encoded);

  auto missing = archive->GetValueAt(ctx, org, region, "never-written");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), error_utils::ErrObjectNotFound));
  // Nothing was written for this organization. A read must report the missing bucket, as distinct
  // from a missing object, and not create it.
  auto no_bucket = archive->GetValueAt(ctx, types::ID("org_Other"), region, "x");
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_TRUE(Is(no_bucket.error(), error_utils::ErrBucketNotFound));
  // The body "[" is broken JSON and fails before any bucket is touched. The message starts in
  // lower case because Msg lowers the first letter for this store.
  auto bad = archive->UploadDocument(ctx, DataUploadRequest{"n", "fact", "5", time::Time::FromUnix(1), "[", org, region},
                                     nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("failed to deserialize facts from server: "));
}

}  // namespace
}  // namespace nta::backends::objectstorage
