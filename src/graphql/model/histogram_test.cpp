#include "graphql/model/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "clients/elasticsearch/testing/standin.h"
#include "error_utils/error_utils.h"
#include "graphql/model/scripts.h"

namespace nta::graphql::model {
namespace histogram_test {

using namespace std::chrono_literals;

// The text must be a valid time, because the parse result is dereferenced without a check; it is
// meant for literals in the tests.
Time T(std::string_view text) { return *Time::Parse(text); }

// The start is inclusive and the end exclusive. Without an end the window stays open, and a test
// may then set another kind of bound on the returned filter.
std::shared_ptr<HostFilter> Window(std::string_view from, std::optional<std::string_view> to) {
  auto f = std::make_shared<HostFilter>();
  TimeFilter t;
  t.GreaterThanOrEqualTo = T(from);
  if (to) t.LessThan = T(*to);
  f->Timestamp = t;
  return f;
}

// A missing list gives an empty vector, and a null entry shows up as the text <null> instead of
// vanishing. Sorting lets tests compare host names without depending on the order in which the
// engine returned them.
std::vector<std::string> Names(const std::optional<std::vector<std::optional<std::string>>>& c) {
  std::vector<std::string> out;
  if (c)
    for (auto& n : *c) out.push_back(n.value_or("<null>"));
  std::sort(out.begin(), out.end());
  return out;
}

class HistogramStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = es_.Start();
    // A skip in SetUp also keeps the test body from running, so no test reaches the still-null
    // client_.
    if (!why.empty()) GTEST_SKIP() << why;
    client_ = std::make_shared<clients::elasticsearch::Client>(clients::elasticsearch::ClientSettings{es_.URL()});
  }
  // Writing an existing id replaces that document, which is why both 200 and 201 are accepted. A
  // failed assertion here leaves only this helper; the calling test goes on.
  void Put(const std::string& id, const std::string& certname, const std::string& at, json::Value values) {
    json::Value doc = {{"certname", certname}, {"producer_timestamp", at}, {"values", std::move(values)}};
    // The refresh makes the document visible to the searches that follow; without it, a test could
    // query before its own data can be found.
    auto r = es_.Call("PUT", "/t-fact/_doc/" + id + "?refresh=true", json::Encode(doc));
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
  }
  // Pass the same batch the pending result was planned on, since Finish picks its answers out of
  // what that batch returned. Inside this method the template parameter T hides the time helper T.
  template <typename T>
  Result<T> Run(SearchBatch& batch, const Pending<T>& p) {
    auto answers = batch.Run(Context::Background().WithTimeout(30s), *client_);
    NTA_TRY(answers);
    return p.Finish(*answers);
  }
  // The search requests the stand-in saw (plain and multi-searches).
  int SearchCalls() { return static_cast<int>(es_.Searches()); }

  clients::elasticsearch::testing::Standin es_;
  std::shared_ptr<clients::elasticsearch::Client> client_;
};

// Node2's fact set lies exactly on 01:00, the stop of bin 0 and the start of bin 1. The expected
// counts 0, 1, 0 show that a bin includes its start and excludes its stop, so a boundary document
// is not counted twice.
TEST_F(HistogramStandin, CountHistogramCountsBoundaryFactSetsOnceAndBatchesBins) {
  Put("1", "node1", "2024-01-01T00:30:00.000Z", {{"os", {{"family", "Debian"}}}});
  Put("2", "node1", "2024-01-01T02:15:00.000Z", {{"os", {{"family", "Debian"}}}});
  Put("3", "node2", "2024-01-01T01:00:00.000Z", {{"os", {{"family", "RedHat"}}}});
  auto f = Window("2024-01-01T00:00:00Z", "2024-01-01T03:00:00Z");
  // A copy taken before planning, to compare with the filter afterwards: the planner narrows the
  // window per bin and must do so on its own copies.
  HostFilter before = *f;
  SearchBatch batch("t-fact");
  auto p = PlanCountHistogram(batch, f.get(), 1h, "os.family");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(batch.size(), 3u);
  int calls_before = SearchCalls();
  auto r = Run(batch, *p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(SearchCalls() - calls_before, 1);  // three bins, one multi-search
  // The checks below address histograms by position, so they need a fixed order: Debian first,
  // then RedHat.
  SortHistograms(*r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]->name, "Debian");
  EXPECT_EQ((*r)[1]->name, "RedHat");
  std::vector<int64_t> debian, redhat;
  for (auto& b : (*r)[0]->bins) debian.push_back(b->count);
  for (auto& b : (*r)[1]->bins) redhat.push_back(b->count);
  EXPECT_EQ(debian, (std::vector<int64_t>{1, 0, 1}));
  EXPECT_EQ(redhat, (std::vector<int64_t>{0, 1, 0}));
  EXPECT_EQ(Names((*r)[0]->bins[0]->certnames), (std::vector<std::string>{"node1"}));
  EXPECT_TRUE(Names((*r)[0]->bins[1]->certnames).empty());
  EXPECT_EQ((*r)[0]->bins[0]->start, T("2024-01-01T00:00:00Z"));
  EXPECT_EQ((*r)[0]->bins[0]->stop, T("2024-01-01T01:00:00Z"));
  // The caller's filter is untouched.
  EXPECT_FALSE(f->And.has_value());
  EXPECT_EQ(f->Timestamp->GreaterThanOrEqualTo, before.Timestamp->GreaterThanOrEqualTo);
}

// Ten hours in bins of three give four bins, because a partial bin is rounded up: the last runs
// from 09:00 to 12:00, past the window's end. The value at 05:00 falls into bin 1, 03:00 to 06:00.
TEST_F(HistogramStandin, ValueHistogramBinsByBinSizeAndSkipsOutsideDocuments) {
  Put("1", "node1", "2024-01-01T05:00:00.000Z", {{"memoryfree_mb", 7}});
  Put("2", "node1", "2024-01-01T13:00:00.000Z", {{"memoryfree_mb", 99}});  // after the last bin
  auto f = Window("2024-01-01T00:00:00Z", std::nullopt);
  f->Timestamp->LessThanOrEqualTo = T("2024-01-01T10:00:00Z");
  struct Case {
    std::string fn;
    std::vector<double> want;
  };
  // Bin 1 holds a single value, so the four functions agree on 7, while bins without documents
  // must read as the number 0.
  for (const Case& c : {Case{"Max", {0, 7, 0, 0}}, Case{"Min", {0, 7, 0, 0}}, Case{"Avg", {0, 7, 0, 0}},
                        Case{"Sum", {0, 7, 0, 0}}}) {
    // A new batch for each function, so that a run sends only the searches planned for that
    // function.
    SearchBatch batch("t-fact");
    auto p = PlanValueHistogram(batch, f.get(), 3h, "memoryfree_mb", c.fn);
    ASSERT_TRUE(p) << p.error().Text();
    auto r = Run(batch, *p);
    ASSERT_TRUE(r) << c.fn << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    auto& bins = (*r)[0]->bins;
    ASSERT_EQ(bins.size(), 4u);
    EXPECT_EQ(bins[3]->stop, T("2024-01-01T12:00:00Z"));
    EXPECT_EQ(bins[1]->start, T("2024-01-01T03:00:00Z"));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(bins[i]->value.get<double>(), c.want[i]) << c.fn << " bin " << i;
    EXPECT_EQ(Names(bins[1]->certnames), (std::vector<std::string>{"node1"}));
  }
}

TEST_F(HistogramStandin, ValuesFunctionListsDistinctTexts) {
  Put("1", "node1", "2024-01-01T00:10:00.000Z", {{"os", {{"family", "Debian"}}}});
  Put("2", "node2", "2024-01-01T00:20:00.000Z", {{"os", {{"family", "RedHat"}}}});
  auto f = Window("2024-01-01T00:00:00Z", "2024-01-01T02:00:00Z");
  SearchBatch batch("t-fact");
  auto p = PlanValueHistogram(batch, f.get(), 1h, "os.family", "Values");
  ASSERT_TRUE(p);
  auto r = Run(batch, *p);
  ASSERT_TRUE(r) << r.error().Text();
  // For this function a bin's value is a list of texts rather than a number. It is sorted because
  // the order of the distinct texts is not part of the expectation.
  auto v = (*r)[0]->bins[0]->value.get<std::vector<std::string>>();
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<std::string>{"Debian", "RedHat"}));
  // The second bin has no documents, and its value is empty here, not 0 as with the numeric
  // functions.
  EXPECT_TRUE((*r)[0]->bins[1]->value.empty());
}

// The sequence A, A, B, A holds two changes, A to B and B to A. Neither the first value nor the
// repeated A counts as one.
TEST_F(HistogramStandin, ChangeHistogramCountsEachChangeOnWholeMinuteStamps) {
  // Stamps on whole minutes: the script's time keys come without seconds.
  const char* values[] = {"A", "A", "B", "A"};
  // The loop index serves as both document id and minute digit, which gives valid stamps only
  // while it stays below 10.
  for (int i = 0; i < 4; ++i)
    Put(std::to_string(i), "node1", "2024-01-01T00:0" + std::to_string(i) + ":00.000Z", {{"kernel", values[i]}});
  auto f = Window("2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z");
  SearchBatch batch("t-fact");
  auto p = PlanChangeHistogram(batch, f.get(), 1h, "kernel");
  ASSERT_TRUE(p);
  auto r = Run(batch, *p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->name, "kernel");
  ASSERT_EQ((*r)->bins.size(), 1u);
  EXPECT_EQ((*r)->bins[0]->count, 2);
  EXPECT_EQ(Names((*r)->bins[0]->certnames), (std::vector<std::string>{"node1"}));
}

// Node1's later point is stored first, so insertion order cannot pass for time order. The half
// second at 01:00:30.5 must survive the round trip as well.
TEST_F(HistogramStandin, TimeseriesPointsOldestFirst) {
  Put("1", "node1", "2024-01-01T02:00:00.000Z", {{"memoryfree_mb", 3}});
  Put("2", "node1", "2024-01-01T01:00:30.500Z", {{"memoryfree_mb", 5}});
  Put("3", "node2", "2024-01-01T01:00:00.000Z", {{"other", 1}});
  auto f = Window("2024-01-01T00:00:00Z", std::nullopt);
  SearchBatch batch("t-fact");
  auto p = PlanTimeseries(batch, f.get(), "memoryfree_mb");
  auto r = Run(batch, p);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  // Only the series are sorted here, by host name; the points inside them are left as answered,
  // since their order is what is being tested.
  std::sort(r->begin(), r->end(), [](auto& a, auto& b) { return a->name < b->name; });
  ASSERT_EQ((*r)[0]->values.size(), 2u);
  EXPECT_EQ((*r)[0]->values[0]->time, T("2024-01-01T01:00:30.5Z"));
  EXPECT_EQ((*r)[0]->values[0]->value.get<double>(), 5);
  EXPECT_EQ((*r)[0]->values[1]->time, T("2024-01-01T02:00:00Z"));
  EXPECT_TRUE((*r)[1]->values.empty());  // node2 matched but never held the fact
}

// A value gets one item from its first to its last sighting, even when another value lies between:
// a spans 00:00 to 02:00 and overlaps b. Seen once, b starts and stops at 01:00. The document at
// 02:30 lacks the fact, so it neither adds an item nor extends a.
TEST_F(HistogramStandin, GanttSpansValueThatReturns) {
  Put("1", "node1", "2024-01-01T00:00:00.000Z", {{"kernel", "a"}});
  Put("2", "node1", "2024-01-01T01:00:00.000Z", {{"kernel", "b"}});
  Put("3", "node1", "2024-01-01T02:00:00.000Z", {{"kernel", "a"}});
  Put("4", "node1", "2024-01-01T02:30:00.000Z", {{"memoryfree_mb", 1}});
  auto f = Window("2024-01-01T00:00:00Z", std::nullopt);
  SearchBatch batch("t-fact");
  // The argument is evaluated before Run's body starts, so the search is already in the batch when
  // it is sent.
  auto r = Run(batch, PlanGantt(batch, f.get(), "kernel"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ((*r)->items.size(), 2u);
  auto items = (*r)->items;
  std::sort(items.begin(), items.end(), [](auto& x, auto& y) { return x->name < y->name; });
  EXPECT_EQ(items[0]->name, "a");
  EXPECT_EQ(items[0]->start, T("2024-01-01T00:00:00Z"));
  EXPECT_EQ(items[0]->stop, T("2024-01-01T02:00:00Z"));
  EXPECT_EQ(items[1]->start, T("2024-01-01T01:00:00Z"));
  EXPECT_EQ(items[1]->stop, T("2024-01-01T01:00:00Z"));
}

// Each fact found adds its text and a trailing space, giving "RedHat 7 " for node1. A missing fact
// adds nothing, not even the space, so node2 becomes "RedHat ". Node1's two fact sets in the bin
// count as one host.
TEST_F(HistogramStandin, UniqueHistogramCountsHostsOnceWithCombinedText) {
  Put("1", "node1", "2024-01-01T00:10:00.000Z", {{"os", {{"family", "RedHat"}, {"major", "7"}}}});
  Put("2", "node1", "2024-01-01T00:20:00.000Z", {{"os", {{"family", "RedHat"}, {"major", "7"}}}});
  Put("3", "node2", "2024-01-01T00:30:00.000Z", {{"os", {{"family", "RedHat"}}}});
  auto f = Window("2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z");
  SearchBatch batch("t-fact");
  auto p = PlanUniqueHistogram(batch, f.get(), 1h, {"os.family", "os.major"});
  ASSERT_TRUE(p);
  auto r = Run(batch, *p);
  ASSERT_TRUE(r) << r.error().Text();
  SortHistograms(*r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]->name, "RedHat ");
  EXPECT_EQ((*r)[1]->name, "RedHat 7 ");
  EXPECT_EQ((*r)[1]->bins[0]->count, 1);
}

TEST_F(HistogramStandin, FailingSearchAnswersItsError) {
  // No index: the search fails with the engine's status and the logged cause.
  auto f = Window("2024-01-01T00:00:00Z", "2024-01-01T02:00:00Z");
  // Planning takes no client and therefore succeeds even for an index that does not exist; the
  // failure appears only when the batch runs.
  SearchBatch batch("missing-fact");
  auto p = PlanCountHistogram(batch, f.get(), 1h, "os.family");
  ASSERT_TRUE(p);
  auto r = Run(batch, *p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 404);
  ASSERT_TRUE(r.error().Cause());
  EXPECT_TRUE(r.error().Cause()->Text().starts_with("Got error message from ES: ")) << r.error().Cause()->Text();
}

// The bodies planned per bin are, byte for byte, the whole bodies built for each bin's
// own filter (BinFilter of the caller's), whatever the caller's filter holds.
TEST(PerBinBodies, AreTheWholeBodiesOfEachBinsFilter) {
  auto window = Window("2024-01-01T00:00:00Z", "2024-01-01T03:00:00Z");
  auto certname = [](std::string text) {
    auto f = std::make_shared<HostFilter>();
    f->Certname = StringFilter{.EqualTo = std::move(text), .RegexpMatch = std::nullopt};
    return f;
  };
  auto lists = std::make_shared<HostFilter>(*window);
  // The null entry checks that list members may be absent, and the characters in <&> check that
  // both ways of building a body escape text alike.
  lists->And = HostFilterList{certname("n1"), nullptr};
  lists->Or = HostFilterList{certname("n2"), certname("<&>")};
  lists->Not = HostFilterList{certname("n3")};
  auto or_only = std::make_shared<HostFilter>(*window);
  or_only->Or = HostFilterList{certname("n2")};
  // This filter has no timestamp of its own, so the layout must find the window inside the list
  // and still arrive at three bins.
  auto window_in_and = std::make_shared<HostFilter>();
  window_in_and->And = HostFilterList{window};
  // A caller's text that holds the marker the shared text is cut at.
  auto marker = std::make_shared<HostFilter>(*window);
  marker->Certname = StringFilter{.EqualTo = std::string("\x01the bin's range\x01"), .RegexpMatch = std::nullopt};
  struct Case {
    const char* name;
    std::shared_ptr<HostFilter> filter;
  };
  const Case cases[] = {{"window only", window},
                        {"and, or and not lists", lists},
                        {"or list only", or_only},
                        {"window inside the and list", window_in_and},
                        {"a text holding the marker", marker}};
  const json::Value init(std::string(scripts::kCountInit)), reduce(std::string(scripts::kCountReduce)),
      combine(std::string(scripts::kCountCombine));
  const json::Value map = {{"source", std::string(scripts::kCountMap)}, {"params", {{"fact", "values.os.family"}}}};
  for (const auto& c : cases) {
    auto layout = MakeBins(c.filter.get(), 1h);
    ASSERT_TRUE(layout) << c.name;
    // Separate batches keep body i equal to bin i for both planners; in a shared one, the second
    // planner's bodies would start at index 3.
    SearchBatch count("t-fact"), change("t-fact");
    ASSERT_TRUE(PlanCountHistogram(count, c.filter.get(), 1h, "os.family")) << c.name;
    ASSERT_TRUE(PlanChangeHistogram(change, c.filter.get(), 1h, "os.family")) << c.name;
    ASSERT_EQ(count.size(), 3u) << c.name;
    ASSERT_EQ(change.size(), 3u) << c.name;
    for (int64_t i = 0; i < layout->n; ++i) {
      HostFilter bin = BinFilter(c.filter.get(), layout->BinStart(i), layout->BinStop(i));
      EXPECT_EQ(count.Body(i), json::Encode(ScriptedMetricBody(&bin, init, map, reduce, combine)))
          << c.name << " bin " << i;
      EXPECT_EQ(change.Body(i), json::Encode(TimeseriesBody(&bin, "os.family"))) << c.name << " bin " << i;
    }
  }
}

// The third case is an empty window, whose start equals its end. In the fourth, one day in
// one-second bins gives 86400, above the limit of 10000.
TEST(Bins, RefusesUnusableLayouts) {
  struct Case {
    std::chrono::nanoseconds size;
    std::string from, to;
    std::string want;
  };
  for (const auto& c : {Case{0ns, "2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z", "bin size must be positive: 0"},
                        Case{-1h, "2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z", "bin size must be positive"},
                        Case{1h, "2024-01-01T01:00:00Z", "2024-01-01T01:00:00Z", "the window's end must be after its start"},
                        Case{1s, "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "too many bins: 86400 (at most 10000)"}}) {
    auto f = Window(c.from, c.to);
    auto b = MakeBins(f.get(), c.size);
    ASSERT_FALSE(b) << c.want;
    // Only the start of the message is compared, so a case may leave out the tail, as the negative
    // size does.
    EXPECT_TRUE(b.error().Text().starts_with(c.want)) << b.error().Text();
  }
  auto b = MakeBins(Window("2024-01-01T00:00:00Z", "2024-01-01T10:00:00Z").get(), 3h);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->n, 4);
  // A null filter is reported as a missing start rather than dereferenced.
  auto none = MakeBins(nullptr, 1h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Missing required field: filter -> greater than");
}

// Windows that start at the edges of the time range: the zero instant counts as no start;
// any other start has its bins counted, however far it lies from the end.
TEST(Bins, StartsOverTheWholeRange) {
  constexpr auto kDay = 24h;
  // This is 36524 days, so four of them fall one day short of the 146097 days from 1600 to 2000,
  // and that case needs a fifth bin.
  constexpr auto kCentury = 36524 * kDay;
  struct Case {
    std::string from, to;
    std::chrono::nanoseconds size;
    int64_t n;  // 0: refused with the message
    std::string want;
  };
  const std::string missing = "Missing required field: filter -> greater than";
  // The second case is the zero instant written with an offset: 05:00 at +05:00 is midnight UTC.
  // The starts in 1677 and 2262 lie just outside what signed 64-bit nanoseconds around 1970 can
  // hold, so counting bins through such a number would overflow.
  for (const auto& c : {
           Case{"0001-01-01T00:00:00Z", "2024-01-01T00:00:00Z", kDay, 0, missing},
           Case{"0001-01-01T05:00:00+05:00", "2024-01-01T00:00:00Z", kDay, 0, missing},
           Case{"0001-01-01T00:00:01Z", "2024-01-01T00:00:00Z", kDay, 0, "too many bins: 738885 (at most 10000)"},
           Case{"0001-01-01T00:00:01Z", "2024-01-01T00:00:00Z", kCentury, 21, ""},
           Case{"1600-01-01T00:00:00Z", "2000-01-01T00:00:00Z", kCentury, 5, ""},
           Case{"1677-09-21T00:00:00Z", "1677-09-22T00:00:00Z", 1h, 24, ""},
           Case{"1969-12-31T23:59:59.999Z", "1970-01-01T00:00:00Z", 1ms, 1, ""},
           Case{"1970-01-01T00:00:00Z", "1970-01-02T00:00:00Z", 1h, 24, ""},
           Case{"2262-04-12T00:00:00Z", "2300-01-01T00:00:00Z", kCentury, 1, ""},
           Case{"2300-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", kCentury, 78, ""},
       }) {
    SCOPED_TRACE(c.from);
    auto f = std::make_shared<HostFilter>();
    f->Timestamp = TimeFilter{};
    // The start is given as a strict bound here, yet bin 0 must still begin exactly at it.
    f->Timestamp->GreaterThan = T(c.from);
    f->Timestamp->LessThan = T(c.to);
    auto b = MakeBins(f.get(), c.size);
    if (c.n == 0) {
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().Text().starts_with(c.want)) << b.error().Text();
      continue;
    }
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->n, c.n);
    EXPECT_EQ(b->BinStart(0), T(c.from));
    // Together with the next check this pins the count as the smallest that covers the window: the
    // last bin reaches the end but starts before it.
    EXPECT_GE(b->BinStop(b->n - 1), T(c.to));
    EXPECT_LT(b->BinStart(b->n - 1), T(c.to));
  }
}

}  // namespace histogram_test
}  // namespace nta::graphql::model
