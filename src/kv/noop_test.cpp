/*
 * Checks that the store which keeps nothing still reports success, and exercises the in-process
 * locks it hands out by name. NoopKVStore::LockContext forwards to LocalLockContext, so both reach
 * the same kind of lock. A name means the same lock across calls, so each test uses names of its
 * own and releases what it takes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kv/noop.h"

namespace nta::kv {
namespace {

using namespace std::chrono_literals;

TEST(NoopKVStore, KeepsNothing) {
  NoopKVStore store;
  auto ctx = Context::Background();
  ASSERT_TRUE(store.Set(ctx, ID(), ID(), "k", "v"));
  auto got = store.Get(ctx, ID(), ID(), "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  auto del = store.Del(ctx, ID(), ID(), "k");
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 0);
  EXPECT_TRUE(store.Publish(ctx, ID(), ID(), "k", "v"));
  EXPECT_EQ(store.Kind(), KVKind::Noop);
}

TEST(LocalLock, SameNameIsServedOneAfterTheOther) {
  NoopKVStore store;
  auto ctx = Context::Background();
  auto first = store.LockContext(ctx, "noop-test-same");
  ASSERT_TRUE(first);
  std::atomic<bool> second_held{false};
  std::thread t([&] {
    auto second = store.LockContext(ctx, "noop-test-same");
    ASSERT_TRUE(second);
    second_held = true;
    ASSERT_TRUE((*second)->Unlock());
  });
  // Gives the thread time to reach the lock, where it has to wait for the first holder.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_held.load());
  auto released = (*first)->Unlock();
  ASSERT_TRUE(released);
  // The Result says that the call worked, the bool inside it that the lock was still held.
  EXPECT_TRUE(*released);
  t.join();
  EXPECT_TRUE(second_held.load());
}

TEST(LocalLock, DifferentNamesDoNotWait) {
  // If the two names shared a lock, the second call would end with the deadline instead of hanging
  // the test.
  auto ctx = Context::Background().WithTimeout(2s);
  auto a = LocalLockContext(ctx, "noop-test-a");
  auto b = LocalLockContext(ctx, "noop-test-b");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*a)->Unlock());
  ASSERT_TRUE((*b)->Unlock());
}

TEST(LocalLock, WaitEndsWithTheContext) {
  auto held = LocalLockContext(Context::Background(), "noop-test-ctx");
  ASSERT_TRUE(held);
  auto waiting = LocalLockContext(Context::Background().WithTimeout(150ms), "noop-test-ctx");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(Is(waiting.error(), ErrDeadlineExceeded));
  ASSERT_TRUE((*held)->Unlock());
}

TEST(LocalLock, RelockAfterUnlockAndNoDoubleRelease) {
  auto ctx = Context::Background();
  auto l = LocalLockContext(ctx, "noop-test-relock");
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->Unlock());
  // A second release must not free a lock another holder may have taken meanwhile.
  EXPECT_FALSE((*l)->Unlock());
  // The same locker object can take its lock again; the attempt below, failing after 100 ms, shows
  // that it really holds it.
  ASSERT_TRUE((*l)->Lock());
  auto other = LocalLockContext(ctx.WithTimeout(100ms), "noop-test-relock");
  EXPECT_FALSE(other);
  ASSERT_TRUE((*l)->Unlock());
  auto after = LocalLockContext(ctx.WithTimeout(1s), "noop-test-relock");
  ASSERT_TRUE(after);
  ASSERT_TRUE((*after)->Unlock());
}

}  // namespace
}  // namespace nta::kv
