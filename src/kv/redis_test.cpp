/*
 * Checks the Redis store against a live server and, for the error texts, against an address that
 * refuses connections. Tests compare the store's results with the raw client behind Rdb(), which
 * shows the real key and channel names. Those that need the server skip themselves when
 * NTA_TEST_REDIS is not set, and Unique keeps their names apart on a server that outlives a run.
 */
#include "kv/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/log/log.h"

namespace nta::kv {
namespace {

using namespace std::chrono_literals;

std::string TestAddress() {
  const char* addr = std::getenv("NTA_TEST_REDIS");
  // An unset variable gives a null pointer, which must not reach the std::string constructor.
  return addr ? addr : "";
}

std::string Unique(std::string_view what) {
  static std::atomic<int> n{0};
  // The x separates the two numbers: without it, process 1 with counter 23 and process 12 with
  // counter 3 would both end in 123.
  return fmt::format("kvredis{}{}x{}", what, ::getpid(), n++);
}

#define REQUIRE_REDIS()            \
  if (TestAddress().empty()) GTEST_SKIP() << "NTA_TEST_REDIS is not set; start the test services"

TEST(RedisKV, GetSetDelWithNamespacedKeys) {
  REQUIRE_REDIS();
  auto store = InitRedisKVStore(TestAddress(), "");
  ASSERT_TRUE(store) << store.error().Text();
  auto& s = **store;
  auto ctx = Context::Background().WithTimeout(10s);
  EXPECT_EQ(s.Kind(), KVKind::Redis);

  const std::string key = Unique("key");
  // A key that was never set is a success with an empty value, not an error.
  auto never = s.Get(ctx, ID(), ID(), key);
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, "");
  auto absent = s.Del(ctx, ID(), ID(), key);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, 0);

  // No organization and region: the bare key.
  ASSERT_TRUE(s.Set(ctx, ID(), ID(), key, "bare"));
  // The first star unwraps the Result, the second the optional value in it.
  EXPECT_EQ(**s.Rdb()->Get(ctx, key), "bare");

  const std::string org = "org_" + Unique("ORG");
  ASSERT_TRUE(s.Set(ctx, ID(org), ID(), key, "org"));
  EXPECT_EQ(**s.Rdb()->Get(ctx, ID(org).UrlSafe() + "-" + key), "org");

  const ID region("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(s.Set(ctx, ID(org), region, key, "region"));
  // The region is encoded, not copied: this one becomes 26 letters "a", followed by a hyphen and
  // the key.
  EXPECT_EQ(**s.Rdb()->Get(ctx, fmt::format("{}-{}", std::string(26, 'a'), key)), "region");
  // Once a region is given, the organization plays no part in the key, so another organization
  // reads the same value.
  EXPECT_EQ(*s.Get(ctx, ID("org_other"), region, key), "region");

  // Three deletions that each count 1 show that the three writes went to three separate keys, and
  // they clean up the server.
  EXPECT_EQ(*s.Del(ctx, ID(org), ID(), key), 1);
  EXPECT_EQ(*s.Del(ctx, ID(), ID(), key), 1);
  EXPECT_EQ(*s.Del(ctx, ID(), region, key), 1);

  // This region is not a UUID, so no key can be built and Get fails instead of returning "".
  EXPECT_FALSE(s.Get(ctx, ID(), ID("my-region"), key));
}

TEST(RedisKV, PublishUsesTheNamespacedChannel) {
  REQUIRE_REDIS();
  auto store = InitRedisKVStore(TestAddress(), "");
  ASSERT_TRUE(store);
  auto ctx = Context::Background().WithTimeout(10s);
  const std::string org = "org_" + Unique("pub");
  // Subscribes before publishing, because Redis does not keep messages for later subscribers.
  auto sub = (*store)->Rdb()->Subscribe(ctx, {ID(org).UrlSafe() + "-chan"});
  ASSERT_TRUE(sub);
  ASSERT_TRUE((*store)->Publish(ctx, ID(org), ID(), "chan", "payload"));
  auto msg = (*sub)->Receive(2s);
  ASSERT_TRUE(msg);
  ASSERT_TRUE(msg->has_value());
  EXPECT_EQ((*msg)->payload, "payload");
  // Nobody listening is no failure.
  EXPECT_TRUE((*store)->Publish(ctx, ID(), ID(), Unique("nobody"), "x"));
}

TEST(RedisKV, ErrorTexts) {
  redis::Options o;
  o.address = "127.0.0.1:1";
  // The constructor makes no check, so a store can be built around an unreachable server. No test
  // service is needed, and the test does not skip.
  RedisKV s(redis::Client::New(o));
  auto ctx = Context::Background().WithTimeout(5s);
  auto set = s.Set(ctx, ID(), ID(), "k", "v");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Text().starts_with(": dial redis 127.0.0.1:1")) << set.error().Text();
  // Set and Publish keep the client's error as the cause behind their prefixed text; Del passes on
  // the bare text without one.
  ASSERT_TRUE(set.error().Cause());
  auto pub = s.Publish(ctx, ID(), ID(), "k", "v");
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().Text().starts_with("0: dial redis")) << pub.error().Text();
  ASSERT_TRUE(pub.error().Cause());
  auto del = s.Del(ctx, ID(), ID(), "k");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Text().starts_with("dial redis")) << del.error().Text();
  EXPECT_FALSE(del.error().Cause());
  EXPECT_FALSE(InitRedisKVStore("127.0.0.1:1", ""));
}

TEST(RedisKV, LostLockIsReportedAtErrorLevel) {
  REQUIRE_REDIS();
  redis::Options o;
  o.address = TestAddress();
  redis::LockOptions quick;
  // Two tries take at most ~0.5 s, well within the expiry, so the second locker below
  // cannot win merely because the first acquisition ran out.
  quick.expiry = 1000ms;
  quick.tries = 2;
  RedisKV s(redis::Client::New(o), quick);
  auto ctx = Context::Background().WithTimeout(10s);
  const std::string name = Unique("lock");

  auto held = s.LockContext(ctx, name);
  ASSERT_TRUE(held);
  auto released = s.UnlockContext(ctx, **held);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);

  // The name is free again after the release above, so a new acquisition succeeds at once.
  auto locker = s.FailLockerContext(ctx, name);
  ASSERT_TRUE(locker);
  // 1300 ms is longer than the expiry of 1000 ms, so the lock has lapsed before Unlock runs.
  std::this_thread::sleep_for(1300ms);  // the lock expires
  log::Capture capture;
  auto lost = (*locker)->Unlock();
  // The release itself works; the loss shows in the bool and in the log line.
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
  EXPECT_TRUE(capture.Contains("no longer held")) << fmt::format("{}", fmt::join(capture.Lines(), "\n"));

  // The FailLocker takes the lock again with a new acquisition.
  ASSERT_TRUE((*locker)->Lock());
  auto other = s.LockContext(ctx, name);
  // The FailLocker holds the name again, so both tries of the second locker fail.
  EXPECT_FALSE(other);
  auto ok = (*locker)->Unlock();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

}  // namespace
}  // namespace nta::kv
