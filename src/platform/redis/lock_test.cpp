/*
 * Exercises the Redis lock mostly against a live server, and skips those tests when no server
 * address is configured. Each of them builds a client and a locker, then takes mutexes on a key of
 * its own; two mutexes made with the same name act as rival holders. Release and extend answer on
 * two levels: the outer result says whether the command ran, the inner bool whether the caller
 * still owned the lock. That is why many checks first assert the result and then dereference it.
 */
#include "platform/redis/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace nta::redis {
namespace {

using namespace std::chrono_literals;

// Null when the variable is unset or empty, which the tests turn into a skip.
std::shared_ptr<Client> LockTestClient() {
  const char* addr = std::getenv("NTA_TEST_REDIS");
  if (!addr || !*addr) return nullptr;
  Options o;
  o.address = addr;
  return Client::New(o);
}

// The process id keeps runs that share a server apart, and the counter keeps calls within one
// process apart.
std::string LockName(std::string_view test) {
  static std::atomic<int> n{0};
  return fmt::format("redis-lock-test-{}-{}-{}", test, ::getpid(), n++);
}

// GTEST_SKIP returns from the enclosing function, so this has to stand in the test body itself,
// before the client is used.
#define REQUIRE_REDIS(client) \
  if (!(client)) GTEST_SKIP() << "NTA_TEST_REDIS is not set; start the test services"

TEST(RedisLock, TokenIsFresh24CharacterBase64) {
  auto a = NewLockToken();
  auto b = NewLockToken();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // 16 bytes encode to this length: five full groups of three and one byte left over make 6 * 4 =
  // 24 characters, the last two being padding.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_TRUE(a->ends_with("=="));
  EXPECT_NE(*a, *b);
}

TEST(RedisLock, HeldLockExcludesOthersUntilReleased) {
  auto c = LockTestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(30s);
  Locker locker(c);
  auto name = LockName("held");
  auto holder = locker.NewMutex(name);
  ASSERT_TRUE(holder->LockContext(ctx));

  auto value = c->Get(ctx, name);
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->has_value());
  EXPECT_EQ((*value)->size(), 24u);
  EXPECT_EQ(**value, holder->Value());
  auto pttl = c->Do(ctx, {"PTTL", name});
  ASSERT_TRUE(pttl);
  // PTTL answers with a negative number for a missing key or one without expiry, so this also
  // proves that an expiry was set.
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 8000);

  // Keep the holder's lock alive while the other side runs through all its attempts,
  // which may take nearly 8 seconds.
  std::atomic<bool> stop{false};
  std::atomic<int> extend_failures{0};
  std::thread keeper([&] {
    while (!stop) {
      auto ok = holder->ExtendContext(ctx);
      if (!ok || !*ok) ++extend_failures;
      // Extends about once a second (20 * 50 ms), yet sees the stop flag within 50 ms so that the
      // join is quick.
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  auto other = locker.NewMutex(name);
  auto start = std::chrono::steady_clock::now();
  auto second = other->LockContext(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Stop and join come before the next ASSERT: a failed one returns from the test, and destroying
  // a thread that is still joinable terminates the process.
  stop = true;
  keeper.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLockNotObtained));
  EXPECT_EQ(extend_failures.load(), 0);
  // 31 pauses of at least 50 ms each.
  EXPECT_GE(took, 1550ms);

  // A non-owner's release changes nothing.
  auto released_by_other = other->UnlockContext(ctx);
  ASSERT_TRUE(released_by_other);
  EXPECT_FALSE(*released_by_other);
  EXPECT_EQ(**c->Get(ctx, name), holder->Value());

  auto released = holder->UnlockContext(ctx);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_FALSE(c->Get(ctx, name)->has_value());
  auto again = holder->UnlockContext(ctx);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Free now: the other side gets it at its first attempt.
  ASSERT_TRUE(other->LockContext(ctx));
  EXPECT_NE(other->Value(), holder->Value());
  ASSERT_TRUE(other->UnlockContext(ctx));
}

TEST(RedisLock, ExpiredHolderCannotReleaseOrExtendTheNextHoldersLock) {
  auto c = LockTestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(30s);
  LockOptions quick;
  quick.expiry = 300ms;
  quick.tries = 3;
  Locker locker(c, quick);
  auto name = LockName("expired");
  auto first = locker.NewMutex(name);
  ASSERT_TRUE(first->LockContext(ctx));
  // Outlasts the 300 ms expiry by 200 ms, so the key is gone without a release.
  std::this_thread::sleep_for(500ms);
  auto second = locker.NewMutex(name);
  ASSERT_TRUE(second->LockContext(ctx));

  // From here to the final release the steps must fit into the second holder's own 300 ms.
  auto ext = first->ExtendContext(ctx);
  ASSERT_TRUE(ext);
  EXPECT_FALSE(*ext);
  auto rel = first->UnlockContext(ctx);
  ASSERT_TRUE(rel);
  EXPECT_FALSE(*rel);
  EXPECT_EQ(**c->Get(ctx, name), second->Value());
  ASSERT_TRUE(*second->UnlockContext(ctx));
}

TEST(RedisLock, RelockDrawsANewToken) {
  auto c = LockTestClient();
  REQUIRE_REDIS(c);
  auto ctx = Context::Background().WithTimeout(10s);
  Locker locker(c);
  auto m = locker.NewMutex(LockName("relock"));
  ASSERT_TRUE(m->LockContext(ctx));
  auto first = m->Value();
  ASSERT_TRUE(*m->UnlockContext(ctx));
  ASSERT_TRUE(m->LockContext(ctx));
  EXPECT_NE(m->Value(), first);
  ASSERT_TRUE(*m->UnlockContext(ctx));
}

TEST(RedisLock, StoreErrorEndsAcquisitionAtOnce) {
  Options o;
  o.address = "127.0.0.1:1";
  Locker locker(Client::New(o));
  auto m = locker.NewMutex("unreachable");
  // The limit checked below, 1500 ms, is less than the 1550 ms that 31 pauses take, so a full
  // round of retries cannot pass.
  auto start = std::chrono::steady_clock::now();
  auto st = m->LockContext(Context::Background().WithTimeout(10s));
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), ErrLockNotObtained));
  // No pauses between attempts: the first failure ends it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(RedisLock, ContextEndsTheWait) {
  auto c = LockTestClient();
  REQUIRE_REDIS(c);
  Locker locker(c);
  auto name = LockName("ctx");
  auto holder = locker.NewMutex(name);
  ASSERT_TRUE(holder->LockContext(Context::Background().WithTimeout(5s)));
  auto other = locker.NewMutex(name);
  // 300 ms is far shorter than a full round of attempts, so the deadline ends the wait before the
  // attempts run out.
  auto st = other->LockContext(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error().Text();
  ASSERT_TRUE(*holder->UnlockContext(Context::Background().WithTimeout(5s)));
}

}  // namespace
}  // namespace nta::redis
