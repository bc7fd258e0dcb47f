// Differential checks against the reference implementation (graphql-core, a test tool):
// tests/graphql-ref/reference.py compares what our engine answers here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "graphql/schema/schema.h"
#include "platform/graphql/execution.h"
#include "platform/json/json.h"

namespace nta::graphql {
namespace {

// A status of -1 covers both a command that popen could not start and one that did not exit
// normally, so comparing with 0 is enough for callers.
struct Ran {
  int status;
  std::string output;
};

Ran RunCommand(const std::string& cmd) {
  Ran r{-1, {}};
  // popen captures only standard output, so standard error is merged in; a Python traceback then
  // shows up in the failure message of the calling test.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  // pclose returns a wait status, not an exit code: a script ending with exit(2) has to be decoded
  // to get 2.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Skips its tests where the source tree or the Python package is unavailable. GTEST_SKIP returns
// from SetUp and keeps the test body from running, so the bodies can rely on script_ being set.
class ReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("NTA_SOURCE_DIR");
    if (!dir) GTEST_SKIP() << "NTA_SOURCE_DIR is not set";
    source_dir_ = dir;
    if (RunCommand("python3 -c 'import graphql'").status != 0) GTEST_SKIP() << "graphql-core is not installed";
    script_ = "python3 " + source_dir_ + "/tests/graphql-ref/reference.py";
  }
  std::string TempFile(const std::string& name, const std::string& content) {
    std::string path = ::testing::TempDir() + "/" + name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // Python process started afterwards reads the complete file.
    std::ofstream(path) << content;
    return path;
  }
  // A file that cannot be opened gives an empty string, not an error, so callers have to check
  // what they got.
  std::string ReadFile(const std::string& rel) {
    std::ifstream in(source_dir_ + "/" + rel);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string source_dir_;
  std::string script_;
};

// Bindings that read every field from a JSON fixture, member by member, the way the
// reference's default resolvers read a dictionary.
Out FromJSON(const Schema& schema, const json::Value& v, const TypeRef& type) {
  if (v.is_null()) return Out();
  // Wrappers are peeled one per call: [Int!]! goes non-null, list, then non-null and Int for each
  // element. Null was handled before this, so a null in a non-null position reaches the engine as
  // an empty Out.
  if (type.IsNonNull()) return FromJSON(schema, v, *type.of);
  if (type.IsList()) {
    std::vector<Out> items;
    for (const auto& e : v) items.push_back(FromJSON(schema, e, *type.of));
    return Out::List(std::move(items));
  }
  const TypeDef* t = schema.Type(type.name);
  // The JSON value itself becomes the object, which is what lets the resolvers of FixtureBindings
  // read their parent back as json::Value.
  if (t->kind == TypeKind::Object) return Out::Object(v);
  if (t->kind == TypeKind::Enum) return Out::Enum(v.get<std::string>());
  if (!t->IsBuiltinScalar()) return Out::Any(v);
  if (v.is_string()) return Out::String(v.get<std::string>());
  if (v.is_boolean()) return Out::Bool(v.get<bool>());
  // The JSON kind decides here, not the declared scalar: 3 becomes an Int and 3.5 a Float.
  if (v.is_number_integer()) return Out::Int(v.get<int64_t>());
  return Out::Float(v.get<double>());
}

Bindings FixtureBindings(const Schema& schema, std::shared_ptr<const json::Value> fixture) {
  Bindings b;
  for (const auto& t : schema.Types()) {
    if (t->kind != TypeKind::Object || t->name.starts_with("__")) continue;
    bool root = t.get() == schema.QueryType() || t.get() == schema.MutationType();
    for (const auto& f : t->fields) {
      // The closure shares ownership of the fixture and copies the field name, because it outlives
      // this loop and possibly the caller's pointer.
      b.Bind(t->name, f.name, [fixture, root, name = f.name](const FieldCall& c) -> FieldResult {
        // Root fields have no parent object, so they look their name up at the top level of the
        // fixture.
        const json::Value& parent = root ? *fixture : c.parent.As<json::Value>();
        auto it = parent.find(name);
        if (it == parent.end()) return Out();
        return FromJSON(c.schema, *it, *c.field.type);
      });
    }
  }
  return b;
}

TEST_F(ReferenceTest, IntrospectionRoundTrip) {
  Ran q = RunCommand(script_ + " introspection-query");
  ASSERT_EQ(q.status, 0) << q.output;
  Engine engine(schema::Get(), Bindings());
  Request req;
  req.query = q.output;
  Response r = Execute(engine, req, Context::Background());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  Ran check = RunCommand(script_ + " roundtrip " + TempFile("introspection.json", r.body));
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(ReferenceTest, ValidationDifferential) {
  std::string corpus = ReadFile("tests/graphql-ref/validation_corpus.graphql");
  ASSERT_FALSE(corpus.empty());
  Engine engine(schema::Get(), Bindings());
  json::Ordered cases = json::Ordered::array();
  std::istringstream in(corpus);
  std::string line, id, doc;
  // Stores the case collected so far. Before the first header id is empty, so nothing is stored,
  // and any text above that header is dropped when doc is cleared.
  auto flush = [&] {
    if (id.empty()) return;
    auto prepared = engine.Prepare(doc);
    cases.push_back({{"id", id}, {"document", doc}, {"valid", prepared.has_value()}});
  };
  while (std::getline(in, line)) {
    // A line "#@ name" starts a case and the lines up to the next header are its document: "#@ a"
    // followed by "{ x }" gives id "a" and document "{ x }\n".
    if (line.rfind("#@ ", 0) == 0) {
      flush();
      id = line.substr(3);
      doc.clear();
    } else {
      doc += line + "\n";
    }
  }
  // The last case has no header after it to trigger its flush.
  flush();
  // Guards against a corpus that splits into few or no cases, where the comparison would pass
  // without testing much.
  ASSERT_GT(cases.size(), 50u);
  Ran check = RunCommand(script_ + " validate " + TempFile("validation.json", json::Encode(cases)));
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(ReferenceTest, ExecutionDifferential) {
  auto fixture = json::Parse(ReadFile("tests/graphql-ref/fixture.json"));
  ASSERT_TRUE(fixture.has_value());
  auto cases = json::Parse(ReadFile("tests/graphql-ref/execution_cases.json"));
  ASSERT_TRUE(cases.has_value());
  auto shared = std::make_shared<const json::Value>(*fixture);
  Engine engine(schema::Get(), FixtureBindings(*schema::Get(), shared));
  ASSERT_TRUE(engine.SelfCheck().has_value());
  json::Value out = json::Value::array();
  // Each case is copied so that the engine's response can be added before it goes to the reference
  // script.
  for (auto c : *cases) {
    Request req;
    req.query = c["query"];
    if (c.contains("variables")) req.variables = *ParseJSON(c["variables"].dump());
    Response r = Execute(engine, req, Context::Background());
    auto body = json::Parse(r.body);
    ASSERT_TRUE(body.has_value()) << r.body;
    c["response"] = *body;
    out.push_back(c);
  }
  // The script gets the same fixture the resolvers read, so both engines answer from equal data.
  Ran check = RunCommand(script_ + " execute " + TempFile("execution.json", json::Encode(out)) + " " + source_dir_ +
                         "/tests/graphql-ref/fixture.json");
  EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
}  // namespace nta::graphql
