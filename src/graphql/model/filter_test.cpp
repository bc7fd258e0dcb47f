#include "graphql/model/filter.h"

#include <gtest/gtest.h>

#include "clients/elasticsearch/testing/standin.h"
#include "error_utils/error_utils.h"
#include "platform/stack/stack.h"

namespace nta::graphql::model {
namespace {

// Expected queries are compared as parsed values, so the line breaks and indentation of the raw
// strings do not count.
json::Value J(std::string_view text) { return json::Value::parse(text); }

// The parse result is dereferenced unchecked, so pass only literals that parse.
Time T(std::string_view text) { return *Time::Parse(text); }

// The number stays text, so 18446744073709551615 can reach a query digit for digit instead of
// being rounded by a double.
Any Num(std::string text) {
  Any v;
  v.kind = Value::Kind::Number;
  v.text = std::move(text);
  return v;
}

// The argument is taken by value, so a case can go on changing its local filter after handing it
// over.
std::shared_ptr<HostFilter> Host(HostFilter f) { return std::make_shared<HostFilter>(std::move(f)); }

// Elasticsearch takes a query object with exactly one key, and a range only with the
// bounds it defines. Walks every clause of a built query.
void ExpectValidQuery(const json::Value& q, const std::string& where) {
  // This has to hold before `q.begin()` is read below. A failed ASSERT leaves only this call; a
  // caller walking a list goes on with its next clause.
  ASSERT_TRUE(q.is_object() && q.size() == 1) << where << ": " << q.dump();
  // The key and value belong to q; a binding to `*q.items().begin()` would name a view that
  // ends with the statement.
  const std::string& name = q.begin().key();
  const json::Value& body = q.begin().value();
  if (name == "bool") {
    // An empty list passes, because the loop over its clauses has nothing to check.
    for (const auto& [occur, list] : body.items()) {
      ASSERT_TRUE(occur == "must" || occur == "should" || occur == "must_not") << where;
      for (const auto& c : list) ExpectValidQuery(c, where);
    }
  } else if (name == "range") {
    // A range names one field, and the bounds are the members of that field's object.
    ASSERT_EQ(body.size(), 1u) << where;
    for (const auto& [op, bound] : body.begin()->items())
      EXPECT_TRUE(op == "gt" || op == "gte" || op == "lt" || op == "lte") << where << ": " << op;
  } else {
    // For these leaf clauses only the name is checked; what they hold is left to the table's exact
    // comparison.
    EXPECT_TRUE(name == "match" || name == "regexp" || name == "term" || name == "exists") << where << ": " << name;
  }
}

// One row of the table. A null `filter` stands for a call without any filter, and `want` is the
// JSON text of the whole query.
struct QueryCase {
  const char* name;
  std::shared_ptr<HostFilter> filter;
  const char* want;
};

std::vector<QueryCase> HostCases() {
  std::vector<QueryCase> cases;
  // No filter gives an empty object, whereas a filter without conditions still gives a `bool`
  // around its own empty `must`.
  cases.push_back({"no filter", nullptr, "{}"});
  cases.push_back({"no conditions", Host({}), R"({"bool":{"must":[{"bool":{"must":[]}}]}})"});
  {
    HostFilter f;
    f.Certname = StringFilter{"web1", std::nullopt};
    HostFilter inner;
    inner.Certname = StringFilter{std::nullopt, "db.*"};
    // The element is rendered as a complete query of its own. That is why two `bool`/`must` layers
    // surround the `db.*` regexp: one for the query and one for its own conditions.
    f.And = HostFilterList{Host(inner)};
    cases.push_back({"AND with one element repeats the own clause", Host(f),
                     R"({"bool":{"must":[
                       {"bool":{"must":[{"match":{"certname":{"query":"web1"}}}]}},
                       {"bool":{"must":[
                         {"bool":{"must":[{"match":{"certname":{"query":"web1"}}}]}},
                         {"bool":{"must":[{"bool":{"must":[{"regexp":{"certname":"db.*"}}]}}]}}]}}]}})"});
  }
  {
    HostFilter f;
    // A list that is set but empty still writes a `should` group; an unset list writes no group at
    // all.
    f.Or = HostFilterList{};
    cases.push_back({"empty OR written as such", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[]}},{"bool":{"should":[]}}]}})"});
  }
  {
    HostFilter f;
    f.Timestamp = TimeFilter{};
    f.Timestamp->GreaterThan = Time();  // the zero instant counts as absent
    // The bound keeps its +01:00 offset and loses only the trailing zero of its fraction, so .250
    // becomes .25.
    f.Timestamp->LessThan = T("2022-03-01T10:00:00.250+01:00");
    cases.push_back({"zero bound left out", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[
                       {"range":{"producer_timestamp":{"lt":"2022-03-01T10:00:00.25+01:00"}}}]}}]}})"});
  }
  {
    HostFilter f;
    f.Facts = JSONFilter{};
    f.Facts->Name = "os.family";
    f.Facts->EqualTo = Num("7");
    cases.push_back({"number equalTo is a term", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[{"term":{"values.os.family":{"value":7}}}]}}]}})"});
    // `Host(f)` copied the filter, so this new value leaves the number case above as it was.
    f.Facts->EqualTo = Value::String("Debian");
    cases.push_back({"text equalTo is a match", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[{"match":{"values.os.family":{"query":"Debian"}}}]}}]}})"});
  }
  // The cases Elasticsearch refused before: one clause per condition, nothing empty.
  {
    HostFilter f;
    f.Certname = StringFilter{"web1", "web.*"};
    cases.push_back({"two text conditions, two clauses", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[
                       {"match":{"certname":{"query":"web1"}}},{"regexp":{"certname":"web.*"}}]}}]}})"});
  }
  {
    HostFilter f;
    // Neither a text filter with both tests unset nor an attribute filter with only `Name` and
    // `Like` yields a clause, so the own `must` stays empty.
    f.Certname = StringFilter{};
    f.Facts = JSONFilter{};
    f.Facts->Name = "os";
    f.Facts->Like = "ignored";
    cases.push_back({"conditions without a test add nothing", Host(f), R"({"bool":{"must":[{"bool":{"must":[]}}]}})"});
  }
  {
    HostFilter f;
    f.Facts = JSONFilter{};
    f.Facts->Name = "mem";
    // The clauses come out in a fixed order, term, exists, regexp, range, which is not the order
    // of these assignments. The lower and upper bound share a single range clause.
    f.Facts->EqualTo = Num("1.5");
    f.Facts->IsNotNull = true;
    f.Facts->RegexpMatch = "1.*";
    f.Facts->GreaterThan = Num("1");
    f.Facts->LessThanOrEqualTo = Num("18446744073709551615");
    cases.push_back({"every attribute condition its own clause", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[
                       {"term":{"values.mem":{"value":1.5}}},
                       {"exists":{"field":"values.mem"}},
                       {"regexp":{"values.mem":"1.*"}},
                       {"range":{"values.mem":{"gt":1,"lte":18446744073709551615}}}]}}]}})"});
  }
  {
    HostFilter f;
    // The null in NOT vanishes and the empty filter beside it remains. The OR list holds nothing
    // but a null, yet its `should` group is still written, and it comes before `must_not`. Unlike
    // AND, the NOT group does not repeat the own clause.
    f.Not = HostFilterList{nullptr, Host({})};
    f.Or = HostFilterList{nullptr};
    cases.push_back({"null list elements are skipped", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[]}},
                       {"bool":{"should":[]}},
                       {"bool":{"must_not":[{"bool":{"must":[{"bool":{"must":[]}}]}}]}}]}})"});
  }
  {
    HostFilter f;
    f.Timestamp = TimeFilter{};
    // Equality gets a range of its own, with the same instant as `gte` and `lte`, and follows the
    // range built from the other bounds.
    f.Timestamp->EqualTo = T("2022-03-01T10:00:00Z");
    f.Timestamp->GreaterThanOrEqualTo = T("2022-01-01T00:00:00Z");
    cases.push_back({"exact time as a closed range", Host(f),
                     R"({"bool":{"must":[{"bool":{"must":[
                       {"range":{"producer_timestamp":{"gte":"2022-01-01T00:00:00Z"}}},
                       {"range":{"producer_timestamp":{"gte":"2022-03-01T10:00:00Z","lte":"2022-03-01T10:00:00Z"}}}]}}]}})"});
  }
  return cases;
}

TEST(ToElasticSearchQuery, HostFilterTable) {
  for (const auto& c : HostCases()) {
    json::Value got = ToElasticSearchQuery(c.filter.get());
    EXPECT_EQ(got, J(c.want)) << c.name << "\n got " << got.dump();
    // The null case is left out because its `{}` has no key, and the walk demands exactly one.
    if (c.filter) ExpectValidQuery(got, c.name);
  }
}

// An event's `Name` is matched against `certname`, the field that `Certname` uses on a host
// filter. The conditions on name and values share one `must`, and the AND group repeats both
// before the element's query.
TEST(ToElasticSearchQuery, EventFilterNamesTheCertname) {
  EventFilter f;
  f.Name = StringFilter{"node", std::nullopt};
  f.Values = JSONFilter{};
  f.Values->Name = "kind";
  f.Values->EqualTo = Value::String("job");
  f.And = EventFilterList{std::make_shared<EventFilter>()};
  EXPECT_EQ(ToElasticSearchQuery(&f), J(R"({"bool":{"must":[
    {"bool":{"must":[{"match":{"certname":{"query":"node"}}},{"match":{"values.kind":{"query":"job"}}}]}},
    {"bool":{"must":[
      {"bool":{"must":[{"match":{"certname":{"query":"node"}}},{"match":{"values.kind":{"query":"job"}}}]}},
      {"bool":{"must":[{"bool":{"must":[]}}]}}]}}]}})"));
  // The cast selects the event overload, which a bare null pointer would not do.
  EXPECT_EQ(ToElasticSearchQuery(static_cast<const EventFilter*>(nullptr)), json::Value::object());
}

// Each built query is one the search engine accepts.
TEST(ToElasticSearchQuery, TheSearchStandInAcceptsEveryBody) {
  clients::elasticsearch::testing::Standin es;
  if (auto why = es.Start(); !why.empty()) GTEST_SKIP() << why;
  // A document that matches most conditions, so that the stand-in evaluates them.
  auto put = es.Call("PUT", "/fact/_doc/1?refresh=true",
                     R"({"certname":"web1","producer_timestamp":"2022-03-01T10:00:00.000Z",
                         "values":{"os":{"family":"Debian"},"mem":1.5}})");
  // 201 is the status for a newly created document. The `refresh=true` in the request makes it
  // visible to the searches that follow.
  ASSERT_EQ(put.status, 201) << put.body;
  for (const auto& c : HostCases()) {
    json::Value q = ToElasticSearchQuery(c.filter.get());
    json::Value body = json::Value::object();
    // The null filter's `{}` is not a valid query clause, so that body goes out without a `query`
    // member and searches all documents.
    if (!q.empty()) body["query"] = q;
    auto r = es.Call("POST", "/fact/_search", json::Encode(body));
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
  }
  // The shape the mended builder no longer makes is refused.
  auto refused = es.Call("POST", "/fact/_search",
                         R"({"query":{"bool":{"must":[{"match":{"certname":{"query":"web1"}},"regexp":{"certname":"w.*"}}]}}})");
  // Two keys in one clause must give 400. This also shows that the 200s above are not simply the
  // answer to any body.
  EXPECT_EQ(refused.status, 400) << refused.body;
}

TEST(GetWindow, OwnBoundsDecideAndListsFallBack) {
  HostFilter earlier;
  earlier.Timestamp = TimeFilter{};
  earlier.Timestamp->GreaterThan = T("2022-01-01T00:00:00Z");
  earlier.Timestamp->LessThan = T("2022-01-05T00:00:00Z");

  HostFilter own;
  own.Timestamp = TimeFilter{};
  own.Timestamp->GreaterThan = T("2022-02-01T00:00:00Z");
  own.Timestamp->LessThanOrEqualTo = T("2022-02-02T00:00:00Z");
  own.And = HostFilterList{Host(earlier)};
  // The filter's own start and end win over the January window in its AND list.
  // `LessThanOrEqualTo` serves as an end just as `LessThan` does.
  auto w = GetWindow(&own);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->first, T("2022-02-01T00:00:00Z"));
  EXPECT_EQ(w->second, T("2022-02-02T00:00:00Z"));

  // Without a `Timestamp` of its own, the filter takes both ends from the AND element.
  HostFilter lists;
  lists.And = HostFilterList{Host(earlier)};
  w = GetWindow(&lists);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->first, T("2022-01-01T00:00:00Z"));
  EXPECT_EQ(w->second, T("2022-01-05T00:00:00Z"));

  // A NOT element's end is a start candidate and its start an end candidate.
  HostFilter negated;
  negated.Not = HostFilterList{Host(earlier)};
  w = GetWindow(&negated);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->first, T("2022-01-05T00:00:00Z"));
  EXPECT_EQ(w->second, T("2022-01-01T00:00:00Z"));
  // The window here runs backwards, from 5 January to 1 January, yet the duration is plus 96 hours
  // and not minus 96.
  auto d = GetDuration(&negated);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, std::chrono::hours(24 * 4));

  HostFilter only_end;
  only_end.Timestamp = TimeFilter{};
  only_end.Timestamp->LessThan = T("2022-01-05T00:00:00Z");
  // No filter and a filter with only an end fail alike: a start is required, an end is not.
  for (const HostFilter* f : {static_cast<const HostFilter*>(nullptr), static_cast<const HostFilter*>(&only_end)}) {
    auto missing = GetDuration(f);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "Missing required field: filter -> greater than");
  }

  // Without an end the window runs to now.
  HostFilter open;
  open.Timestamp = TimeFilter{};
  open.Timestamp->GreaterThanOrEqualTo = T("2022-01-01T00:00:00Z");
  w = GetWindow(&open);
  ASSERT_TRUE(w.has_value());
  // `GetWindow` read the clock a little before this line does, so the end may lie slightly before
  // this `Now()`; a minute of slack covers that.
  EXPECT_GE(w->second, Time::Now().Add(-std::chrono::minutes(1)));
}

TEST(ToElasticSearchQuery, AndGetWindowTakeFiltersDeeperThanTheStackCouldRecurse) {
  // A chain of AND entries 20,000 deep, its bottom one with a window, under a NOT: the
  // query and the window are built on a pool thread's stack, and are what the rules give
  // level by level. Host and event filters are built by the same code.
  constexpr int kLevels = 20'000;
  auto bottom = std::make_shared<HostFilter>();
  bottom->Timestamp = TimeFilter{};
  bottom->Timestamp->GreaterThan = T("2022-01-01T00:00:00Z");
  bottom->Timestamp->LessThan = T("2022-01-05T00:00:00Z");
  std::shared_ptr<HostFilter> chain = bottom;
  // Each pass wraps the chain so far in a new filter whose AND list has it as the only element.
  // `bottom` keeps its own reference, so it can still be queried alone below.
  for (int i = 0; i < kLevels; ++i) {
    auto up = std::make_shared<HostFilter>();
    up->And = HostFilterList{std::move(chain)};
    chain = std::move(up);
  }
  HostFilter top;
  top.Not = HostFilterList{chain};
  std::string query;
  // It starts as a failure, so a window that was never computed cannot pass for a result.
  Result<std::pair<Time, Time>> window = Fail("not run");
  // Encoding the query runs on the small stack too, since the JSON is nested as deeply as the
  // filters.
  ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] {
    query = json::Encode(ToElasticSearchQuery(chain.get()));
    window = GetWindow(&top);
  }));
  const std::string own = R"({"bool":{"must":[]}})";
  std::string want = json::Encode(ToElasticSearchQuery(bottom.get()));
  EXPECT_EQ(want, R"({"bool":{"must":[{"bool":{"must":[{"range":{"producer_timestamp":{"gt":"2022-01-01T00:00:00Z",)"
                  R"("lt":"2022-01-05T00:00:00Z"}}}]}}]}})");
  std::string open, close;
  for (int i = 0; i < kLevels; ++i) {
    // Each level writes its own empty clause, then an AND group that repeats that clause ahead of
    // the next level. Two `bool` groups are opened, so `close` ends two. All levels are alike, so
    // the expected text is 20,000 equal prefixes, the bottom query and 20,000 equal suffixes.
    open += R"({"bool":{"must":[)" + own + R"(,{"bool":{"must":[)" + own + ",";
    close += "]}}]}}";
  }
  EXPECT_EQ(query, open + want + close);
  ASSERT_TRUE(window.has_value()) << window.error().Text();
  // The single NOT at the top swaps the bottom's bounds, through all the AND levels: its end, 5
  // January, becomes the start.
  EXPECT_EQ(window->first, T("2022-01-05T00:00:00Z"));
  EXPECT_EQ(window->second, T("2022-01-01T00:00:00Z"));
  // The chain is taken apart from the top, one link at a time.
  top.Not.reset();
  // Freeing the top filter at once would destroy the links inside one another, 20,000 calls deep.
  // `next` holds the following link while the assignment frees the current one, so each destructor
  // ends at a single level. `top` had to let go first, or it would have kept the whole chain
  // alive. The loop stops at the bottom, which has no AND list.
  while (chain && chain->And) {
    auto next = (*chain->And)[0];
    chain = std::move(next);
  }
}

// Each bound goes to the search engine as the time's own text, unless it is the zero
// instant (0001-01-01T00:00:00Z in any offset); the same bound starts the window or not.
TEST(TimeFilter, BoundsOverTheWholeRange) {
  // `zero` tells whether `text` denotes the zero instant once its offset is taken off.
  struct Case {
    const char* text;
    bool zero;
  };
  // 14:00 at +14:00 is midnight UTC and so counts as zero, while 00:00 at +14:00 lies 14 hours
  // earlier and is a real bound. The 1677 and 2262 entries lie just outside what signed 64-bit
  // nanoseconds from 1970 can hold. The last entry falls in the year 10000 when taken to UTC.
  for (const auto& c : {Case{"0001-01-01T00:00:00Z", true}, Case{"0001-01-01T14:00:00+14:00", true},
                        Case{"0001-01-01T00:00:00+14:00", false}, Case{"0001-01-01T00:00:00.000000001Z", false},
                        Case{"1600-01-01T00:00:00Z", false}, Case{"1677-09-21T00:12:43.145224191Z", false},
                        Case{"1969-12-31T23:59:59.999Z", false}, Case{"1970-01-01T00:00:00Z", false},
                        Case{"2262-04-12T00:00:00Z", false}, Case{"2300-01-01T00:00:00Z", false},
                        Case{"9999-12-31T23:59:59.999999999-14:00", false}}) {
    SCOPED_TRACE(c.text);
    const Time t = T(c.text);
    TimeFilter f;
    // All four bounds are set, yet one range clause carries them, so the list below has size one,
    // or none for the zero instant.
    f.GreaterThan = f.LessThan = f.GreaterThanOrEqualTo = f.LessThanOrEqualTo = t;
    auto clauses = ESFilter(f);
    if (c.zero) {
      EXPECT_TRUE(clauses.empty());
    } else {
      ASSERT_EQ(clauses.size(), 1u);
      EXPECT_EQ(clauses[0]["range"]["producer_timestamp"],
                (json::Value{{"gt", c.text}, {"gte", c.text}, {"lt", c.text}, {"lte", c.text}}));
    }

    HostFilter window;
    window.Timestamp = TimeFilter{};
    window.Timestamp->GreaterThan = t;
    window.Timestamp->LessThan = T("9999-12-31T23:59:59Z");
    auto w = GetWindow(&window);
    if (c.zero) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().Text(), "Missing required field: filter -> greater than");
    } else {
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(w->first, t);
      EXPECT_EQ(w->first.FormatTrimmed(), c.text);
      // From 1600 to 9999 is far more than the roughly 292 years that 64-bit nanoseconds span, and
      // the last entry starts after the window's end. The duration must not come out negative in
      // either case.
      EXPECT_GE(*GetDuration(&window), std::chrono::nanoseconds::zero());
    }
  }
}

TEST(SetDefaults, FillsThePathFilter) {
  HostFilter f;
  SetDefaults(&f);
  ASSERT_TRUE(f.PathFilter.has_value());
  EXPECT_EQ(*f.PathFilter->Index, "Facts");
  EXPECT_EQ(*f.PathFilter->Type, "Index");
  // The second call must leave a value that is already set alone; only unset fields get the
  // defaults.
  f.PathFilter->Index = IndexType("Events");
  SetDefaults(&f);
  EXPECT_EQ(*f.PathFilter->Index, "Events");
  EXPECT_EQ(SetDefaults(nullptr), nullptr);
}

// The index type is not used as written: "Facts" becomes the singular "fact" and "Events" becomes
// "events".
TEST(GetIndex, NamesTheTenantIndex) {
  types::ID region("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto facts = getIndex(types::ID("Org_1"), types::ID(""), "Facts");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(*facts, *types::GetNamespacedKey(types::ID("Org_1"), types::ID(""), "fact"));
  auto events = getIndex(types::ID(""), region, "Events");
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, *types::GetNamespacedKey(types::ID(""), region, "events"));
  EXPECT_EQ(*getIndex(types::ID(""), types::ID(""), "Facts"), "fact");
  // The type is matched with its case, so "facts" is refused just like an unknown name.
  for (const char* bad : {"Reports", "facts", ""}) {
    auto r = getIndex(types::ID(""), types::ID(""), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), error_utils::ErrIndexType));
    EXPECT_EQ(r.error().Text(), "Index type not understood");
  }
  // A region that is no UUID cannot name an index.
  EXPECT_FALSE(getIndex(types::ID(""), types::ID("../x"), "Facts").has_value());
}

TEST(FilterPaths, PagesThroughTheMatchingPaths) {
  std::vector<std::string> hundred;
  // The first path made is p099 and the last p000, so finding p005 at offset 5 proves that the
  // paths were sorted.
  for (int i = 0; i < 100; ++i) hundred.push_back(fmt::format("p{:03}", 99 - i));  // reverse order
  struct Case {
    int64_t offset;
    PageInfo want;
    std::string first, last;
  };
  // With 20 paths to a page, offset 5 runs up to 25. Offset 90 stops at 100 and yields ten paths.
  // Offset 150 lies past the end and is pulled back to 99, which yields the last path alone.
  const Case cases[] = {
      {5, {5, 1, 5, 25, 100}, "p005", "p024"},
      {90, {5, 5, 90, 100, 100}, "p090", "p099"},
      {150, {5, 5, 99, 100, 100}, "p099", "p099"},
  };
  for (const auto& c : cases) {
    auto page = FilterPaths(nullptr, hundred, c.offset, 20);
    ASSERT_TRUE(page.has_value()) << c.offset;
    EXPECT_EQ(page->pageInfo, c.want) << c.offset;
    ASSERT_FALSE(page->paths.empty());
    EXPECT_EQ(page->paths.front(), c.first);
    EXPECT_EQ(page->paths.back(), c.last);
    // The page covers `prevOffset` up to but not including `nextOffset`: 25 - 5 = 20 paths in the
    // first case.
    EXPECT_EQ(static_cast<int64_t>(page->paths.size()), c.want.nextOffset - c.want.prevOffset);
  }
}

TEST(FilterPaths, MatchingRulesAndErrors) {
  std::vector<std::string> paths{"os.family", "macos", "os", "kernel"};
  // The expression may match anywhere in a path, so "macos" passes. The result is ordered by
  // length, 2, 5 and 9 characters, and not by the alphabet. An absent offset starts at the first
  // path.
  StringFilter re{std::nullopt, "os"};
  auto page = FilterPaths(&re, paths, std::nullopt, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->paths, (std::vector<std::string>{"os", "macos", "os.family"}));

  StringFilter exact{"kernel", std::nullopt};
  page = FilterPaths(&exact, paths, 0, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->paths, (std::vector<std::string>{"kernel"}));
  EXPECT_EQ(page->pageInfo, (PageInfo{1, 1, 0, 1, 1}));

  // Neither test set: nothing passes, and an empty page needs no valid paging.
  StringFilter none;
  page = FilterPaths(&none, paths, -3, 0);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->paths.empty());
  EXPECT_EQ(page->pageInfo, PageInfo{});

  // Without a filter all four paths pass, so the page is not empty and its limit and offset do get
  // checked.
  auto bad_limit = FilterPaths(nullptr, paths, 0, 0);
  ASSERT_FALSE(bad_limit.has_value());
  EXPECT_EQ(bad_limit.error().Text(), "limit must be at least 1");
  auto bad_offset = FilterPaths(nullptr, paths, -1, 5);
  ASSERT_FALSE(bad_offset.has_value());
  EXPECT_EQ(bad_offset.error().Text(), "offset must not be negative");

  // The group is never closed; the compiler's message has to reach the caller as an error.
  StringFilter broken{std::nullopt, "os("};
  auto bad_re = FilterPaths(&broken, paths, 0, 5);
  ASSERT_FALSE(bad_re.has_value());
  EXPECT_NE(bad_re.error().Text().find("missing )"), std::string::npos) << bad_re.error().Text();

  // An expression whose compiled form is too large is refused, not compiled.
  StringFilter huge{std::nullopt, "((((a{100}){100}){100}){100})"};
  // Nested counts multiply: 100 x 100 x 100 x 100 asks for 100,000,000 copies of the letter.
  EXPECT_FALSE(FilterPaths(&huge, paths, 0, 5).has_value());
}

}  // namespace
}  // namespace nta::graphql::model
