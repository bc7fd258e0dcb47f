// The S3 client against a real S3 REST server (the moto server of the test services).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "clients/objectstorage/s3/client.h"

namespace nta::clients::objectstorage::s3 {
namespace {

// Returns null when the variable is unset or empty, or when New fails; the tests then skip. Path
// style keeps the bucket out of the host name, so the test server needs no name per bucket.
std::unique_ptr<Client> TestClient() {
  const char* url = std::getenv("NTA_TEST_S3");
  if (!url || !*url) return nullptr;
  auto c = Client::New({.region = "us-east-1", .endpoint = url, .force_path_style = true,
                        .credentials = {"testing", "testing"}});
  return c ? std::move(*c) : nullptr;
}

// The random suffix keeps repeated runs against the same server from meeting each other's buckets.
// The generator is seeded once per process.
std::string UniqueBucket(const std::string& stem) {
  static std::mt19937_64 rng(std::random_device{}());
  return stem + "-" + std::to_string(rng() % 1000000000);
}

// Declares `c` in the calling scope. GTEST_SKIP returns from the enclosing function, so this has
// to stand in the test body itself, not in a helper.
#define REQUIRE_S3_CLIENT(c)                                                  \
  auto c = TestClient();                                               \
  if (!c) GTEST_SKIP() << "NTA_TEST_S3 is not set (scripts/services)"

TEST(S3Client, ObjectsRoundTripWithAwkwardKeys) {
  REQUIRE_S3_CLIENT(c);
  const auto ctx = Context::Background();
  const std::string bucket = UniqueBucket("s3c-keys");
  ASSERT_TRUE(c->CreateBucket(ctx, bucket).has_value());
  // Each key strains a different part of the encoding: blanks and query characters, multi-byte
  // UTF-8, separators, and a literal "%2F" that must not come back as a slash.
  const std::string keys[] = {"plain.json.gz", "with space+plus=&.gz", "unicode-\xc3\xa9\xe2\x82\xac.gz",
                              "dir/sub/obj", "percent%2Fnot-a-slash"};
  for (const auto& k : keys) {
    ASSERT_TRUE(c->PutObject(ctx, bucket, k, "body:" + k).has_value()) << k;
  }
  for (const auto& k : keys) {
    auto got = c->GetObject(ctx, bucket, k);
    ASSERT_TRUE(got.has_value()) << k << ": " << got.error().error.Text();
    EXPECT_EQ(*got, "body:" + k);
  }
  auto page = c->ListObjectsV2(ctx, bucket, "");
  ASSERT_TRUE(page.has_value());
  std::vector<std::string> want(std::begin(keys), std::end(keys));
  // S3 lists keys in byte order, which is also how std::string compares.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(page->keys, want);
  EXPECT_FALSE(page->truncated);

  ASSERT_TRUE(c->DeleteObject(ctx, bucket, "plain.json.gz").has_value());
  auto gone = c->GetObject(ctx, bucket, "plain.json.gz");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "NoSuchKey");
  EXPECT_EQ(gone.error().status, 404);
}

TEST(S3Client, ErrorCodes) {
  REQUIRE_S3_CLIENT(c);
  const auto ctx = Context::Background();
  const std::string missing = UniqueBucket("s3c-missing");
  auto put = c->PutObject(ctx, missing, "k", "v");
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().code, "NoSuchBucket");
  auto get = c->GetObject(ctx, missing, "k");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().code, "NoSuchBucket");
  // A HEAD answer has no XML body to take a code from, so the status is checked instead.
  auto head = c->HeadBucket(ctx, missing);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().status, 404);

  // Creating the very name that just failed shows that the earlier errors came from the bucket's
  // absence.
  ASSERT_TRUE(c->CreateBucket(ctx, missing).has_value());
  // us-east-1 answers a repeated creation with 200, other regions with BucketAlreadyOwnedByYou.
  auto again = c->CreateBucket(ctx, missing);
  if (!again) {
    EXPECT_EQ(again.error().code, "BucketAlreadyOwnedByYou");
  }
  EXPECT_TRUE(c->HeadBucket(ctx, missing).has_value());
}

TEST(S3Client, ConditionalCreateKeepsFirstObject) {
  REQUIRE_S3_CLIENT(c);
  const auto ctx = Context::Background();
  const std::string bucket = UniqueBucket("s3c-cond");
  ASSERT_TRUE(c->CreateBucket(ctx, bucket).has_value());
  ASSERT_TRUE(c->PutObject(ctx, bucket, "ks", "first", true).has_value());
  auto second = c->PutObject(ctx, bucket, "ks", "second", true);
  ASSERT_FALSE(second.has_value());
  // 412 is not retried, so the refusal comes back from the first attempt.
  EXPECT_EQ(second.error().status, 412);
  EXPECT_EQ(*c->GetObject(ctx, bucket, "ks"), "first");
}

// Five objects in pages of two come back as 0 and 1, 2 and 3, then 4 alone. The start name itself
// is excluded, so the last key of one page starts the next. The blank in the names also checks
// that listed keys are decoded.
TEST(S3Client, ListingStartsAfterTheStartName) {
  REQUIRE_S3_CLIENT(c);
  const auto ctx = Context::Background();
  const std::string bucket = UniqueBucket("s3c-list");
  ASSERT_TRUE(c->CreateBucket(ctx, bucket).has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->PutObject(ctx, bucket, "obj " + std::to_string(i), "x").has_value());
  auto first = c->ListObjectsV2(ctx, bucket, "", 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->keys, (std::vector<std::string>{"obj 0", "obj 1"}));
  EXPECT_TRUE(first->truncated);
  auto next = c->ListObjectsV2(ctx, bucket, first->keys.back(), 2);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->keys, (std::vector<std::string>{"obj 2", "obj 3"}));
  auto last = c->ListObjectsV2(ctx, bucket, "obj 3", 2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->keys, (std::vector<std::string>{"obj 4"}));
  EXPECT_FALSE(last->truncated);
}

TEST(S3Client, DotSegmentsInKeysStayInsideTheBucket) {
  REQUIRE_S3_CLIENT(c);
  const auto ctx = Context::Background();
  const std::string bucket = UniqueBucket("s3c-own-meta");
  const std::string victim = UniqueBucket("s3c-victim-meta");
  ASSERT_TRUE(c->CreateBucket(ctx, bucket).has_value());
  // If dot segments were resolved, "/<bucket>/fact_x/../../<victim>/..." would collapse to
  // "/<victim>/..." and address the other bucket.
  const std::string key = "fact_x/../../" + victim + "/lost_hosts_ack.json.gz";
  ASSERT_TRUE(c->PutObject(ctx, bucket, key, "evil").has_value());
  // The second bucket is never created by the test, so it must still be absent after the write.
  auto head = c->HeadBucket(ctx, victim);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().status, 404);
  EXPECT_EQ(*c->GetObject(ctx, bucket, key), "evil");
  auto page = c->ListObjectsV2(ctx, bucket, "");
  ASSERT_TRUE(page.has_value());
  // The listing must show the key with its dots intact, as the only object in the bucket.
  EXPECT_EQ(page->keys, std::vector<std::string>{key});
}

}  // namespace
}  // namespace nta::clients::objectstorage::s3
