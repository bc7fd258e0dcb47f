/*
 * Pins the texts, codes and details of HTTP errors, how they are found through wrappers, and the
 * JSON answers made from them. Most tests are tables of literal expectations, so a change of
 * wording in the status table or in a shared error value shows up here. Several cases use details
 * that themselves look like the code suffix, to prove that the detail is kept as a field and not
 * cut out of the text.
 */
#include "error_utils/error_utils.h"

#include <gtest/gtest.h>

namespace nta::error_utils {
namespace {

TEST(HTTPError, TextForms) {
  struct Case {
    // Held as the base type on purpose or not, the text has to survive the conversion from
    // HTTPError, which adds no data members of its own.
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {HTTPError(404), "Resource not found - code 404"},
      {NewHTTPError(404, "Resource not found"), "Resource not found - code 404"},
      {NewHTTPError(404, "Resource not found", Error("db down")), "Resource not found - code 404\ndb down"},
      {InvalidStatusCode(502), "Invalid status code from internal service - code 502"},
      {InvalidStatusCode(409), "Resource already exists or field reused - code 409"},
      {HTTPError(401), "Not authorized - code 401"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

// Statuses 500 and 502 are not in the table: they share the fallback text, yet Code() must still
// return the number that was passed in.
TEST(HTTPError, StatusTable) {
  const std::pair<int, std::string_view> cases[] = {
      {400, "Bad Request"},
      {401, "Not authorized"},
      {403, "Forbidden"},
      {404, "Resource not found"},
      {406, "Request not acceptable or missing arguments"},
      {409, "Resource already exists or field reused"},
      {500, "Invalid status code from internal service"},
      {502, "Invalid status code from internal service"},
  };
  for (const auto& [code, text] : cases) {
    auto e = InvalidStatusCode(code);
    EXPECT_EQ(e.Code(), code);
    EXPECT_EQ(e.Detail(), text);
  }
}

TEST(HTTPError, ChainReachesCauseAndSentinels) {
  // The cause is a shared value, so Is() must match it through the HTTPError, through one more
  // wrapper, and on the error that Unwrap() returns, while a different shared value must not
  // match.
  HTTPError wrapped = NewHTTPError(404, "Resource not found", ErrObjectNotFound);
  EXPECT_TRUE(Is(wrapped, ErrObjectNotFound));
  EXPECT_FALSE(Is(wrapped, ErrBucketNotFound));
  EXPECT_TRUE(Is(ObjectNotFound("b", "o"), ErrObjectNotFound));
  EXPECT_EQ(ObjectNotFound("b", "o").Text(), "Looking in b for o - Object not found in bucket");
  EXPECT_TRUE(Is(BucketNotFound("b"), ErrBucketNotFound));
  EXPECT_EQ(BucketNotFound("b").Text(), "Looking in b - Bucket not found");
  EXPECT_TRUE(Is(Wrap(wrapped, "outer"), ErrObjectNotFound));
  ASSERT_TRUE(wrapped.Unwrap().has_value());
  EXPECT_TRUE(Is(*wrapped.Unwrap(), ErrObjectNotFound));
}

TEST(HTTPError, IsHttpErrorFindsThroughWrappers) {
  Error inner = NewHTTPError(409, "taken", Error("cause"));
  // Neither wrapper carries a code, so the search has to pass "handler" and "creating user" before
  // it reaches the 409.
  Error outer = Wrap(Wrap(inner, "creating user"), "handler");
  auto found = IsHttpError(outer);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Code(), 409);
  EXPECT_EQ(found->Detail(), "taken");
  EXPECT_FALSE(IsHttpError(Error("plain")).has_value());
  // Shared values carry no status of their own; unless they are wrapped in an HTTPError they count
  // as errors without one.
  EXPECT_FALSE(IsHttpError(ErrAuth0Data).has_value());
}

TEST(HTTPError, DetailIsReadFromTheErrorNotItsText) {
  // Details and causes whose texts end like the " - code N" suffix must come back whole.
  struct Case {
    HTTPError err;
    int code;
    std::string detail;
    std::string text;
  };
  // Each row gives the error, its code, its detail and its full text. In the first, detail "gone -
  // code 404" gains a second suffix in the text, but Detail() must return it with just the one it
  // came with. The row with an empty detail and an empty cause expects " - code 406" followed by a
  // line break.
  const Case cases[] = {
      {NewHTTPError(404, "gone - code 404"), 404, "gone - code 404", "gone - code 404 - code 404"},
      {NewHTTPError(409, "taken - code 409", Error("x - code 409")), 409, "taken - code 409",
       "taken - code 409 - code 409\nx - code 409"},
      {NewHTTPError(406, "", Error("")), 406, "", " - code 406\n"},
      {NewHTTPError(400, "two\nlines"), 400, "two\nlines", "two\nlines - code 400"},
      {InvalidStatusCode(503, Error("Invalid status code from internal service - code 503")), 503,
       "Invalid status code from internal service",
       "Invalid status code from internal service - code 503\nInvalid status code from internal service - code 503"},
      {HTTPError(403), 403, "Forbidden", "Forbidden - code 403"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(c.err.Detail(), c.detail) << c.text;
    // The same error is tried bare, under one wrapper and under two, the outermost with a format
    // argument; code and detail must come out the same each time.
    for (const Error& outer : {Error(c.err), Wrap(c.err, "creating"), Wrap(Wrap(c.err, "a"), "handler {}", 1)}) {
      auto found = IsHttpError(outer);
      ASSERT_TRUE(found.has_value()) << c.text;
      EXPECT_EQ(found->Code(), c.code) << c.text;
      EXPECT_EQ(found->Detail(), c.detail) << c.text;
      // The text is that of the HTTPError found, without the "creating" or "handler" prefixes of
      // the wrappers around it.
      EXPECT_EQ(found->Text(), c.text);
      EXPECT_EQ(ReplyFor(outer).status, c.code);
      EXPECT_EQ(ReplyFor(outer).body.msg, c.detail);
    }
  }
}

TEST(HTTPError, ErrorsMadeWithCodeKeepTheirWholeTextAsDetail) {
  // As the Google storage client makes them; a text ending like the suffix is not cut.
  const std::string texts[] = {"googleapi: Error 404: No such object", "googleapi: Error 404: gone - code 404",
                               "googleapi: Error 404: x - code 404\ncause"};
  for (const auto& text : texts) {
    // WithCode takes a finished text and no separate detail, so the whole text, line breaks
    // included, is expected back as the detail.
    auto found = IsHttpError(Wrap(Error::WithCode(404, text, Error("cause")), "could not fetch"));
    ASSERT_TRUE(found.has_value()) << text;
    EXPECT_EQ(found->Code(), 404);
    EXPECT_EQ(found->Detail(), text);
    EXPECT_EQ(HTTPError::FromError(Error::WithCode(404, text))->Detail(), text);
  }
  // FromError looks at the given error alone. IsHttpError would find the 404 under this wrapper.
  EXPECT_FALSE(HTTPError::FromError(Wrap(HTTPError(404), "outer")).has_value());
}

TEST(ReplyFor, MapsErrorsToAnswers) {
  // The wrapper text "checking" must not show up in the body; the client gets the status text of
  // 403 only.
  auto a = ReplyFor(Wrap(HTTPError(403), "checking"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body.Encode(), R"({"msg":"Forbidden"})");
  // "boom" has no status, so the answer is 500 with the fixed text and the original message stays
  // out of the body.
  auto b = ReplyFor(Error("boom"));
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body.Encode(), R"({"msg":"Internal server error - please be patient"})");
  EXPECT_EQ(MessageReply{"ok"}.Encode(), R"({"message":"ok"})");
}

TEST(SharedErrors, DistinctIdentitiesAndTexts) {
  EXPECT_FALSE(Is(ErrBearerExpired, ErrBearerTooShort));
  EXPECT_TRUE(Is(Wrap(ErrNoConfigPresent, "loading"), ErrNoConfigPresent));
  // A look-alike with the same text is not the shared value.
  EXPECT_FALSE(Is(Error("Doc type not understood"), ErrDocType));
  EXPECT_EQ(MissingRequiredField("name").Text(), "Missing required field: name");
  EXPECT_EQ(CouldNotSendToBackend("file").Text(), "Could not upload data to backend: file");
}

}  // namespace
}  // namespace nta::error_utils
