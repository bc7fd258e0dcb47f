/*
 * Tests the acknowledgement functions against an in-memory store, with no search client. The fake
 * keeps values by name, can be told to fail its reads, and counts writes, so a test can check the
 * outcome, the stored text and whether anything was written at all.
 */
#include "graphql/graph/acknowledgements.h"

#include <gtest/gtest.h>

#include <map>

#include "error_utils/error_utils.h"

namespace nta::graphql::graph {
namespace {

namespace os = backends::objectstorage;

// Named values in memory; reads answer a chosen error instead when one is set.
class FakeStore : public os::ObjectStorageBackendContext {
 public:
  // When set, it wins over a stored value, so a test can have a list in place and still see the
  // read refused.
  std::optional<Error> read_error;
  // Keyed by name alone: the organization and region arguments are ignored, so these tests say
  // nothing about keeping tenants apart.
  std::map<std::string, std::string> values;
  // Tells an untouched value from one rewritten with the same text.
  int writes = 0;

  Result<std::string> GetValueAt(const Context&, const types::ID&, const types::ID&,
                                 const std::string& name) override {
    if (read_error) return Fail(*read_error);
    auto it = values.find(name);
    // An absent name answers the same kind of error that NotFound looks for, so an empty fake
    // behaves like a tenant without a list.
    if (it == values.end()) return Fail(error_utils::ObjectNotFound("meta", name));
    return it->second;
  }
  Status SetValueAt(const Context&, const types::ID&, const types::ID&, const std::string& name,
                    const std::string& value) override {
    ++writes;
    values[name] = value;
    return {};
  }
  std::pair<int64_t, Status> DelValueAt(const Context&, const types::ID&, const types::ID&,
                                        const std::string&) override {
    return {0, Status{}};
  }
  Result<json::Value> GetDocument(const Context&, const types::ID&, const types::ID&, const time::Time&,
                                  const std::string&, const types::DocType&) override {
    // The acknowledgement code needs only the value calls; a document call made by mistake would
    // surface as an error.
    return Fail("unused");
  }
  Result<os::ListResult> GetPaginatedDocumentKeys(const Context&, const types::ID&, const types::ID&,
                                                  const types::DocType&, const std::string&) override {
    return Fail("unused");
  }
  Result<std::string> GetRawDocument(const Context&, const types::ID&, const types::ID&, const time::Time&,
                                     const std::string&, const types::DocType&) override {
    return Fail("unused");
  }
  Status UploadDocument(const Context&, const backends::DataUploadRequest&, const filter::FieldFilter*) override {
    return Fail("unused");
  }
  std::string Name() const override { return "fake"; }
  Status UploadData(const Context&, const backends::DataUploadRequest&, const config::FilterSet&) override {
    return Fail("unused");
  }
};

// Without a search client the migration touches only the store.
TEST(MigrateAcknowledgements, MigratesOnlyWhenNothingIsStored) {
  // An unset stored leaves the fake empty, and want_value is the exact JSON text expected
  // afterwards.
  struct Case {
    const char* name;
    std::optional<Error> read_error;
    std::optional<std::string> stored;
    bool want_ok;
    int want_writes;
    std::string want_value;
  };
  // The two not-found cases expect one write of an empty list. The refused read starts with "keep"
  // in the store and expects the error, no writes and "keep" still there.
  const Case cases[] = {
      {"no object: an empty list is stored", std::nullopt, std::nullopt, true, 1, R"({"nodes":[]})"},
      {"no bucket: an empty list is stored", error_utils::BucketNotFound("meta"), std::nullopt, true, 1,
       R"({"nodes":[]})"},
      {"a refused read: the error, nothing written",
       error_utils::InvalidStatusCode(500, Error("InternalError")), R"({"nodes":["keep"]})", false, 0,
       R"({"nodes":["keep"]})"},
      {"a stored list stays", std::nullopt, R"({"nodes":["a"]})", true, 0, R"({"nodes":["a"]})"},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.read_error = c.read_error;
    if (c.stored) store.values[std::string(kAckObject)] = *c.stored;
    // The null client makes the call return right after the store step, so the status checked
    // below comes from that step alone.
    Status got = MigrateAcknowledgements(&store, nullptr);
    EXPECT_EQ(got.has_value(), c.want_ok) << c.name << (got ? "" : ": " + got.error().Text());
    EXPECT_EQ(store.writes, c.want_writes) << c.name;
    // Indexing creates an empty string for a missing name, so a value that was never written shows
    // up as a mismatch.
    EXPECT_EQ(store.values[std::string(kAckObject)], c.want_value) << c.name;
  }
}

// Goes through three states of one store: nothing stored, a list written and read back in order,
// then a failing read.
TEST(Acknowledgements, ReadAnswersNotFoundAsEmptyAndOtherErrorsAsErrors) {
  FakeStore store;
  auto empty = ReadAcknowledgements(TenantContext(Context::Background(), {}), store);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(WriteAcknowledgements(TenantContext(Context::Background(), {}), store, {"a", "b"}).has_value());
  EXPECT_EQ(store.values[std::string(kAckObject)], R"({"nodes":["a","b"]})");
  auto back = ReadAcknowledgements(TenantContext(Context::Background(), {}), store);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<std::string>{"a", "b"}));

  // The list written above is still in the fake, so the failure checked here can come only from
  // the read error, which must not turn into an empty list.
  store.read_error = error_utils::InvalidStatusCode(500);
  EXPECT_FALSE(ReadAcknowledgements(TenantContext(Context::Background(), {}), store).has_value());
}

}  // namespace
}  // namespace nta::graphql::graph
