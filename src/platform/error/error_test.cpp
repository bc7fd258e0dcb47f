#include "platform/error/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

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

// Counts copies and moves of the value a Result holds.
struct Counted {
  static inline int copies = 0;
  static inline int moves = 0;
  int v = 0;
  explicit Counted(int x) : v(x) {}
  Counted(const Counted& o) : v(o.v) { ++copies; }
  Counted(Counted&& o) noexcept : v(o.v) { ++moves; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
};

Result<Counted> MakeCounted(bool ok, int v, int* calls) {
  ++*calls;
  if (!ok) return Fail(Error::Sentinel("make failed"));
  return Counted(v);
}

TEST(Propagation, TryReturnsTheErrorItselfAndEvaluatesOnce) {
  const Error sentinel = Error::Sentinel("step failed");
  int calls = 0;
  auto step = [&](bool ok) -> Status {
    ++calls;
    if (!ok) return Fail(sentinel);
    return {};
  };
  int reached = 0;
  auto run = [&](bool first, bool second) -> Result<int> {
    NTA_TRY(step(first));
    ++reached;
    NTA_TRY(step(second));
    return 7;
  };
  struct Case {
    bool first, second;
    bool ok;
    int calls, reached;
  };
  const Case cases[] = {
      {true, true, true, 2, 1},
      {false, true, false, 1, 0},
      {true, false, false, 2, 1},
  };
  for (const auto& c : cases) {
    calls = reached = 0;
    auto r = run(c.first, c.second);
    EXPECT_EQ(r.has_value(), c.ok) << c.first << c.second;
    EXPECT_EQ(calls, c.calls) << c.first << c.second;
    EXPECT_EQ(reached, c.reached) << c.first << c.second;
    if (c.ok) { EXPECT_EQ(*r, 7); }
    else EXPECT_EQ(r.error(), sentinel);  // the same node, not a copy of its text
  }
}

TEST(Propagation, TryLeavesAnLvalueResultAlone) {
  int calls = 0;
  auto use = [&](bool ok) -> Result<int> {
    auto r = MakeCounted(ok, 5, &calls);
    Counted::copies = Counted::moves = 0;
    NTA_TRY(r);
    EXPECT_EQ(Counted::copies, 0);
    EXPECT_EQ(Counted::moves, 0);
    return r->v;
  };
  auto good = use(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  auto bad = use(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "make failed");
  EXPECT_EQ(calls, 2);
  // A Result of another type fails a Status function just as well.
  auto status = [](Result<std::string> r) -> Status {
    NTA_TRY(r);
    return {};
  };
  EXPECT_TRUE(status(std::string("x")));
  EXPECT_EQ(status(Fail("no text")).error().Text(), "no text");
}

template <typename A, typename B>
Result<std::pair<A, B>> PairOf(A a, B b) {
  return std::pair<A, B>(a, b);
}

TEST(Propagation, AssignOrReturn) {
  int calls = 0;
  // From a temporary: the value is moved out, never copied; move-only values work.
  auto moved = [&](bool ok) -> Result<int> {
    Counted::copies = Counted::moves = 0;
    NTA_ASSIGN_OR_RETURN(Counted c, MakeCounted(ok, 3, &calls));
    EXPECT_EQ(Counted::copies, 0);
    NTA_ASSIGN_OR_RETURN(auto p, Result<std::unique_ptr<int>>(std::make_unique<int>(4)));
    return c.v + *p;
  };
  EXPECT_EQ(*moved(true), 7);
  EXPECT_EQ(moved(false).error().Text(), "make failed");
  EXPECT_EQ(calls, 2);

  // From an lvalue: copied out, the source keeps its value.
  auto copied = [&]() -> Result<int> {
    auto r = MakeCounted(true, 6, &calls);
    NTA_ASSIGN_OR_RETURN(const Counted c, r);
    EXPECT_EQ(r->v, 6);
    return c.v;
  };
  EXPECT_EQ(*copied(), 6);

  // Into an existing variable, which a failure leaves as it was; commas in the
  // expression; two uses in one scope.
  int target = -1;
  auto assign = [&](bool ok) -> Status {
    NTA_ASSIGN_OR_RETURN(auto pair, PairOf<int, int>(1, 2));
    NTA_ASSIGN_OR_RETURN(target, ok ? Result<int>(pair.first + pair.second) : Fail("not assigned"));
    return {};
  };
  EXPECT_EQ(assign(false).error().Text(), "not assigned");
  EXPECT_EQ(target, -1);
  EXPECT_TRUE(assign(true));
  EXPECT_EQ(target, 3);
}


// The forms with context: on success the value passes untouched and the context is never
// evaluated; on failure the error is exactly Wrap's, its cause kept in the chain.
TEST(Propagation, WrapFormsAddContextOnFailureOnly) {
  const Error sentinel = Error::Sentinel("disk full");
  int formatted = 0;
  auto context = [&] {
    ++formatted;
    return std::string("q/a.json");
  };
  int calls = 0;
  auto try_wrap = [&](bool ok) -> Result<int> {
    auto r = MakeCounted(ok, 5, &calls);
    Counted::copies = Counted::moves = 0;
    NTA_TRY_WRAP(r, "Failed to write temp file for {}", context());
    EXPECT_EQ(Counted::copies, 0);
    EXPECT_EQ(Counted::moves, 0);
    NTA_TRY_WRAP(ok ? Status{} : Status(Fail(sentinel)), "second step");
    return r->v;
  };
  auto assign_wrap = [&](bool ok) -> Result<int> {
    Counted::copies = Counted::moves = 0;
    NTA_ASSIGN_OR_RETURN_WRAP(Counted c, MakeCounted(ok, 3, &calls), "{} migration {} ({})", "forward", 3,
                              context());
    EXPECT_EQ(Counted::copies, 0);
    NTA_ASSIGN_OR_RETURN_WRAP(auto p, Result<std::unique_ptr<int>>(std::make_unique<int>(4)), "no {}", context());
    return c.v + *p;
  };

  auto good = try_wrap(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  EXPECT_EQ(*assign_wrap(true), 7);
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(calls, 2);

  struct Case {
    Result<int> got;
    Error want;
  };
  const Case cases[] = {
      {try_wrap(false), Wrap(Error("make failed"), "Failed to write temp file for {}", "q/a.json")},
      {assign_wrap(false), Wrap(Error("make failed"), "{} migration {} ({})", "forward", 3, "q/a.json")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.want.Text());
    ASSERT_TRUE(c.got.error().Cause());
    EXPECT_EQ(c.got.error().Cause()->Text(), "make failed");
  }
  EXPECT_EQ(formatted, 2);
  EXPECT_EQ(calls, 4);  // the expression is evaluated once per use

  // The cause is the failed value's own error, so a sentinel stays recognisable.
  auto second = [&]() -> Status {
    NTA_TRY_WRAP(Status(Fail(sentinel)), "step {}", 2);
    return {};
  };
  EXPECT_EQ(second().error().Text(), "step 2: disk full");
  EXPECT_TRUE(Is(second().error(), sentinel));
}

}  // namespace
}  // namespace nta
