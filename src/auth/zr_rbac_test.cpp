#include "auth/zr_rbac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "error_utils/error_utils.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "testing/standin.h"

namespace nta::auth {
namespace {

class RBACServiceTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so no test talks to a service
  // that did not start.
  void SetUp() override {
    auto started = rbac_.Start("rbac_service.py");
    ASSERT_TRUE(started) << started.error().Text();
  }
  nta::standins::StandIn rbac_;
};

TEST_F(RBACServiceTest, JudgementsByToken) {
  auto client = NewRBACClient("", std::chrono::seconds(10));
  ASSERT_TRUE(client.has_value());
  Context ctx = Context::Background();

  // This call has to stay first: the recorded request checked at the end is entry 0.
  auto good = EvaluateZRRBAC(ctx, **client, rbac_.URL(), "good");
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_FALSE(good->is_revoked);
  EXPECT_EQ(good->user_id, "u-good");
  EXPECT_EQ(good->role_ids, (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(good->expiration.has_value());
  EXPECT_GT(good->expiration->Unix(), time::Time::Now().Unix());

  auto noexp = EvaluateZRRBAC(ctx, **client, rbac_.URL(), "noexp");
  ASSERT_TRUE(noexp.has_value());
  EXPECT_FALSE(noexp->expiration.has_value());
  // An absent expiration is written out as the zero time, not left out or null.
  EXPECT_EQ(noexp->ToJSON()["expiration"], "0001-01-01T00:00:00Z");

  // A revoked token is still a successful judgement; callers must look at is_revoked themselves.
  auto revoked = EvaluateZRRBAC(ctx, **client, rbac_.URL(), "revoked");
  ASSERT_TRUE(revoked.has_value());
  EXPECT_TRUE(revoked->is_revoked);

  for (const auto& [token, code] : std::vector<std::pair<std::string, int>>{{"unknown", 401}, {"boom", 500}}) {
    auto r = EvaluateZRRBAC(ctx, **client, rbac_.URL(), token);
    ASSERT_FALSE(r.has_value()) << token;
    auto http_error = error_utils::IsHttpError(r.error());
    ASSERT_TRUE(http_error.has_value()) << r.error().Text();
    EXPECT_EQ(http_error->Code(), code);
    if (code == 500) { EXPECT_EQ(http_error->Detail(), "Invalid status code from internal service"); }
  }

  // The body is compared as text, so key order and the question mark in the key both count.
  auto sent = client.value()->Do(ctx, {.method = "GET", .url = rbac_.URL() + "/_requests"});
  auto requests = json::Parse(sent->body).value();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["path"], "/v2/auth/token/authenticate");
  EXPECT_EQ(requests[0]["body"], R"({"token":"good","update_last_activity?":true})");
}

TEST_F(RBACServiceTest, UndecodableJudgementLogsNoBody) {
  auto client = NewRBACClient("", std::chrono::seconds(10));
  // The capture must exist before the call to see its log lines.
  log::Capture capture;
  auto r = EvaluateZRRBAC(Context::Background(), **client, rbac_.URL(), "badjson");
  ASSERT_FALSE(r.has_value());
  // Without this check the loop below would pass on an empty log.
  EXPECT_FALSE(capture.Lines().empty());
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.find("leaked-secret-token"), std::string::npos) << line;
}

TEST(RBACClientTest, CAFileRules) {
  auto dir = std::filesystem::temp_directory_path() / ("nta-rbac-ca-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // A readable file with no certificate in it gives ErrInvalidPEM; the missing file below only has
  // to fail.
  std::ofstream(dir / "empty.pem") << "not a certificate\n";
  auto no_pem = NewRBACClient((dir / "empty.pem").string(), std::chrono::seconds(1));
  ASSERT_FALSE(no_pem.has_value());
  EXPECT_TRUE(Is(no_pem.error(), error_utils::ErrInvalidPEM));
  EXPECT_FALSE(NewRBACClient((dir / "missing.pem").string(), std::chrono::seconds(1)).has_value());

  nta::standins::StandIn tls;
  auto started = tls.Start("rbac_service.py", {"--tls", (dir / "tls").string()});
  // ASSERT_TRUE leaves the test at once, so the directory is removed first.
  if (!started) std::filesystem::remove_all(dir);
  ASSERT_TRUE(started) << started.error().Text();
  auto trusted = NewRBACClient((dir / "tls" / "ca.pem").string(), std::chrono::seconds(10));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Text();
  auto good = EvaluateZRRBAC(Context::Background(), **trusted, tls.URL("https"), "good");
  EXPECT_TRUE(good.has_value()) << good.error().Text();
  // Without the CA the stand-in's certificate is not trusted.
  auto untrusted = NewRBACClient("", std::chrono::seconds(10));
  EXPECT_FALSE(EvaluateZRRBAC(Context::Background(), **untrusted, tls.URL("https"), "good").has_value());
  tls.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nta::auth
