#include "clients/tessary/tessary.h"

#include <gtest/gtest.h>

#include "error_utils/error_utils.h"
#include "platform/embedded/embedded.h"
#include "webhooks/testing/standin.h"

namespace nta::clients::tessary {
namespace {

class TessaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start answers with the reason for a failure, so an empty text means the service is up. A
    // fatal failure in SetUp keeps the test body from running, which is why the tests use client_
    // without checking it.
    std::string why = service_.Start("tessary.py");
    ASSERT_TRUE(why.empty()) << why;
    // The base carries a path on purpose: the first test expects /api/workflows with nothing of
    // /ignored/base/path left in it.
    auto c = NewClient(config::TessaryConfig{service_.URL() + "/ignored/base/path", "", "test-token"}, nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    client_.emplace(std::move(*c));
  }

  // Gives a copy of the newest request the service recorded, or a null value when there is none.
  // Call it before the next client call, which would become the newest request itself.
  json::Value Last() {
    auto all = service_.Requests();
    return all.empty() ? json::Value() : all.back();
  }

  // Declared before client_, so the client is destroyed first, while the service it points at
  // still exists.
  webhooks::testing::Standin service_;
  std::optional<TessaryClient> client_;
};

TEST_F(TessaryTest, EveryRequestCarriesTheMediaTypeAndTokenButNoContentTypeWithoutBody) {
  ASSERT_TRUE(client_->CreateWorkflow("wf", "d"));
  auto post = Last();
  EXPECT_EQ(post["path"], "/api/workflows") << "an absolute path replaces the base's path";
  EXPECT_EQ(post["headers"]["accept"], "application/vnd.vantor.tessary.v20200615+json");
  EXPECT_EQ(post["headers"]["authorization"], "Bearer test-token");
  EXPECT_EQ(post["headers"]["content-type"], "application/vnd.vantor.tessary.v20200615+json");
  // Compared as parsed JSON, so member order and spacing in the sent text do not matter.
  EXPECT_EQ(json::Value::parse(post["body"].get<std::string>()), (json::Value{{"name", "wf"}, {"description", "d"}}));

  auto got = client_->GetWorkflow("wf");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Workflow.Name, "wf");
  auto get = Last();
  EXPECT_EQ(get["method"], "GET");
  EXPECT_FALSE(get["headers"].contains("content-type"));
  EXPECT_EQ(get["headers"]["accept"], "application/vnd.vantor.tessary.v20200615+json");
}

TEST_F(TessaryTest, NamesAreEscapedAsOneSegment) {
  struct Case {
    std::string name;
    std::string path;
  };
  // A slash inside a name becomes %2F and a space %20, while the dots of "a/../b" may stay since
  // they are not a whole segment. The name ".." is one: left bare, /api/workflows/.. would resolve
  // to /api/, so its dots are encoded too.
  for (const auto& c : std::vector<Case>{{"plain-name_1", "/api/workflows/plain-name_1"},
                                         {"ops/lost nodes", "/api/workflows/ops%2Flost%20nodes"},
                                         {"a/../b", "/api/workflows/a%2F..%2Fb"},
                                         {"..", "/api/workflows/%2E%2E"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client_->CreateWorkflow(c.name, ""));
    auto got = client_->GetWorkflow(c.name);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Workflow.Name, c.name) << "the service saw one name, not another route";
    EXPECT_EQ(Last()["path"], c.path);
  }
}

TEST_F(TessaryTest, RefusalsKeepTheServiceStatusAndEnvelope) {
  ASSERT_TRUE(client_->CreateWorkflow("wf", ""));
  // Same name a second time: the service refuses it with 409, which gives the test a genuine error
  // envelope to read.
  auto dup = client_->CreateWorkflow("wf", "");
  ASSERT_FALSE(dup);
  auto http = error_utils::IsHttpError(dup.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Code(), 409);
  // Detail is the general text for the status; the service's own words are in the wrapped cause
  // checked next.
  EXPECT_EQ(http->Detail(), "Resource already exists or field reused");
  ASSERT_TRUE(http->Unwrap());
  EXPECT_EQ(http->Unwrap()->Text(),
            "title: Workflow already exists (error code: conflict)\ndescription:\nname wf is taken\narguments:\nmap[]");

  // Sets a canned answer for the next request. It is used up by that one request, as the ordinary
  // 404 for "nope" further down shows.
  service_.Call("POST", "/_standin/fail", R"({"status": 500, "body": "<html>down</html>"})");
  auto down = client_->GetWorkflow("wf");
  ASSERT_FALSE(down);
  http = error_utils::IsHttpError(down.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Code(), 500);
  EXPECT_EQ(http->Detail(), "Invalid status code from internal service");
  // HTML is not an envelope, so the cause falls back to quoting the body as it came.
  EXPECT_EQ(http->Unwrap()->Text(), "bad request: HTTP body <html>down</html>");

  // Only the first JSON value of a reply counts.
  service_.Call("POST", "/_standin/fail", R"({"status": 200, "body": "{\"workflow\":{\"name\":\"x\"}} trailing"})");
  auto first = client_->GetWorkflow("wf");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Workflow.Name, "x");

  auto missing = client_->GetWorkflow("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_utils::IsHttpError(missing.error())->Code(), 404);

  auto bad_token = NewClient(config::TessaryConfig{service_.URL(), "", "wrong"}, nullptr);
  auto refused = bad_token->GetWorkflow("wf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_utils::IsHttpError(refused.error())->Code(), 401);
}

TEST_F(TessaryTest, RevisionsAreSentAsYAMLUnchanged) {
  ASSERT_TRUE(client_->CreateWorkflow("wf", ""));
  // The workflow exists but has no revision. The client settles this itself and answers 404; the
  // loop below proves that no path with /revisions was requested.
  auto none = client_->GetLatestRevision("wf");
  ASSERT_FALSE(none);
  auto http = error_utils::IsHttpError(none.error());
  ASSERT_TRUE(http);
  EXPECT_EQ(http->Code(), 404);
  EXPECT_EQ(http->Detail(), "Resource not found");
  EXPECT_EQ(http->Unwrap()->Text(), "Workflow didn't have any revisions");
  for (const auto& r : service_.Requests())
    EXPECT_EQ(r["path"].get<std::string>().find("/revisions"), std::string::npos) << "no revision request";

  // Holds line breaks, quotes and the characters <, > and &, which the JSON encoder would escape.
  // Byte equality below therefore shows that the text went out without passing through it.
  const std::string yaml = "apiVersion: v1\nsteps:\n  - name: \"a <b> & c\"\n";
  auto rev = client_->CreateRevision("wf", yaml);
  ASSERT_TRUE(rev) << rev.error().Text();
  auto post = Last();
  EXPECT_EQ(post["body"], yaml);
  EXPECT_EQ(post["headers"]["content-type"], "application/vnd.vantor.tessary.v20200615+yaml");
  // The body's type and the reply's type are independent: YAML goes out, JSON is still asked for.
  EXPECT_EQ(post["headers"]["accept"], "application/vnd.vantor.tessary.v20200615+json");

  auto latest = client_->GetLatestRevision("wf");
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(latest->Revision.ID, rev->Revision.ID);
  EXPECT_EQ(latest->Revision.Raw, yaml);
}

TEST_F(TessaryTest, BillingDocumentIsPostedFromTheExecutable) {
  ASSERT_TRUE(client_->CreateWorkflow("billing", ""));
  ASSERT_TRUE(client_->AddOrgBillingWorkflow("billing"));
  // The same embedded bytes the client posts, looked up by their full path;
  // kBillingWorkflowDocument is the tail of it.
  auto doc = embedded::Find("clients/tessary/embedded/workflows/org_billing_example.yaml");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Last()["body"], std::string(*doc));
  // A plain substring search: it shows that the document mentions each name, not how the name is
  // used.
  for (const char* secret : {"stripe_key", "nta_client_id", "nta_client_secret", "organization_id"})
    EXPECT_NE(doc->find(secret), std::string_view::npos) << secret;
}

TEST_F(TessaryTest, SecretsRoundTrip) {
  ASSERT_TRUE(client_->CreateWorkflow("wf", ""));
  ASSERT_TRUE(client_->CreateWorkflowSecret("wf", "stripe_key", "sk_1"));
  // Create refuses an existing name with 409 and update refuses an absent one with 404, so neither
  // stands in for the other.
  auto again = client_->CreateWorkflowSecret("wf", "stripe_key", "sk_2");
  ASSERT_FALSE(again);
  EXPECT_EQ(error_utils::IsHttpError(again.error())->Code(), 409);
  auto updated = client_->UpdateWorkflowSecret("wf", "stripe_key", "sk_2");
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->Secret.Name, "stripe_key");
  // The body holds the new value alone, without the secret's name.
  EXPECT_EQ(json::Value::parse(Last()["body"].get<std::string>()), (json::Value{{"value", "sk_2"}}));
  auto absent = client_->UpdateWorkflowSecret("wf", "other", "x");
  ASSERT_FALSE(absent);
  EXPECT_EQ(error_utils::IsHttpError(absent.error())->Code(), 404);

  auto list = client_->ListWorkflowSecrets("wf");
  ASSERT_TRUE(list);
  // One entry: the refused create and the refused update left nothing behind.
  ASSERT_EQ(list->Secrets.size(), 1u);
  EXPECT_EQ(list->Secrets[0].Name, "stripe_key");
  auto del = client_->DeleteWorkflowSecret("wf", "stripe_key");
  ASSERT_TRUE(del) << del.error().Text();
  EXPECT_TRUE(del->Success);
  EXPECT_EQ(del->ResourceID, "stripe_key");
  EXPECT_TRUE(client_->DeleteWorkflow("wf")) << "a 2xx without a reply record succeeds";

  ASSERT_TRUE(client_->AddSlackConnection("org-slack", "xoxb-1"));
  auto dup = client_->AddSlackConnection("org-slack", "xoxb-1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(error_utils::IsHttpError(dup.error())->Code(), 409);
}

TEST_F(TessaryTest, RunWorkflowSendsEachParameterAsValueText) {
  ASSERT_TRUE(client_->CreateWorkflow("wf", ""));
  // A run needs a revision to execute; without one the service answers 422.
  auto no_revision = client_->RunWorkflow("wf", {{"org_id", "org_1"}});
  ASSERT_FALSE(no_revision);
  EXPECT_EQ(error_utils::IsHttpError(no_revision.error())->Code(), 422);

  ASSERT_TRUE(client_->CreateRevision("wf", "steps: []\n"));
  // The value of nodeList is JSON written as text. It must arrive as a string, so its quotes are
  // escaped in the body compared below and not turned into a nested list.
  auto run = client_->RunWorkflow("wf", {{"org_id", "org_1"}, {"nodeList", R"([{"name":"a"}])"}});
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->Run.State.Status, "pending");
  EXPECT_EQ(run->Run.WorkflowName, "wf");
  EXPECT_EQ(run->Run.Parameters.at("nodeList"), R"([{"name":"a"}])");
  EXPECT_EQ(json::Value::parse(Last()["body"].get<std::string>()),
            json::Value::parse(R"({"parameters":{"nodeList":{"value":"[{\"name\":\"a\"}]"},"org_id":{"value":"org_1"}}})"));

  // Without parameters the member is still sent, as an empty object.
  ASSERT_TRUE(client_->RunWorkflow("wf", {}));
  EXPECT_EQ(json::Value::parse(Last()["body"].get<std::string>()), json::Value::parse(R"({"parameters":{}})"));
}

TEST(TessaryEncoding, BodiesAndEncodingsAreChecked) {
  YAMLBodyEncoding yaml;
  // A number is not a pre-encoded text, so YAML refuses it, and it refuses a missing body as well.
  EXPECT_EQ(yaml.Encode(json::Value(1)).error().Text(),
            "Invalid body - must pass in a pre-encoded yaml string as the body");
  EXPECT_FALSE(yaml.Encode(std::nullopt));
  JSONBodyEncoding js;
  // One dereference opens the Result, which succeeded; the optional inside it is empty, meaning no
  // body. The next line needs two to reach the text.
  EXPECT_FALSE(*js.Encode(std::nullopt));
  EXPECT_EQ(**js.Encode(json::Value{{"a", "<&>"}}), R"({"a":"\u003c\u0026\u003e"})");

  // The expected error names the encoding and not a failed connection, so the type is checked
  // before anything is sent.
  TessaryClient c("http://127.0.0.1:1", "t", std::make_shared<http::Client>());
  auto st = c.Request({WithBodyEncoding("xml")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid encoding type: xml");
  EXPECT_FALSE(NewClient(config::TessaryConfig{"://bad", "", ""}, nullptr));
}

TEST(TessaryEnvelope, ErrorTextHoldsTitleCodeTechnicalAndArguments) {
  auto e = ParseErrorEnvelope(
      R"({"error":{"code":"c1","title":"T","description":{"friendly":"f","technical":"tech"},"arguments":{"k":"v"}}})");
  ASSERT_TRUE(e);
  // The description shows the technical text "tech" and leaves out the friendly "f".
  EXPECT_EQ(e->Text(), "title: T (error code: c1)\ndescription:\ntech\narguments:\nmap[k:v]");
  // Text that is not JSON and JSON without an error member both give nullopt, which lets the
  // caller fall back to the raw body.
  EXPECT_FALSE(ParseErrorEnvelope("not json"));
  EXPECT_FALSE(ParseErrorEnvelope(R"({"other":1})"));
}

}  // namespace
}  // namespace nta::clients::tessary
