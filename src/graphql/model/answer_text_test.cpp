#include "graphql/model/answer_text.h"

#include <gtest/gtest.h>

#include <random>

#include "clients/elasticsearch/testing/fake.h"
#include "error_utils/error_utils.h"
#include "graphql/model/fact_search.h"
#include "graphql/model/histogram.h"

namespace nta::graphql::model {
namespace {

using namespace std::chrono_literals;
using clients::elasticsearch::testing::Answer;
using clients::elasticsearch::testing::FakeEngine;

bool Plain(std::string_view text) {
  Cursor c(text);
  return c.Skip() && c.AtEnd();
}

// The cursor must never take a text the general parser refuses: what it takes is read
// without that parser, so a text it wrongly took would be answered instead of failing.
TEST(Cursor, TakesPlainJSONAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool taken;
  };
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  const Case cases[] = {
      {R"({"a":[1,-2,3.5e+2,0.5E-3,-0,true,false,null,"x\n\u00e9\/"],"b":{}})", true},
      {" [ ] ", true},
      {"\"caf\xc3\xa9\"", true},
      {"\"\xff\"", true},  // read as U+FFFD by the general path
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {"tru", false},
      {"nulll", false},
      {"\"\t\"", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {"[", false},
      {"\"abc", false},
      {"1 2", false},
      {R"({"a":1}})", false},
      {"", false},
      // Valid, but left to the general path: surrogates, a byte-order mark, deep nesting.
      {R"("\ud83d\ude00")", false},
      {"\xef\xbb\xbf{}", false},
      {deep, false},
      // Numbers past what a double holds are refused as the general parser refuses them;
      // below that bound and beneath it (underflow reads as zero) they are taken.
      {"1e400", false},
      {"-1e400", false},
      {"1.8e308", false},
      {"0.00001e400", false},
      {std::string(400, '9'), false},
      {"[1E+99999999999999999999]", false},
      {"1.7e308", true},
      {"0.0001e310", true},
      {std::string(300, '9'), true},
      {"1e-400", true},
      {"-1e-99999999999999999999", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Plain(c.text), c.taken) << c.text;
    if (Plain(c.text)) { EXPECT_TRUE(json::Parse(c.text)) << c.text; }
  }
  for (const char* refused : {"1e400", "-1e400", "1.8e308"}) EXPECT_FALSE(json::Parse(refused)) << refused;
}

TEST(Cursor, NoMutationOfAnAnswerIsTakenThatTheParserRefuses) {
  const std::string seed =
      R"({"took":3,"responses":[{"status":200,"hits":{"total":{"value":2},"hits":[]},)"
      R"("aggregations":{"result":{"value":{"values":{"Debian":2,"x":-1.5e3},"seen":{"Debian":["n1","n\u00e92"]}}}}}]})";
  const char bytes[] = "{}[]\":,\\-+.0123456789eEtfnu \t\n\x01\x80\xff";
  std::mt19937 rng(42);
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !t.empty(); ++e) {
      size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0:
          t[at] = bytes[rng() % (sizeof(bytes) - 1)];
          break;
        case 1:
          t.erase(at, 1 + rng() % 3);
          break;
        default:
          t.insert(at, 1, bytes[rng() % (sizeof(bytes) - 1)]);
      }
    }
    if (!Plain(t)) continue;
    ++taken;
    EXPECT_TRUE(json::Parse(t)) << t;
  }
  EXPECT_GT(taken, 100);  // the mutations reach both sides
}

TEST(MultiSearchText, ValuesOfPlainItemsOnly) {
  std::vector<std::string_view> v;
  const std::string two =
      R"({"took":1,"responses":[{"aggregations":{"result":{"value":{"a":1}}},"status":200},)"
      R"({"aggregations":{"result":{"other":1}}}]})";
  ASSERT_TRUE(ReadMultiSearchValueTexts(two, 2, v));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], R"({"a":1})");
  EXPECT_EQ(v[1], "");  // no value: null
  // The last of a repeated member counts, as in the tree.
  ASSERT_TRUE(ReadMultiSearchValueTexts(
      R"({"responses":[{"aggregations":{"result":{"value":1}},"aggregations":{"result":{"value":[2]}}}]})", 1, v));
  EXPECT_EQ(v[0], "[2]");
  for (std::string bad : {two.substr(0, two.size() - 1), std::string(R"({"responses":[{"status":404}]})"),
                          std::string(R"({"responses":[{"error":{},"status":200}]})"),
                          std::string(R"({"responses":[{"status":"200"}]})"), std::string(R"({"responses":[7]})"),
                          std::string(R"({"other":[]})")})
    EXPECT_FALSE(ReadMultiSearchValueTexts(bad, 1, v)) << bad;
  EXPECT_FALSE(ReadMultiSearchValueTexts(two, 3, v));  // one item short
}

// A count histogram read from the values' texts answers exactly what the same answers
// read as trees give, also where the text is left to the tree.
TEST(CountHistogramText, AnswersWhatTheTreeAnswers) {
  const std::string values[] = {
      // Plain: keys out of order, extra members, a count without a list, a list without a count.
      R"({"seen":{"b":["n2","n3"],"a":["n1"],"z":["n9"]},"values":{"b":2,"a":1,"c":4},"x":[1,{"y":null}]})",
      R"( { "values" : { } , "seen" : { } } )",
      R"({"values":{"a":-3},"seen":{"a":[]}})",
      // Left to the tree: a fractional count, a list of another kind, an escaped key, a
      // repeated key, a certname outside ASCII.
      R"({"values":{"a":2.7},"seen":{"a":["n1"]}})",
      R"({"values":{"a":1,"b":1},"seen":{"a":"n1","b":["n2",3]}})",
      R"({"values":{"\u0061":1},"seen":{"a":["n1"]}})",
      R"({"values":{"a":1,"a":5},"seen":{"a":["n1"]}})",
      "{\"values\":{\"a\":1},\"seen\":{\"a\":[\"n\xc3\xa9\"]}}",
  };
  HostFilter f;
  f.Timestamp.emplace();
  f.Timestamp->GreaterThanOrEqualTo = *Time::Parse("2024-01-01T00:00:00Z");
  f.Timestamp->LessThan = *Time::Parse("2024-01-01T02:00:00Z");
  auto dump = [](const std::vector<std::shared_ptr<HistogramResponse>>& list) {
    std::string out;
    for (const auto& h : list) {
      out += h->name.value_or("<none>") + ":";
      for (const auto& b : h->bins) {
        out += " " + std::to_string(b->count) + "[";
        for (const auto& n : b->certnames.value_or(std::vector<std::optional<std::string>>{}))
          out += n.value_or("<null>") + ",";
        out += "]";
      }
      out += "\n";
    }
    return out;
  };
  for (const auto& v : values) {
    SearchBatch batch("t-fact");
    auto p = PlanCountHistogram(batch, &f, 1h, "os.family");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->count, 2u);
    // Bin 0 holds the case, bin 1 one key of its own.
    const std::string other = R"({"values":{"b":7},"seen":{"b":["m"]}})";
    auto body = std::make_shared<const std::string>(v + other);
    std::vector<Result<AggregationAnswer>> texts, trees;
    texts.emplace_back(AggregationAnswer(body, std::string_view(*body).substr(0, v.size())));
    texts.emplace_back(AggregationAnswer(body, std::string_view(*body).substr(v.size())));
    trees.emplace_back(AggregationAnswer(*json::Parse(v)));
    trees.emplace_back(AggregationAnswer(*json::Parse(other)));
    auto a = p->Finish(texts), b = p->Finish(trees);
    ASSERT_EQ(a.has_value(), b.has_value()) << v;
    if (a) { EXPECT_EQ(dump(*a), dump(*b)) << v; }
  }
  // And what that is for the first case.
  SearchBatch batch("t-fact");
  auto p = PlanCountHistogram(batch, &f, 1h, "os.family");
  auto body = std::make_shared<const std::string>(values[0]);
  std::vector<Result<AggregationAnswer>> texts;
  texts.emplace_back(AggregationAnswer(body, *body));
  texts.emplace_back(AggregationAnswer(body, ""));  // no value: the bin's answer is invalid
  auto failed = p->Finish(texts);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), error_utils::ErrInvalidDataFormat));
  texts[1] = AggregationAnswer(std::make_shared<const std::string>(R"({"values":{},"seen":{}})"),
                               R"({"values":{},"seen":{}})");
  auto r = p->Finish(texts);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(dump(*r), "a: 1[n1,] 0[]\nb: 2[n2,n3,] 0[]\nc: 4[] 0[]\n");
}

// A value text that the parser refuses is an error for every reader, never a null value.
TEST(AggregationAnswer, AnUnreadableValueTextIsRefused) {
  auto body = std::make_shared<const std::string>(R"({"x":{"values":{"a":1e400},"seen":{"a":["n1"]}}})");
  const std::string_view text = std::string_view(*body).substr(5, body->size() - 6);
  AggregationAnswer answer(body, text);
  auto tree = answer.Tree();
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().Text().find("number overflow"), std::string::npos) << tree.error().Text();
  AggregationAnswer none(body, "");
  ASSERT_TRUE(none.Tree());
  EXPECT_TRUE(none.Tree()->get().is_null());

  HostFilter f;
  f.Timestamp.emplace();
  f.Timestamp->GreaterThanOrEqualTo = *Time::Parse("2024-01-01T00:00:00Z");
  f.Timestamp->LessThan = *Time::Parse("2024-01-01T01:00:00Z");
  SearchBatch batch("t-fact");
  auto count = PlanCountHistogram(batch, &f, 1h, "os.family");
  auto unique = PlanUniqueHistogram(batch, &f, 1h, {"os.family"});
  auto values = PlanValueHistogram(batch, &f, 1h, "os.family", "Max");
  auto series = PlanTimeseries(batch, &f, "os.family");
  ASSERT_TRUE(count && unique && values);
  std::vector<Result<AggregationAnswer>> answers(batch.size(), Result<AggregationAnswer>(answer));
  std::vector<Error> errors;
  if (auto r = count->Finish(answers); !r) errors.push_back(r.error());
  if (auto r = unique->Finish(answers); !r) errors.push_back(r.error());
  if (auto r = values->Finish(answers); !r) errors.push_back(r.error());
  if (auto r = series.Finish(answers); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_NE(e.Text().find("number overflow"), std::string::npos) << e.Text();
}

class TermsText : public ::testing::Test {
 protected:
  Result<std::vector<std::string>> One(std::string body, int status = 200) {
    engine_.SetAnswer([=](const http::Request&) { return Answer(status, body); });
    return LoadValues(ctx_, *client_, types::ID("acme"), types::ID(""), nullptr, 10, "os.family");
  }
  Result<std::vector<Result<std::vector<std::string>>>> Many(std::string body, size_t paths) {
    engine_.SetAnswer([=](const http::Request&) { return Answer(200, body); });
    std::vector<std::string> p;
    for (size_t i = 0; i < paths; ++i) p.push_back("p" + std::to_string(i));
    return LoadValuesMany(ctx_, *client_, types::ID("acme"), types::ID(""), nullptr, 10, p);
  }
  Context ctx_ = Context::Background().WithTimeout(30s);
  FakeEngine engine_{[](const http::Request&) { return Answer(500, "{}"); }};
  std::shared_ptr<SearchClient> client_ = engine_.NewClient();
};

TEST_F(TermsText, KeysOfEveryShapeTheTreeReadsTheSame) {
  struct Case {
    std::string body;
    std::vector<std::string> keys;  // empty with `invalid`
    bool invalid = false;
  };
  const Case cases[] = {
      {R"({"took":1,"aggregations":{"langs":{"buckets":[{"key":"a","doc_count":3},{"doc_count":1,"key":"b"}]}}})",
       {"a", "b"}},
      {R"({"aggregations":{"langs":{"buckets":[]}}})", {}},
      // Buckets in the usual shape with spaces, and shapes near it read member by member.
      {R"({"aggregations":{"langs":{"buckets":[ { "key" : "a" , "doc_count" : 3 } ,{"key":"","doc_count":0}]}}})",
       {"a", ""}},
      {R"({"aggregations":{"langs":{"buckets":[{"key":"a","doc_count":1.5},{"key":"b","doc_count":-1},)"
       R"({"key":"c","doc_count":123456789012345678901},{"key":"d","doc_count":1,"x":{"y":[1]}},)"
       R"({"key":"e","doc_count":"2"},{"key":"f"},{"keys":"g","key":"h","doc_count":1}]}}})",
       {"a", "b", "c", "d", "e", "f", "h"}},
      {R"({"aggregations":{"langs":{"buckets":[{"key":"a","doc_count":1,"key":"b"}]}}})", {"b"}},
      {R"({"aggregations":{"langs":{"buckets":[{"key":"a","doc_count":1},{"key":2,"doc_count":1}]}}})", {}, true},
      {R"({"aggregations":{"langs":{"buckets":[{"key":"a\u0062"}]}}})", {"ab"}},
      {"{\"aggregations\":{\"langs\":{\"buckets\":[{\"key\":\"caf\xc3\xa9\"}]}}}", {"caf\xc3\xa9"}},
      {R"({"aggregations":{"langs":{"buckets":[{"key":"x"}],"buckets":[{"key":"y"}]}}})", {"y"}},
      {R"({"aggregations":{"langs":{"buckets":[{"key":1}]}}})", {}, true},
      {R"({"aggregations":{"langs":{"buckets":[{"doc_count":1}]}}})", {}, true},
      {R"({"aggregations":{"langs":{}}})", {}, true},
      {R"({"aggregations":{"langs":{"buckets":[{"key":"x"}]}},"aggregations":7})", {}, true},
  };
  for (const auto& c : cases) {
    auto r = One(c.body);
    if (c.invalid) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(Is(r.error(), error_utils::ErrInvalidDataFormat)) << c.body;
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
      EXPECT_EQ(*r, c.keys) << c.body;
    }
  }
  auto refused = One(R"({"error":"no"})", 404);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_utils::IsHttpError(refused.error())->Code(), 404);
}

TEST_F(TermsText, AnAnswerTheParserRefusesFailsOnEitherPath) {
  // The same answer with a number no double holds, plain and with an escaped key (which
  // sends it the general way): both fail alike.
  for (const char* body :
       {R"({"took":1e400,"aggregations":{"langs":{"buckets":[{"key":"a"}]}}})",
        R"({"took":1e400,"aggregations":{"langs":{"buckets":[{"\u006bey":"a"}]}}})"}) {
    auto one = One(body);
    ASSERT_FALSE(one) << body;
    EXPECT_NE(one.error().Text().find("number overflow"), std::string::npos) << one.error().Text();
  }
  // In a multi-search answer the text as a whole is unreadable: the request fails.
  auto many = Many(R"({"took":1,"responses":[{"took":1e400,"aggregations":{"langs":{"buckets":[{"key":"a"}]}}}]})", 1);
  ASSERT_FALSE(many);
  EXPECT_NE(many.error().Text().find("number overflow"), std::string::npos) << many.error().Text();
}

TEST_F(TermsText, MultiSearchItemsAnswerOnTheirOwn) {
  auto r = Many(R"({"took":2,"responses":[{"aggregations":{"langs":{"buckets":[{"key":"a"}]}},"status":200},)"
                R"({"error":{"type":"x"},"status":400},{"aggregations":{"langs":{"buckets":[{"key":"b"}]}}}]})",
                3);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 3u);
  ASSERT_TRUE((*r)[0]);
  EXPECT_EQ(*(*r)[0], (std::vector<std::string>{"a"}));
  ASSERT_FALSE((*r)[1]);
  EXPECT_EQ(error_utils::IsHttpError((*r)[1].error())->Code(), 400);
  ASSERT_TRUE((*r)[2]);
  EXPECT_EQ(*(*r)[2], (std::vector<std::string>{"b"}));

  auto plain = Many(R"({"responses":[{"aggregations":{"langs":{"buckets":[{"key":"a"},{"key":"c"}]}}},)"
                    R"({"aggregations":{"langs":{"buckets":[]}}}]})",
                    2);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*(*plain)[0], (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE((*plain)[1]->empty());

  auto short_one = Many(R"({"responses":[{"aggregations":{"langs":{"buckets":[]}}}]})", 2);
  ASSERT_FALSE(short_one);
  EXPECT_TRUE(Is(short_one.error(), error_utils::ErrInvalidDataFormat));
}

}  // namespace
}  // namespace nta::graphql::model

namespace nta::graphql::model {
namespace {

// The distinct-value searches are written from one encoded body: each must be the text of
// its own ValuesBody, also when a text of the filter holds the field of an empty path.
TEST_F(TermsText, MultiSearchBodiesAreTheEncodedBodies) {
  const std::vector<std::string> paths = {"os.family", "p\"1", "caf\xc3\xa9", ""};
  HostFilter plain;
  plain.Certname = StringFilter{.EqualTo = "node1", .RegexpMatch = std::nullopt};
  HostFilter marked;
  marked.Certname = StringFilter{.EqualTo = "values..keyword", .RegexpMatch = std::nullopt};
  for (const HostFilter* f : std::vector<const HostFilter*>{nullptr, &plain, &marked}) {
    engine_.Clear();
    engine_.SetAnswer([](const http::Request&) { return Answer(500, "{}"); });
    auto r = LoadValuesMany(ctx_, *client_, types::ID("acme"), types::ID(""), f, 7, paths);
    ASSERT_FALSE(r);
    auto requests = engine_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string want;
    for (const auto& p : paths) want += "{}\n" + json::Encode(ValuesBody(f, 7, p)) + "\n";
    EXPECT_EQ(requests[0].body, want);
  }
}

}  // namespace
}  // namespace nta::graphql::model
