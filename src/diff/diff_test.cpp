#include "diff/diff.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/stack/stack.h"

namespace nta::diff {
namespace {

json::Value J(const char* text) { return json::Value::parse(text); }

TEST(Diff, PinsStoredFormOfFirstDocument) {
  // The first upload of a node is diffed against itself: only the object skeleton remains.
  auto k = J(R"({"values":{"a":1,"b":{"c":2}}})");
  auto d = DiffDocument(k, k);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->TargetLink, "");
  d->TargetLink = "fact_node1.json.gz";
  EXPECT_EQ(EncodeDiffed(*d),
            R"({"target_link":"fact_node1.json.gz","changed":{"values":{"b":{}}},"missing":{"values":{"b":{}}}})");

  auto second = DiffDocument(k, J(R"({"values":{"a":1,"b":{"c":3}}})"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(json::Encode(second->Changed), R"({"values":{"b":{"c":3}}})");
  EXPECT_EQ(json::Encode(second->Missing), R"({"values":{"b":{}}})");
}

TEST(Diff, EdgeCases) {
  struct Case {
    const char* keystone;
    const char* document;
    const char* changed;
    const char* missing;
  };
  const Case cases[] = {
      // identical: skeleton only
      {R"({"certname":"n","values":{"os":{"family":"x"}}})", R"({"certname":"n","values":{"os":{"family":"x"}}})",
       R"({"values":{"os":{}}})", R"({"values":{"os":{}}})"},
      // removed key
      {R"({"a":1,"b":2})", R"({"a":1})", R"({})", R"({"b":true})"},
      // new key holding null
      {R"({"a":1})", R"({"a":1,"n":null})", R"({"n":null})", R"({})"},
      // a list is recorded whole
      {R"({"l":[1,2,3]})", R"({"l":[1,5,3]})", R"({"l":[1,5,3]})", R"({})"},
      // object became a number
      {R"({"o":{"x":1}})", R"({"o":7})", R"({"o":7})", R"({})"},
      // number became an object
      {R"({"o":7})", R"({"o":{"x":1}})", R"({"o":{"x":1}})", R"({})"},
      // kinds differ even where the printed value would look alike
      {R"({"t":"1","b":false,"z":null})", R"({"t":1,"b":0,"z":false})", R"({"b":0,"t":1,"z":false})", R"({})"},
      // integral and fractional forms of one number are the same number
      {R"({"n":1})", R"({"n":1.0})", R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keystone) + " -> " + c.document);
    auto k = J(c.keystone), doc = J(c.document);
    auto d = DiffDocument(k, doc);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Changed, J(c.changed));
    EXPECT_EQ(d->Missing, J(c.missing));
    auto back = ReconstructDocument(k, "x", d->Changed, d->Missing);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(json::Encode(*back), json::Encode(doc));
  }
}

TEST(Diff, RemovalComesBeforeEditing) {
  // A key that "missing" deletes and "changed" sets ends with the changed value.
  auto out = ReconstructDocument(J(R"({"a":1,"b":{"c":1}})"), "", J(R"({"a":2,"b":{"c":5}})"),
                                 J(R"({"a":true,"b":{"c":true}})"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, J(R"({"a":2,"b":{"c":5}})"));
}

TEST(Diff, ReconstructLeavesKeystoneAloneAndRepeats) {
  const auto k = J(R"({"a":{"b":[1,{"c":2}]},"d":"x"})");
  const auto before = k;
  auto d = DiffDocument(k, J(R"({"a":{"b":[1,{"c":3}],"e":{}},"f":1})"));
  ASSERT_TRUE(d.has_value());
  auto one = ReconstructDocument(k, "", d->Changed, d->Missing);
  auto two = ReconstructDocument(k, "", d->Changed, d->Missing);
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(k, before);
  EXPECT_EQ(*one, J(R"({"a":{"b":[1,{"c":3}],"e":{}},"f":1})"));
}

TEST(Diff, RefusesNonObjects) {
  EXPECT_FALSE(DiffDocument(J("[1]"), J("{}")).has_value());
  EXPECT_FALSE(ReconstructDocument(J("{}"), "", J("1"), J("{}")).has_value());
}

TEST(Diff, RecognisesStoredDifferences) {
  EXPECT_TRUE(AsDiffedDocument(J(R"({"target_link":"k","changed":{},"missing":{}})")).has_value());
  const char* not_diffs[] = {
      R"({"target_link":"k","changed":{},"missing":{},"extra":1})",
      R"({"target_link":1,"changed":{},"missing":{}})",
      R"({"target_link":"k","changed":[],"missing":{}})",
      R"({"target_link":"k","changed":{}})",
      R"({"values":{"a":1},"certname":"x","producer":"p"})",
      R"([])",
  };
  for (const char* s : not_diffs) EXPECT_FALSE(AsDiffedDocument(J(s)).has_value()) << s;
}

// Random documents over a small key alphabet so that keystone and document overlap a lot,
// with values of every kind and nested objects and lists.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  json::Value Object(int depth) {
    json::Value o = json::Value::object();
    int n = Pick(0, 5);
    for (int i = 0; i < n; ++i) o[Key()] = Any(depth - 1);
    return o;
  }

  json::Value Any(int depth) {
    switch (Pick(0, depth > 0 ? 8 : 5)) {
      case 0: return nullptr;
      case 1: return Pick(0, 1) == 1;
      case 2: return Pick(-3, 3);
      case 3: return Pick(0, 3) + 0.5;
      case 4:
      case 5: return std::string(1, static_cast<char>('a' + Pick(0, 2)));
      case 6: {
        json::Value l = json::Value::array();
        int n = Pick(0, 3);
        for (int i = 0; i < n; ++i) l.push_back(Any(depth - 1));
        return l;
      }
      default: return Object(depth);
    }
  }

  // A variant of `v`: keys dropped, added, replaced or recursed into.
  json::Value Mutate(const json::Value& v, int depth) {
    json::Value out = v;
    for (auto& [key, val] : v.items()) {
      int r = Pick(0, 9);
      if (r == 0) out.erase(key);
      else if (r == 1) out[key] = Any(depth);
      else if (r <= 4 && val.is_object()) out[key] = Mutate(val, depth - 1);
    }
    if (Pick(0, 2) == 0) out[Key()] = Any(depth);
    return out;
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::string Key() { return std::string(1, static_cast<char>('k' + Pick(0, 5))); }
  std::mt19937 rng_;
};

TEST(Diff, PropertyReconstructInvertsDiff) {
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    Gen g(seed);
    json::Value k = g.Object(4);
    json::Value d = (seed % 3 == 0) ? g.Object(4) : g.Mutate(k, 4);
    const json::Value k_before = k, d_before = d;
    auto diffed = DiffDocument(k, d);
    ASSERT_TRUE(diffed.has_value());
    // Round trip through the stored form, as the archive does.
    auto stored = AsDiffedDocument(json::Value::parse(EncodeDiffed(*diffed)));
    ASSERT_TRUE(stored.has_value()) << "seed " << seed;
    auto back = ReconstructDocument(k, stored->TargetLink, stored->Changed, stored->Missing);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(json::Encode(*back), json::Encode(d)) << "seed " << seed << "\nK=" << k.dump() << "\nD=" << d.dump();
    ASSERT_EQ(k, k_before);
    ASSERT_EQ(d, d_before);
  }
}

}  // namespace
}  // namespace nta::diff

namespace nta::diff {
namespace {

TEST(Diff, DeepDocumentsFitOrAreRefusedNeverOverflow) {
  // Documents as deep as an upload may be: diffed and rebuilt on the stack a request
  // gets, refused (not a crash) on one with too little room.
  auto deep = [](int leaf) {
    std::string out;
    for (int i = 0; i < json::kMaxDepth - 1; ++i) out += R"({"a":)";
    out += std::to_string(leaf);
    return out + std::string(json::kMaxDepth - 1, '}');
  };
  const json::Value a = *json::Parse(deep(1)), b = *json::Parse(deep(2));
  struct Case {
    size_t stack_bytes;
    bool fits;
  } cases[] = {{stack::kFiberBytes, true}, {stack::Margin() + 16 * 1024, false}};
  for (const auto& c : cases) {
    Result<DiffedDocument> diffed = Fail("not run");
    Result<json::Value> rebuilt = Fail("not run");
    ASSERT_TRUE(stack::RunOnStack(c.stack_bytes, [&] {
      diffed = DiffDocument(a, b);
      if (diffed) rebuilt = ReconstructDocument(a, "", diffed->Changed, diffed->Missing);
    }));
    // Instrumented frames may leave too little room even on the larger stack.
    if (c.fits && stack::Instrumented() && !diffed) continue;
    if (c.fits) {
      ASSERT_TRUE(diffed.has_value()) << diffed.error().Text();
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Text();
      EXPECT_EQ(*rebuilt, b);
    } else {
      ASSERT_FALSE(diffed.has_value());
      EXPECT_EQ(diffed.error().Text(), "diff: document nested too deeply");
    }
  }
}

TEST(Diff, DeepListsAreComparedAndCopiedOnAPoolThreadsStack) {
  // A member that is a list is compared and copied whole, not walked level by level: a
  // list as deep as an upload may hold, changed at its bottom, is diffed and rebuilt on
  // the smallest stack a request runs on, in every build.
  auto doc = [](int leaf) {
    auto list = [](int bottom) {
      return std::string(json::kMaxDepth - 1, '[') + std::to_string(bottom) + std::string(json::kMaxDepth - 1, ']');
    };
    return *json::Parse(R"({"same":)" + list(0) + R"(,"l":)" + list(leaf) + "}");
  };
  const json::Value a = doc(1), b = doc(2);
  Result<DiffedDocument> diffed = Fail("not run"), unchanged = Fail("not run");
  Result<json::Value> rebuilt = Fail("not run");
  ASSERT_TRUE(stack::RunOnStack(stack::kPoolThreadBytes, [&] {
    diffed = DiffDocument(a, b);
    unchanged = DiffDocument(a, a);
    if (diffed) rebuilt = ReconstructDocument(a, "", diffed->Changed, diffed->Missing);
  }));
  ASSERT_TRUE(diffed.has_value()) << diffed.error().Text();
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().Text();
  EXPECT_EQ(json::Encode(unchanged->Changed), "{}");
  EXPECT_EQ(json::Encode(diffed->Changed), R"({"l":)" + json::Encode(b["l"]) + "}");
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Text();
  EXPECT_EQ(*rebuilt, b);
}

}  // namespace
}  // namespace nta::diff
