#include "ca/ca.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http/client/client.h"
#include "testing/standin.h"

namespace nta::ca {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The CA service stand-in, one per test. Its scratch directory also holds the test's SSL
// directory and files.
class CAStandIn {
 public:
  explicit CAStandIn(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--work", (process_.Dir() / "ca-work").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    started_ = process_.Start("ca_service.py", args);
  }
  const Status& started() const { return started_; }
  std::string url() const { return process_.URL(); }
  fs::path dir() const { return process_.Dir(); }
  std::string Requests() const {
    http::Client c;
    auto r = c.Do(Context::Background(), {.method = "GET", .url = url() + "/_requests"});
    return r ? r->body : "";
  }

 private:
  nta::standins::StandIn process_;
  Status started_;
};

config::Config Cfg(const CAStandIn& ca, std::vector<std::string> names) {
  config::Config cfg = config::BlankConfig();
  cfg.CAServer = ca.url();
  cfg.SSLDir = (ca.dir() / "ssl").string();
  cfg.DNSNames = std::move(names);
  return cfg;
}

TEST(CA, PollDelaysGrowByTenSecondsUpToOneHundred) {
  std::vector<long> got;
  for (int i = 1; i <= 11; ++i) got.push_back(PollDelay(i).count());
  EXPECT_EQ(got, (std::vector<long>{20, 30, 40, 50, 60, 70, 80, 90, 100, 100, 100}));
}

TEST(CA, SubmitsRequestAndWaitsForTheSignedCertificate) {
  CAStandIn ca({"--fail-fetches", "3"});
  ASSERT_TRUE(ca.started()) << ca.started().error().Text();
  std::vector<long> waits;
  auto got = SetupCertificates(Cfg(ca, {"node1", "node2"}), [&](std::chrono::seconds d) { waits.push_back(d.count()); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(waits, (std::vector<long>{20, 30, 40}));
  struct stat st{};
  ASSERT_EQ(::stat(got->first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(::stat(got->second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_NE(Slurp(got->first).find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);

  std::string reqs = ca.Requests();
  auto j = nlohmann::json::parse(reqs);
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(j[0]["method"], "PUT");
  EXPECT_EQ(j[0]["path"], "/vantor-ca/v1/certificate_request/node1");
  EXPECT_EQ(j[0]["headers"]["X-Vantor-Profiling"], "false");
  EXPECT_EQ(j[0]["headers"]["Content-Type"], "text/plain");
  fs::path csr = ca.dir() / "req.pem";
  std::ofstream(csr) << j[0]["body"].get<std::string>();
  std::string text = Shell("openssl req -noout -text -in " + csr.string() + " 2>&1");
  EXPECT_NE(text.find("Subject: CN = node1"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:node1, DNS:node2"), std::string::npos) << text;
  EXPECT_NE(text.find("(4096 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
  EXPECT_EQ(Shell("openssl req -noout -verify -in " + csr.string() + " 2>&1").find("verify OK") != std::string::npos,
            true);

  // Both files present: nothing is asked of the service again.
  size_t before = nlohmann::json::parse(ca.Requests()).size();
  auto again = SetupCertificates(Cfg(ca, {"node1"}));
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::json::parse(ca.Requests()).size(), before + 1) << "only the /_requests probe itself";
}

TEST(CA, CertificateForAnotherKeyIsNotWritten) {
  CAStandIn ca({"--wrong-key"});
  ASSERT_TRUE(ca.started()) << ca.started().error().Text();
  int waits = 0;
  struct StopPolling {};
  config::Config cfg = Cfg(ca, {"node1"});
  EXPECT_THROW(SetupCertificates(cfg,
                                 [&](std::chrono::seconds) {
                                   if (++waits == 3) throw StopPolling{};
                                 }),
               StopPolling);
  EXPECT_EQ(waits, 3) << "a mismatching certificate counts as a failed fetch";
  EXPECT_FALSE(fs::exists(fs::path(cfg.SSLDir) / kCertFileName));
  EXPECT_TRUE(fs::exists(fs::path(cfg.SSLDir) / kKeyFileName));
}

TEST(CA, NoNameAndRefusals) {
  CAStandIn ca;
  ASSERT_TRUE(ca.started()) << ca.started().error().Text();
  auto none = SetupCertificates(Cfg(ca, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "CA Error - no cert given, and no name given to get a new cert under. Please specify a cert and key, or give "
            "this NTA a name.");
  config::Config bad = Cfg(ca, {"node1"});
  bad.CAServer = ca.url() + "/elsewhere";
  auto refused = SetupCertificates(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Invalid status code: 404");
}

TEST(CA, CACertificateIsDownloadedOnceAndReplacedWhenInvalid) {
  CAStandIn ca;
  ASSERT_TRUE(ca.started()) << ca.started().error().Text();
  config::Config cfg = Cfg(ca, {});
  fs::create_directories(cfg.SSLDir);
  std::ofstream(fs::path(cfg.SSLDir) / kCAFileName) << "not a certificate\n";
  auto pool = SetupCACert(cfg);
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_EQ(CountPEMCertificates(*pool), 1);
  EXPECT_EQ(Slurp(fs::path(cfg.SSLDir) / kCAFileName), *pool);
  cfg.CAServer = "http://127.0.0.1:1";  // unreachable: the held file is enough now
  EXPECT_TRUE(SetupCACert(cfg));
}

TEST(CA, TemplateKeepsSubjectWithTemplateCommonName) {
  fs::path dir = fs::temp_directory_path() / fmt::format("nta-ca-tmpl-{}", ::getpid());
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string();
  if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir / "k.pem").string() + " -out " + cert +
                   " -days 1 -subj '/O=Quill Org/CN=node9' >/dev/null 2>&1")
                      .c_str()) != 0) {
    GTEST_SKIP() << "openssl command line unavailable";
  }
  std::string out = (dir / "tmpl.pem").string();
  ASSERT_TRUE(GenerateTemplateCert(cert, out));
  std::string pem = Slurp(out);
  EXPECT_TRUE(pem.starts_with("-----BEGIN TEMPLATE CSR-----\n"));
  std::string req = pem;
  for (auto pos = req.find("TEMPLATE CSR"); pos != std::string::npos; pos = req.find("TEMPLATE CSR"))
    req.replace(pos, 12, "CERTIFICATE REQUEST");
  std::ofstream(dir / "req.pem") << req;
  std::string text = Shell("openssl req -noout -text -in " + (dir / "req.pem").string());
  EXPECT_NE(text.find("Subject: O = Quill Org, CN = TemplateCertificate"), std::string::npos) << text;
  std::ofstream(dir / "junk.pem") << Slurp(cert) << "trailing";
  auto junk = GenerateTemplateCert((dir / "junk.pem").string(), out);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text(), "Too many bytes in provided PEM cert");
  fs::remove_all(dir);
}

TEST(CA, TemplateOfAMissingCertificateNamesTheOpenFailure) {
  fs::path dir = fs::temp_directory_path() / fmt::format("nta-ca-missing-{}", ::getpid());
  fs::create_directories(dir);
  std::string missing = (dir / "absent.pem").string();
  auto got = GenerateTemplateCert(missing, (dir / "tmpl.pem").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir / "tmpl.pem"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nta::ca
