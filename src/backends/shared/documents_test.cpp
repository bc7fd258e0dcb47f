/*
 * Checks the document builders against pinned texts and, mostly, against each other. CleanFacts is
 * pinned first and then serves as the reference: EncodeCleanFacts must give the same bytes,
 * CleanFactsLeafPaths the same refusals, and StreamCleanFacts, working from text, an equal JSON
 * value. Events and reports are compared with whole encoded documents, so member order and number
 * and time forms count as well. The deep-document test runs the tree-based builders on small
 * stacks to show that nesting depth does not exhaust them. The tests share only constant inputs
 * and the helpers for parsing and nesting, so they can run in any order.
 */
#include "backends/shared/documents.h"

#include <gtest/gtest.h>

#include "backends/backend.h"
#include "error_utils/error_utils.h"
#include "platform/stack/stack.h"

namespace nta::backends {
namespace {

// Dereferences the parse result unchecked, so it is only for texts known to be valid JSON;
// refusals by the parser are tested through json::Parse itself.
json::Value J(std::string_view text) { return *json::Parse(text); }

// The input lists a.b twice for apt: all_packages keeps both entries, while packages.apt holds one
// member with the later version, "2". The fourth element of the second entry is ignored. The name
// "z,#%" shows the escaping: the comma becomes %2C, the hash %23 and the percent sign is doubled.
TEST(CleanFacts, FoldsInventoryIntoValues) {
  auto out = CleanFacts(J(R"({"certname":"n","values":{"os":{"name":"x"}},"package_inventory":[
      ["a.b","1","apt"],["a.b","2","apt","extra"],["z,#%","3","gem"]]})"),
                        nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::Encode(*out),
            R"({"certname":"n","values":{"all_packages":["a%2Eb","a%2Eb","z%2C%23%%"],"os":{"name":"x"},)"
            R"("packages":{"apt":{"a%2Eb":"2"},"gem":{"z%2C%23%%":"3"}}}})");
  // Without an inventory both members are still added, empty, so readers of cleaned facts find
  // them in either case.
  auto none = CleanFacts(J(R"({"values":{}})"), nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(json::Encode(*none), R"({"values":{"all_packages":[],"packages":{}}})");
}

TEST(CleanFacts, RefusesBadLayouts) {
  // `want` refers to the global error objects, which outlive the table; Is() then compares against
  // the very error the builder should report.
  struct Case {
    const char* factset;
    const Error& want;
  };
  // The rows cover an entry of two elements, a name that is no string, and an entry that is no
  // list. In the last row the inventory is a plain string and the error is still about the values:
  // an inventory that is no list is not a layout error.
  for (const auto& c : std::vector<Case>{
           {R"({"values":{},"package_inventory":[["a","1"]]})", error_utils::ErrPackageLayout},
           {R"({"values":{},"package_inventory":[[1,"1","apt"]]})", error_utils::ErrPackageLayout},
           {R"({"values":{},"package_inventory":["a"]})", error_utils::ErrPackageLayout},
           // A bad inventory is reported before bad values.
           {R"({"values":[],"package_inventory":[["a"]]})", error_utils::ErrPackageLayout},
           {R"({"values":[1]})", error_utils::ErrFactsetValuesType},
           {R"({"package_inventory":"junk"})", error_utils::ErrFactsetValuesType},
       }) {
    auto out = CleanFacts(J(c.factset), nullptr);
    ASSERT_FALSE(out.has_value()) << c.factset;
    EXPECT_TRUE(Is(out.error(), c.want)) << c.factset << ": " << out.error().Text();
  }
}

// The allow list names neither packages nor all_packages, and the output has neither, which shows
// that the filter runs after the inventory is folded in. "certname" is not on the list either and
// stays, since it lies outside "values".
TEST(CleanFacts, FilterAppliesToValuesOnly) {
  auto allow = filter::NewFilter(std::vector<std::string>{"os.name", "kernel"}, "allow");
  auto out = CleanFacts(J(R"({"certname":"n","values":{"os":{"name":"x","family":"y"}},
      "package_inventory":[["p","1","apt"]]})"),
                        allow.get());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(json::Encode(*out), R"({"certname":"n","values":{"os":{"name":"x"}}})");
}

// Fact sets whose cleaning a shared, unchanged parse must write byte for byte as the
// cleaned copy encodes: keys on both sides of the added members, members the cleaning
// replaces, markup, an empty key and values without members.
const char* const kFactSets[] = {
    R"({"values":{}})",
    R"({"certname":"n","values":{"os":{"name":"x"}},"package_inventory":[["a.b","1","apt"],["a.b","2","apt","x"],
        ["z,#%","3","gem"]]})",
    R"({"a":1,"package_inventory":[["p","1","apt"]],"producer_timestamp":"2024","values":{"":{"x":1},"a":[],
        "all":true,"all_packages":"old","all_packages0":1,"p":{},"packages":{"old":1},"packages0":null,"z":"<&>"},
        "zz":{"<":">"}})",
    R"({"values":{"b":{"c":{"d":[1,2.5,-0.0,1e300]}},"zzz":{}}})",
};

// Runs each fact set through three filters and two escaping modes. CleanFacts consumes its
// argument and so gets a fresh parse, while EncodeCleanFacts gets a const one that is compared
// with another fresh parse afterwards.
TEST(EncodeCleanFacts, WritesWhatTheCleanedCopyEncodes) {
  auto allow = filter::NewFilter(std::vector<std::string>{"os.name", "z", "all_packages"}, "allow");
  auto deny = filter::NewFilter(std::vector<std::string>{"packages"}, "deny");
  for (const char* text : kFactSets) {
    // The cast gives the braced list one element type; a bare nullptr beside the pointers would
    // leave the loop's list type undeducible.
    for (const filter::FieldFilter* f : {static_cast<const filter::FieldFilter*>(nullptr), allow.get(), deny.get()}) {
      for (bool html : {false, true}) {
        const json::EncodeOptions options{.escape_html = html};
        auto want = CleanFacts(J(text), f);
        ASSERT_TRUE(want.has_value()) << text;
        const json::Value shared = J(text);
        auto got = EncodeCleanFacts(shared, f, options);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, json::Encode(*want, options)) << text << (f ? " filtered" : "") << (html ? " html" : "");
        EXPECT_EQ(shared, J(text)) << "the shared parse changed: " << text;
      }
    }
  }
  // One pinned whole.
  auto got = EncodeCleanFacts(J(kFactSets[2]), nullptr, {.escape_html = true});
  // The loop only shows that two builders agree; this text fixes what they agree on. The uploaded
  // "old" members give way to the folded ones, and all_packages0 and packages0 sort directly after
  // the members they resemble, so an added member must be placed by the whole key and not by a
  // prefix.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"a":1,"producer_timestamp":"2024","values":{"":{"x":1},"a":[],"all":true,)"
                  R"("all_packages":["p"],"all_packages0":1,"p":{},"packages":{"apt":{"p":"1"}},"packages0":null,)"
                  R"("z":"\u003c\u0026\u003e"},"zz":{"\u003c":"\u003e"}})");
}

// Compares error texts across the three tree-based functions. The second input has both a bad
// inventory and bad values, so equal texts also mean that the checks run in the same order. The
// last two inputs are no objects at all.
TEST(EncodeCleanFacts, RefusesWhatCleanFactsRefuses) {
  for (const char* text : {R"({"values":{},"package_inventory":[["a","1"]]})", R"({"values":[],"package_inventory":[["a"]]})",
                           R"({"values":[1]})", R"({"package_inventory":"junk"})", "[]", "null"}) {
    auto want = CleanFacts(J(text), nullptr);
    auto got = EncodeCleanFacts(J(text), nullptr, {});
    auto paths = CleanFactsLeafPaths(J(text));
    ASSERT_FALSE(want.has_value()) << text;
    ASSERT_FALSE(got.has_value()) << text;
    ASSERT_FALSE(paths.has_value()) << text;
    EXPECT_EQ(got.error().Text(), want.error().Text()) << text;
    EXPECT_EQ(paths.error().Text(), want.error().Text()) << text;
  }
}

// The fraction .600 is trimmed to .6 and the +01:00 offset is kept, not converted to UTC. A
// default Event gives an empty certname, the zero time and null values.
TEST(Event, EncodesQueryValuesSortedAndTrimmed) {
  auto e = DecodeEvent(R"({"certname":"x","producer_timestamp":"2020-01-01T00:00:00Z","values":{"b":2,"a":1}})");
  ASSERT_TRUE(e.has_value());
  e->Certname = "nodeE";
  e->ProducerTimestamp = *time::Time::ParseMillis("2024-01-02T03:04:05.600+01:00");
  EXPECT_EQ(EncodeEvent(*e),
            R"({"certname":"nodeE","producer_timestamp":"2024-01-02T03:04:05.6+01:00","values":{"a":1,"b":2}})");
  EXPECT_EQ(EncodeEvent(Event{}), R"({"certname":"","producer_timestamp":"0001-01-01T00:00:00Z","values":null})");
  // Numbers travel as doubles; markup is escaped in stored documents.
  auto big = DecodeEvent(R"({"values":{"n":9007199254740993,"h":"<b>"}})");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 9007199254740992, the
  // form the stored document must carry.
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(EncodeEvent(*big),
            R"({"certname":"","producer_timestamp":"0001-01-01T00:00:00Z","values":{"h":"\u003cb\u003e","n":9007199254740992}})");
  // In turn: values that are a list, a time that does not parse, a certname that is a number, and
  // a document that is no object.
  for (const char* bad : {R"({"values":[1]})", R"({"producer_timestamp":"2020"})", R"({"certname":1})", "[]"}) {
    EXPECT_FALSE(DecodeEvent(bad).has_value()) << bad;
  }
}

// The expected text has "values" first and "certname" last, not byte order, so the result must
// stay an ordered document. A fraction of .000 disappears whole, and the failed resource appears
// as its type and title joined by a dot.
TEST(CleanReport, ValuesTimeAndCertname) {
  auto report = types::DecodeReport(R"({"certname":"n1","resources":[{"resource_type":"T","resource_title":"x",
      "failed":true}]})");
  ASSERT_TRUE(report.has_value());
  auto allow = filter::NewFilter(std::vector<std::string>{"failed_resources"}, "allow");
  auto doc = CleanReport(*report, *time::Time::ParseMillis("2024-01-02T03:04:05.000Z"), allow.get());
  EXPECT_EQ(json::Encode(doc),
            R"({"values":{"failed_resources":["T.x"]},"producer_timestamp":"2024-01-02T03:04:05Z","certname":"n1"})");
}

// `levels` objects, each the member "a" of the one above, or lists and objects in turn,
// around a 1.
std::string Nested(int levels, bool lists) {
  // The closing text grows at the front so that it mirrors the opening one. Index 0 gives an
  // object in both modes, and odd indexes give lists when asked: three levels with lists come out
  // as {"a":[{"a":1}]}.
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    bool list = lists && i % 2;
    open += list ? "[" : R"({"a":)";
    close.insert(0, list ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(DeepDocuments, AreBuiltOnTheStacksUploadsRunOn) {
  // Fact sets, events and reports as deep as the reader takes (512 levels, the document's
  // own included), each kind of walk and copy the backends make of them, on a pool
  // thread's stack and on a handler fiber's: the same results as on a large stack. A tree
  // 100,000 deep, which no reader takes but code may build, goes the same way.
  auto allow = filter::NewFilter(std::vector<std::string>{"a"}, "allow");
  auto deny = filter::NewFilter(std::vector<std::string>{"a"}, "deny");
  for (bool lists : {false, true}) {
    // The fact set's own object is one level, so values get kMaxDepth - 1, or 511 of 512. The
    // report below has two levels around its nested part, the object and the "logs" list, and so
    // gets 510.
    const std::string values = Nested(json::kMaxDepth - 1, lists);
    const std::string fact = R"({"certname":"n","values":)" + values + "}";
    const std::string event = R"({"certname":"n","values":)" + values + "}";
    const std::string report = R"({"certname":"n","logs":[)" + Nested(json::kMaxDepth - 2, lists) + "]}";
    ASSERT_TRUE(json::Parse(fact).has_value());
    ASSERT_FALSE(json::Parse(R"({"x":)" + fact + "}").has_value()) << "one level deeper is refused";
    // Drops the five characters {"a": at the front and the closing brace at the end, six in all.
    const std::string inner = values.substr(5, values.size() - 6);  // the value of values.a
    std::string leaf_path = "a";
    // Starts from one "a" and adds 510, one for each of the 511 nested objects. With lists the
    // path stays "a", because the first value below it is a list and lists are leaves.
    for (int i = 1; i < json::kMaxDepth - 1 && !lists; ++i) leaf_path += ".a";
    // Counted on the test's own stack, as the reference for the counts taken on the small ones.
    const uint64_t bytes = ParseDocument(fact)->bytes;
    for (size_t stack_bytes : {stack::kPoolThreadBytes, stack::kFiberBytes}) {
      const std::string where = std::to_string(stack_bytes) + (lists ? " lists" : " objects");
      // Declared outside the lambda so that the results survive the small stack. The lambda only
      // stores them; the assertions run afterwards on the caller's stack, where a failed ASSERT
      // leaves the test and not just the lambda.
      Result<std::string> plain, allowed, denied;
      Result<json::Value> cleaned;
      Result<std::vector<std::string>> paths;
      std::string encoded_event, encoded_logs;
      uint64_t counted = 0;
      ASSERT_TRUE(stack::RunOnStack(stack_bytes, [&] {
        auto doc = ParseDocument(fact);
        counted = doc->bytes;
        plain = EncodeCleanFacts(*doc->value, nullptr, {});
        allowed = EncodeCleanFacts(*doc->value, allow.get(), {});
        denied = EncodeCleanFacts(*doc->value, deny.get(), {});
        // CleanFacts takes its fact set by value and reshapes it, so it gets a copy; the leaf
        // paths below still need the parsed one.
        cleaned = CleanFacts(json::Copy(*doc->value), allow.get());
        paths = CleanFactsLeafPaths(*doc->value);
        auto e = DecodeEvent(event);
        if (e) encoded_event = EncodeEvent(*e);
        auto r = types::DecodeReport(report);
        // A decoding failure puts its text where the logs are expected, so the comparison below
        // prints the reason.
        if (!r) encoded_logs = r.error().Text();
        if (r && r->Logs) encoded_logs = json::Encode(*r->Logs);
        // The document is dropped, as only the walk on this stack matters here. It comes after the
        // logs are encoded because CleanReport takes the report by mutable reference.
        if (r) CleanReport(*r, time::Time{}, allow.get());
      })) << where;
      EXPECT_EQ(counted, bytes) << where;
      ASSERT_TRUE(plain.has_value()) << where;
      EXPECT_EQ(*plain, R"({"certname":"n","values":{"a":)" + inner + R"(,"all_packages":[],"packages":{}}})") << where;
      ASSERT_TRUE(allowed.has_value()) << where;
      EXPECT_EQ(*allowed, R"({"certname":"n","values":{"a":)" + inner + "}}") << where;
      ASSERT_TRUE(denied.has_value()) << where;
      EXPECT_EQ(*denied, R"({"certname":"n","values":{"all_packages":[],"packages":{}}})") << where;
      ASSERT_TRUE(cleaned.has_value()) << where;
      EXPECT_EQ(json::Encode(*cleaned), *allowed) << where;
      ASSERT_TRUE(paths.has_value()) << where;
      // "packages" is an empty object and gives no path, while the empty all_packages list is a
      // leaf and gives one.
      EXPECT_EQ(*paths, (std::vector<std::string>{lists ? "a" : leaf_path, "all_packages"})) << where;
      EXPECT_EQ(encoded_event, R"({"certname":"n","producer_timestamp":"0001-01-01T00:00:00Z","values":)" + values + "}")
          << where;
      EXPECT_EQ(encoded_logs, "[" + Nested(json::kMaxDepth - 2, lists) + "]") << where;
    }
  }
  // Built from the inside out in a loop, each round wrapping the previous tree in a new object, so
  // that building it needs no recursion and no parser.
  json::Value deep = 1;
  for (int i = 0; i < 100'000; ++i) {
    json::Value outer = json::Value::object();
    outer["a"] = std::move(deep);
    deep = std::move(outer);
  }
  json::Value factset = json::Value::object();
  factset["values"] = std::move(deep);
  std::vector<std::string> paths;
  uint64_t counted = 0;
  std::string allowed;
  ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] {
    counted = ParsedDocumentBytes(factset);
    paths = *CleanFactsLeafPaths(factset);
    allowed = *EncodeCleanFacts(factset, allow.get(), {});
  }));
  // A lower bound only: there is at least one json::Value for each level.
  EXPECT_GT(counted, 100'000 * sizeof(json::Value));
  ASSERT_EQ(paths.size(), 2u);
  // The path has 100,000 letters and 99,999 dots between them, 199,999 characters.
  EXPECT_EQ(paths[0].size(), 100'000u * 2 - 1);
  EXPECT_EQ(allowed, R"({"values":)" + json::Encode(factset["values"]) + "}");
}

}  // namespace
}  // namespace nta::backends

namespace nta::backends {
namespace {

// The document written from the text is the one written from the tree, as a value: only
// the order of members below "values" may differ.
TEST(StreamCleanFacts, WritesWhatTheTreeWrites) {
  // 510 lists inside the document's object and its "values" object make exactly the 512 levels the
  // reader takes.
  const std::string deep = std::string(json::kMaxDepth - 2, '[') + std::string(json::kMaxDepth - 2, ']');
  // The fourth text spells its second "values" key with an escaped v, so keys have to be compared
  // decoded: the later object, {"w":1}, is the one kept. The fifth holds bytes that are not valid
  // UTF-8; its literal is split before the b because a hex escape would otherwise take that letter
  // as a further digit.
  for (std::string text : {
           std::string(R"({"certname":"n","values":{"os":{"name":"x","b":[1,2.5,-3,1e2,true,null]},"z":"<&>"},)"
                       R"("package_inventory":[["a.b","1","apt"],["a.b","2","apt","extra"],["z,#%","3","gem"]]})"),
           std::string(R"( { "values" : { } } )"),
           // Members given twice: the tree keeps the last; uploaded "packages" are replaced.
           std::string(R"({"values":{"a":1,"packages":{"x":1},"a":2,"all_packages":3},"values2":1,"values2":[2]})"),
           std::string(R"({"values":{"k\u00e9y\"q":"\u0041\ud83d\ude00","x\ny":"\u003c"},"\u0076alues":{"w":1}})"),
           std::string("{\"values\":{\"bad\":\"a\xff\xfe" "b\",\"k\xc3\":1}}"),
           R"({"values":{"deep":)" + deep + "}}",
           std::string(R"({"values":{},"package_inventory":"junk","other":{"a":{"b":{}}}})"),
       }) {
    SCOPED_TRACE(text);
    json::CappedCharge charge(uint64_t{1} << 20);
    // The 64 bytes are a starting size and no limit; the deep text alone comes out longer than
    // 1,000 bytes.
    auto streamed = StreamCleanFacts(text, nullptr, {.escape_html = true}, 64, &charge);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().Text();
    auto tree = json::Parse(text);
    ASSERT_TRUE(tree.has_value());
    auto encoded = EncodeCleanFacts(*tree, nullptr, {.escape_html = true});
    ASSERT_TRUE(encoded.has_value());
    auto a = json::Parse(*streamed);
    ASSERT_TRUE(a.has_value()) << *streamed;
    EXPECT_TRUE(json::Equal(*a, *json::Parse(*encoded))) << *streamed << "\n" << *encoded;
    // The html-escaping form, as the tree's encoder writes it.
    EXPECT_EQ(streamed->find('<'), std::string::npos);
  }
}

// With the region's allow filter the text gives what the filtered tree gives.
TEST(StreamCleanFacts, FiltersAsTheTreeIsFiltered) {
  // "os" occurs twice and the later one counts as a whole: the family is RedHat, release.full is
  // "9", and the name and release.major of the earlier one are gone. The uploaded "packages" must
  // not show through the one folded from the inventory.
  const std::string text =
      R"({"certname":"n","values":{"os":{"family":"Debian","name":"x","release":{"full":"12","major":"12"}},)"
      R"("kernel":"Linux","mem":5,"x":"not an object","empty":{},"packages":{"up":"loaded"},"blob":[1,{"a":2}],)"
      R"("os":{"family":"RedHat","release":{"full":"9"}}},)"
      R"("package_inventory":[["a.b","1","apt"],["c","2","gem"]]})";
  // Chosen for awkward paths: one path inside another, missing members, paths that continue below
  // a string, a number or an empty object, an empty list of lines, and keys that begin alike, such
  // as kernel and kernelversion.
  const std::vector<std::vector<std::string>> filters = {
      {"os.family", "all_packages"},
      {"os", "os.release.full"},
      {"os.release.full", "os.release.major", "kernel", "missing.deep.path"},
      {"x.y.z", "empty.a", "mem.b"},
      {"packages.apt", "blob"},
      {},
      {"kernel", "kernelversion", "os.release.full", "os.family", "all_packages", "mountpoints./.available_bytes"},
  };
  for (const auto& lines : filters) {
    SCOPED_TRACE(::testing::PrintToString(lines));
    auto allow = filter::NewFilter(lines, "allow");
    auto streamed = StreamCleanFacts(text, allow.get(), {.escape_html = true}, 64, nullptr);
    ASSERT_TRUE(streamed.has_value()) << streamed.error().Text();
    auto encoded = EncodeCleanFacts(J(text), allow.get(), {.escape_html = true});
    ASSERT_TRUE(encoded.has_value());
    auto a = json::Parse(*streamed);
    ASSERT_TRUE(a.has_value()) << *streamed;
    EXPECT_TRUE(json::Equal(*a, J(*encoded))) << *streamed << "\n" << *encoded;
  }
  // A value the filter drops is still read as the tree's parse reads it: refused where
  // that refuses it, taken where it takes it.
  auto allow = filter::NewFilter(std::vector<std::string>{"os"}, "allow");
  // Each bad value sits under "junk", which the filter drops, so skipping a value must still check
  // its syntax. The second expectation shows that the tree's parser refuses the same text.
  for (std::string bad : {"[1,]", "01", "1.", "-", "1e", "tru", "nul", R"("\x")", R"("\u12g4")", R"({"a" 1})",
                          "\"a\x01\"", "[1 2]", "{,}", R"({"a":1,})", "[", R"("open)", "{\"a\":}", "1 2"}) {
    EXPECT_FALSE(StreamCleanFacts(R"({"values":{"os":1,"junk":)" + bad + "}}", allow.get(), {}, 64, nullptr).has_value())
        << bad;
    EXPECT_FALSE(json::Parse(R"({"values":{"os":1,"junk":)" + bad + "}}").has_value()) << bad;
  }
  // The counterpart: skipping must not be stricter than the parser, which takes inner white space
  // and the raw byte 0xff within a string.
  for (std::string good : {"-0.5e+3", "0", "1E9", R"("\u00e9\n\/")", "[]", "{}", " [ [ ] , { } , null ] ",
                           "\"\xff\"", R"({"a":{"b":[true,false]}})"}) {
    EXPECT_TRUE(StreamCleanFacts(R"({"values":{"os":1,"junk":)" + good + "}}", allow.get(), {}, 64, nullptr).has_value())
        << good;
  }
  // Any other filter is applied to a tree.
  auto deny = filter::NewFilter(std::vector<std::string>{"os"}, "deny");
  // The text itself is fine, so the error concerns the filter kind alone and tells the caller to
  // take the tree path.
  auto streamed = StreamCleanFacts(text, deny.get(), {}, 64, nullptr);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_TRUE(Is(streamed.error(), ErrNotStreamed));
}

TEST(StreamCleanFacts, RefusesWhatTheTreeRefuses) {
  // The depth case puts 511 lists inside two objects, 513 levels and one more than allowed. A bad
  // inventory is reported even when "values" is a list, although a list without an inventory gives
  // ErrNotStreamed.
  struct Case {
    std::string text;
    const Error* want;  // null: a decoding error
  } cases[] = {
      {R"({"values":{},"package_inventory":[["a","1"]]})", &error_utils::ErrPackageLayout},
      {R"({"values":[],"package_inventory":[["a"]]})", &error_utils::ErrPackageLayout},
      {R"({"package_inventory":[]})", &error_utils::ErrFactsetValuesType},
      {R"({"values":{"a":[1,}})", nullptr},
      {R"({"values":{"a":tru}})", nullptr},
      {R"({"values":{"a":)" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') + "}}",
       nullptr},
      // Not an object as the text reader reads one: the caller reads a tree instead (which
      // tells a "values" that is no object from a text that is not JSON).
      {R"({"values":[1]})", &ErrNotStreamed},
      {R"([1])", &ErrNotStreamed},
      {R"({"values":{}} x)", &ErrNotStreamed},
      {R"({"values" {}})", &ErrNotStreamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto streamed = StreamCleanFacts(c.text, nullptr, {}, 64, nullptr);
    ASSERT_FALSE(streamed.has_value());
    if (c.want) {
      EXPECT_TRUE(Is(streamed.error(), *c.want)) << streamed.error().Text();
    } else {
      // A decoding error, or a text the caller reads as a tree (which refuses it).
      EXPECT_TRUE(streamed.error().Text().find("invalid JSON") != std::string::npos ||
                  Is(streamed.error(), ErrNotStreamed))
          << streamed.error().Text();
      EXPECT_FALSE(json::Parse(c.text).has_value());
    }
  }
}

}  // namespace
}  // namespace nta::backends
