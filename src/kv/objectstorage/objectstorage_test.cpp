// The combined store on the real Redis and S3 test servers.
#include "kv/objectstorage/objectstorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "clients/objectstorage/s3/client.h"
#include "clients/objectstorage/store.h"
#include "config/config.h"
#include "error_utils/error_utils.h"
#include "utils/gzip.h"

namespace nta::kv::objectstorage {
namespace {

using namespace std::chrono_literals;

// A macro, because GTEST_SKIP returns from the function it stands in and that must be the test
// itself. It has to run before TestConfig, which makes strings from the same variables and cannot
// take a null pointer.
#define REQUIRE_SERVICES()                                            \
  if (!std::getenv("NTA_TEST_REDIS") || !std::getenv("NTA_TEST_S3")) \
  GTEST_SKIP() << "NTA_TEST_REDIS / NTA_TEST_S3 are not set; start the test services"

// The new application id gives each call its own bucket names, so objects of earlier runs are out
// of sight. Redis keys do not contain that id, which is why tests take theirs from Unique.
config::Config TestConfig() {
  config::Config c;
  c.UniqueApplicationId = types::NewUUID();
  c.KV.Host = std::getenv("NTA_TEST_REDIS");
  auto& os = c.Backends.ObjectStorage;
  os.Type = "s3";
  os.Region = "us-east-1";
  os.AccessKeyID = os.SecretAccessKey = "testing";
  os.Endpoint = std::getenv("NTA_TEST_S3");
  // Puts the bucket in the URL path instead of the host name, so the test endpoint needs no DNS
  // name for each bucket.
  os.S3ForcePathStyle = true;
  os.Enabled = false;  // the key-value store uses the settings whether or not the archive is on
  return c;
}

// Reads with a client of its own, past the store under test, and unpacks the gzip body. A failure
// comes back as text such as "ERROR NoSuchKey", so presence and absence are both checked by
// comparing strings.
std::string Object(const config::Config& c, const std::string& bucket, const std::string& name) {
  auto client = clients::objectstorage::s3::Client::New(
      {.region = "us-east-1", .endpoint = std::getenv("NTA_TEST_S3"), .force_path_style = true, .credentials = {"testing", "testing"}});
  auto body = (*client)->GetObject(Context::Background(), bucket, name);
  if (!body) return "ERROR " + body.error().code;
  return *utils::Gunzip(*body);
}

std::string Unique() {
  static std::atomic<int> n{0};
  // The process id separates runs and the counter separates calls within one.
  return fmt::format("combo-{}-{}", ::getpid(), n++);
}

TEST(ComboKV, WritesObjectThenRedis) {
  REQUIRE_SERVICES();
  auto cfg = TestConfig();
  auto combo = InitComboKVStore(cfg.KV.Host, cfg.KV.Password, cfg.UniqueApplicationId, cfg.Backends.ObjectStorage);
  ASSERT_TRUE(combo.has_value()) << combo.error().Text();
  auto& kv = **combo;
  EXPECT_EQ(kv.Kind(), KVKind::Combo);
  auto ctx = Context::Background().WithTimeout(30s);
  // Without an organization the bucket is the slug plus "-meta"; with org_Acme, as used below, it
  // is the slug plus "-acme-meta".
  const std::string meta = *cfg.UniqueApplicationId.Slug() + "-meta";

  ASSERT_TRUE(kv.Set(ctx, ID(), ID(), "nta-stored-config", R"({"a":1})"));
  EXPECT_EQ(Object(cfg, meta, "os-kv-storage-nta-stored-config"), R"({"a":1})");
  // Asking the client directly shows that Redis holds the value under the bare key, without the
  // object prefix. The Result tells whether the command worked, and the optional inside it whether
  // the key exists.
  auto raw = kv.Redis->Rdb()->Get(ctx, "nta-stored-config");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->value_or(""), R"({"a":1})");
  EXPECT_EQ(*kv.Get(ctx, ID(), ID(), "nta-stored-config"), R"({"a":1})");
  // This key is a fixed one on a shared server, so it is removed for the tests that come after.
  ASSERT_TRUE(kv.Redis->Rdb()->Del(ctx, {"nta-stored-config"}));

  // Reads come from Redis alone: a value gone there reads as "" though the object holds it.
  const std::string key = Unique();
  const ID org("org_Acme"), region(types::NewUUID().String());
  ASSERT_TRUE(kv.Set(ctx, org, region, key, "v1"));
  const std::string object = *types::GetNamespacedKey(org, region, "os-kv-storage-" + key);
  EXPECT_EQ(Object(cfg, *cfg.UniqueApplicationId.Slug() + "-acme-meta", object), "v1");
  // Deletes through the Redis half only, leaving the object in place.
  ASSERT_TRUE(kv.Redis->Del(ctx, org, region, key));
  EXPECT_EQ(*kv.Get(ctx, org, region, key), "");

  // Del returns the Redis count.
  ASSERT_TRUE(kv.Set(ctx, org, region, key, "v2"));
  auto n = kv.Del(ctx, org, region, key);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Object(cfg, *cfg.UniqueApplicationId.Slug() + "-acme-meta", object), "ERROR NoSuchKey");

  // A unique name avoids waiting for a lock that another run still holds.
  auto lock = kv.LockContext(ctx, "nta-region-lock-" + Unique());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE((*lock)->Unlock().value_or(false));
}

TEST(ComboKV, FailedObjectWriteLeavesRedisAlone) {
  REQUIRE_SERVICES();
  auto cfg = TestConfig();
  // Building the combined store still succeeds, since creating the object client makes no
  // connection; the error appears at the first write.
  cfg.Backends.ObjectStorage.Endpoint = "http://127.0.0.1:1";  // nothing listens there
  auto combo = InitComboKVStore(cfg.KV.Host, cfg.KV.Password, cfg.UniqueApplicationId, cfg.Backends.ObjectStorage);
  ASSERT_TRUE(combo.has_value());
  auto ctx = Context::Background().WithTimeout(30s);
  const std::string key = Unique();
  ASSERT_FALSE((*combo)->Set(ctx, ID(), ID(), key, "x").has_value());
  // The key is new, so "" shows that the failed Set stopped before reaching Redis.
  EXPECT_EQ(*(*combo)->Get(ctx, ID(), ID(), key), "");
}

TEST(ComboKV, ObjectStorageHalfAndFactoryErrors) {
  REQUIRE_SERVICES();
  auto cfg = TestConfig();
  auto os = InitObjectStorageKVStore(cfg.UniqueApplicationId, cfg.Backends.ObjectStorage);
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ((*os)->Kind(), KVKind::ObjectStorage);
  auto ctx = Context::Background().WithTimeout(30s);
  auto never = (*os)->Get(ctx, ID("org_Acme"), ID(), Unique());
  ASSERT_FALSE(never.has_value());
  // Unlike the Redis half, which reads a missing key as "", this half reports it as an error, and
  // IsAbsent tells it from other failures.
  EXPECT_TRUE(clients::objectstorage::IsAbsent(never.error()));

  cfg.Backends.ObjectStorage.Type = "azure";
  // Redis is reachable here, so the error comes from the object storage half: its wrapping text,
  // then the cause.
  auto bad = InitComboKVStore(cfg.KV.Host, cfg.KV.Password, cfg.UniqueApplicationId, cfg.Backends.ObjectStorage);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "Failed to create object storage client for objectstoragekv: Unexpected object storage type azure");
}

}  // namespace
}  // namespace nta::kv::objectstorage
