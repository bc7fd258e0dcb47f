/*
 * Checks what Reply writes for an error by serving one GET per table row through a real router,
 * then reading the response and the captured log. The rows cover errors with a status of their
 * own, also inside a wrapper, and errors without one.
 */
#include "error_utils/reply.h"

#include <gtest/gtest.h>

#include "error_utils/error_utils.h"
#include "platform/log/log.h"

namespace nta::error_utils {
namespace {

TEST(Reply, WritesTheAnswerForTheError) {
  struct Case {
    Error err;
    int status;
    std::string body;
    bool logged;  // "Unhandled error message - ..." at error level
  };
  // The wrapped 404 shows that the status is found through the chain and that neither the
  // wrapper's text nor the inner cause reaches the body. HTTPError(409), made without a text,
  // answers with a text of its own.
  const Case cases[] = {
      {Wrap(NewHTTPError(404, "Resource not found", Error("Org not found")), "GetOrganization"), 404,
       R"({"msg":"Resource not found"})", false},
      {HTTPError(409), 409, R"({"msg":"Resource already exists or field reused"})", false},
      {NewHTTPError(500, "Could not create datastore - dropping."), 500,
       R"({"msg":"Could not create datastore - dropping."})", false},
      {NewHTTPError(406, "<a & b>"), 406, R"({"msg":"<a & b>"})", false},
      {Wrap(Error("boom"), "loading"), 500, R"({"msg":"Internal server error - please be patient"})", true},
      {ErrAuth0Data, 500, R"({"msg":"Internal server error - please be patient"})", true},
  };
  for (const auto& c : cases) {
    http::Router router;
    router.GET("/x", [&](http::RequestContext& ctx) { Reply(ctx, c.err); });
    http::IncomingRequest req;
    req.method = "GET";
    req.target = req.path = "/x";
    log::Capture logs;
    auto res = router.Serve(std::move(req));
    EXPECT_EQ(res.status, c.status) << c.err.Text();
    EXPECT_EQ(res.body, c.body) << c.err.Text();
    auto ct = res.headers.find("Content-Type");
    ASSERT_NE(ct, res.headers.end());
    // rfind with position 0 is a prefix test, so a charset after the media type is accepted.
    EXPECT_EQ(ct->second.rfind("application/json", 0), 0u) << ct->second;
    EXPECT_EQ(logs.Contains("Unhandled error message - " + c.err.Text()), c.logged) << c.err.Text();
  }
}

}  // namespace
}  // namespace nta::error_utils
