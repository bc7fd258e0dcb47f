#include "platform/redis/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

namespace nta::redis {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Client> TestClient(size_t pool_size = 4) {
  const char* addr = std::getenv("NTA_TEST_REDIS");
  if (!addr || !*addr) return nullptr;
  Options o;
  o.address = addr;
  o.pool_size = pool_size;
  return Client::New(o);
}

std::string Prefix(std::string_view test) {
  static std::atomic<int> n{0};
  return fmt::format("redis-test-{}-{}-{}-", test, ::getpid(), n++);
}

#define REQUIRE_REDIS(client) \
  if (!(client)) GTEST_SKIP() << "NTA_TEST_REDIS is not set; start the test services"

TEST(RedisClient, GetSetDelEchoAreBinarySafe) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("basic");
  // A value that would be a second command if commands were formatted from text.
  const std::string tricky = std::string("a b\r\nSET ") + p + "injected 1\r\n" + std::string(1, '\0') + "z";
  ASSERT_TRUE(c->Set(ctx, p + "k", tricky));
  auto got = c->Get(ctx, p + "k");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, tricky);
  auto injected = c->Get(ctx, p + "injected");
  ASSERT_TRUE(injected);
  EXPECT_FALSE(injected->has_value());

  auto absent = c->Get(ctx, p + "absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto echo = c->Echo(ctx, "ping");
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "ping");

  auto del = c->Del(ctx, {p + "k", p + "absent"});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 1);
}

TEST(RedisClient, SetWithExpiryAndSetNX) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("nx");
  auto first = c->SetNX(ctx, p + "k", "one", 5000ms);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = c->SetNX(ctx, p + "k", "two", 5000ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto pttl = c->Do(ctx, {"PTTL", p + "k"});
  ASSERT_TRUE(pttl);
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 5000);
  EXPECT_EQ(**c->Get(ctx, p + "k"), "one");
}

TEST(RedisClient, HashSetAndKeys) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("hash");
  auto added = c->HSet(ctx, p + "h", {{"a.b", "1"}, {"c", "2"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2);
  added = c->HSet(ctx, p + "h", {{"c", "3"}, {"d", "4"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 1);
  auto keys = c->HKeys(ctx, p + "h");
  ASSERT_TRUE(keys);
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"a.b", "c", "d"}));
  auto none = c->HKeys(ctx, p + "none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RedisClient, ServerErrorKeepsConnectionUsable) {
  auto c = TestClient(1);
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("err");
  ASSERT_TRUE(c->Set(ctx, p + "s", "text"));
  auto wrong = c->HKeys(ctx, p + "s");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrServerReply));
  EXPECT_TRUE(wrong.error().Text().starts_with("WRONGTYPE")) << wrong.error().Text();
  auto echo = c->Echo(ctx, "still");
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "still");
}

TEST(RedisClient, EvalFallsBackWhenTheScriptIsNotLoaded) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("eval");
  // A script no other test uses, so the server certainly lacks it at first.
  Script script("return {KEYS[1], ARGV[1], '" + p + "'}");
  for (int i = 0; i < 2; ++i) {
    auto r = c->Eval(ctx, script, {p + "key"}, {"arg"});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->elements.size(), 3u);
    EXPECT_EQ(r->elements[0].str, p + "key");
    EXPECT_EQ(r->elements[1].str, "arg");
  }
}

TEST(RedisClient, PublishSubscribeWithReceiveTimeout) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  auto p = Prefix("pubsub");
  auto sub = c->Subscribe(ctx, {p + "a", p + "b"});
  ASSERT_TRUE(sub) << sub.error().Text();
  // A time-out must leave the subscription usable.
  auto nothing = (*sub)->Receive(100ms);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  auto receivers = c->Publish(ctx, p + "b", "hello");
  ASSERT_TRUE(receivers);
  EXPECT_EQ(*receivers, 1);
  auto msg = (*sub)->Receive(2s);
  ASSERT_TRUE(msg) << msg.error().Text();
  ASSERT_TRUE(msg->has_value());
  EXPECT_EQ((*msg)->channel, p + "b");
  EXPECT_EQ((*msg)->payload, "hello");

  auto none = c->Publish(ctx, p + "nobody", "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  (*sub)->Close();
}

TEST(RedisClient, SmallPoolServesManyThreads) {
  auto c = TestClient(2);
  REQUIRE_REDIS(c);
  auto p = Prefix("pool");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = Context::Background().WithTimeout(20s);
      for (int i = 0; i < 50; ++i) {
        auto key = fmt::format("{}{}-{}", p, t, i);
        if (!c->Set(ctx, key, std::to_string(i))) ++failures;
        auto got = c->Get(ctx, key);
        if (!got || !got->has_value() || **got != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RedisClient, FailuresAreErrors) {
  Options o;
  o.address = "127.0.0.1:1";
  auto c = Client::New(o);
  auto r = c->Echo(Context::Background().WithTimeout(5s), "ping");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("127.0.0.1:1"), std::string::npos) << r.error().Text();

  o.address = "127.0.0.1:notaport";
  EXPECT_FALSE(Client::New(o)->Echo(Context::Background(), "ping"));

  auto live = TestClient();
  REQUIRE_REDIS(live);
  auto done = Context::Background().WithTimeout(0ms);
  auto late = live->Echo(done, "ping");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
}

TEST(RedisClient, WrongPasswordFails) {
  auto c = TestClient();
  REQUIRE_REDIS(c);
  Options o = c->options();
  o.password = "not-the-password";
  auto r = Client::New(o)->Echo(Context::Background().WithTimeout(5s), "ping");
  // The test server has no password: AUTH is refused.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrServerReply));
}

}  // namespace
}  // namespace nta::redis
