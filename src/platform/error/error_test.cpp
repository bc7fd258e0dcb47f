#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace nta {
namespace {

TEST(Wrap, TextIsFormattedWhatThenCause) {
  const Error cause("disk full");
  struct Case {
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {Wrap(cause, "Failed to create new migrator"), "Failed to create new migrator: disk full"},
      {Wrap(cause, "Failed to upload doc {}, to index {}", "d1", "org-fact"),
       "Failed to upload doc d1, to index org-fact: disk full"},
      // A trailing space in the format is kept: some texts read "for <name> : <cause>".
      {Wrap(cause, "Failed to write temp file for {} ", "q/a.json"), "Failed to write temp file for q/a.json : disk full"},
      {Wrap(cause, "{} migration {} ({})", "forward", 3, "init"), "forward migration 3 (init): disk full"},
      // Arguments are inserted as they are, braces included; "{{" is a literal brace.
      {Wrap(cause, "{} {}", "GET", "http://h/{x}"), "GET http://h/{x}: disk full"},
      {Wrap(cause, "group {{{}}}", "g"), "group {g}: disk full"},
      {Wrap(Wrap(cause, "inner"), "outer {}", 1), "outer 1: inner: disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_EQ(c.err.Code(), 0) << c.want;
  }
}

TEST(Wrap, KeepsTheCauseInTheChain) {
  const Error sentinel = Error::Sentinel("Bucket not found");
  Error wrapped = Wrap(Wrap(sentinel, "Looking in {}", "b"), "loading");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::Sentinel("Bucket not found")));
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Text(), "Looking in b: Bucket not found");
  ASSERT_TRUE(wrapped.Cause()->Cause().has_value());
  EXPECT_EQ(*wrapped.Cause()->Cause(), sentinel);
}

TEST(ErrorNode, CodeAndDetailAreDataOfTheNode) {
  const Error cause("db down");
  struct Case {
    std::string name;
    Error err;
    int code;
    std::string detail;
  };
  const Case cases[] = {
      {"detail apart from text", Error::WithCodeAndDetail(404, "Resource not found", "anything at all"), 404,
       "Resource not found"},
      {"detail that looks like a text", Error::WithCodeAndDetail(409, "x - code 409", "x - code 409 - code 409"), 409,
       "x - code 409"},
      {"empty detail", Error::WithCodeAndDetail(400, "", " - code 400", cause), 400, ""},
      {"WithCode: the whole text", Error::WithCode(404, "googleapi: Error 404: gone - code 404"), 404,
       "googleapi: Error 404: gone - code 404"},
      {"WithCode with a cause", Error::WithCode(502, "bad gateway", cause), 502, "bad gateway"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), c.code) << c.name;
    EXPECT_EQ(c.err.Detail(), c.detail) << c.name;
    // Wrapping hides neither: the coded node is found under any number of wrappers.
    for (const Error& outer : {c.err, Wrap(c.err, "handler"), Wrap(Wrap(c.err, "a"), "b {}", 2)}) {
      auto found = outer.FindCode();
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(found->Code(), c.code) << c.name;
      EXPECT_EQ(found->Detail(), c.detail) << c.name;
      EXPECT_EQ(found->Text(), c.err.Text()) << c.name;
    }
  }
  EXPECT_FALSE(Wrap(cause, "outer").FindCode().has_value());
  // An error without a code tells its text.
  EXPECT_EQ(Wrap(cause, "outer").Detail(), "outer: db down");
}

TEST(ErrorNode, CodedErrorsKeepTheirCause) {
  const Error sentinel = Error::Sentinel("Object not found in bucket");
  Error e = Error::WithCodeAndDetail(404, "Resource not found", "Resource not found - code 404\nx", sentinel);
  EXPECT_TRUE(Is(Wrap(e, "outer"), sentinel));
  ASSERT_TRUE(e.Cause().has_value());
  EXPECT_EQ(*e.Cause(), sentinel);
  EXPECT_FALSE(Error::WithCodeAndDetail(404, "d", "t").Cause().has_value());
}

}  // namespace
}  // namespace nta
