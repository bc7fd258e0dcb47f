/*
 * Runs both init functions over disabled, local and unreachable settings, and over a real Redis
 * only when the environment names one.
 */
#include "kv/kv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kv/local.h"

namespace nta::kv {
namespace {

TEST(InitKVStore, ChoosesTheStore) {
  char tmpl[] = "/tmp/nta-kvsel-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;

  KVSettings disabled;
  disabled.enabled = false;
  // Set on purpose: `enabled` must win over it, and the missing directory below shows that the
  // local store was never opened.
  disabled.use_local_kv = true;
  disabled.local_kv_dir = dir + "/unused";
  auto noop = InitKVStore(disabled);
  ASSERT_TRUE(noop);
  EXPECT_EQ((*noop)->Kind(), KVKind::Noop);
  auto noop_manager = InitManagerKVStore(disabled, nullptr);
  ASSERT_TRUE(noop_manager);
  EXPECT_EQ((*noop_manager)->Kind(), KVKind::Noop);
  EXPECT_FALSE(std::filesystem::exists(dir + "/unused"));

  KVSettings local;
  local.use_local_kv = true;
  local.local_kv_dir = dir;
  auto l = InitKVStore(local);
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->Kind(), KVKind::Local);
  auto lm = InitManagerKVStore(local, nullptr);
  ASSERT_TRUE(lm);
  // `l` still holds the store, so the second open finds it by path; the cast gives both pointers
  // one type to compare.
  EXPECT_EQ(static_cast<KVStore*>(lm->get()), l->get());

  KVSettings unreachable;
  unreachable.host = "127.0.0.1:1";
  EXPECT_FALSE(InitKVStore(unreachable));
  // Fails for want of a factory, not because of the host, which this path never contacts.
  EXPECT_FALSE(InitManagerKVStore(unreachable, nullptr));
  bool called = false;
  // The factory's own error must come back unchanged, which shows that the manager tries no Redis
  // connection itself.
  auto combo = InitManagerKVStore(unreachable, [&]() -> Result<std::shared_ptr<LockingKVStore>> {
    called = true;
    return Fail("combo failed");
  });
  EXPECT_TRUE(called);
  ASSERT_FALSE(combo);
  EXPECT_EQ(combo.error().Text(), "combo failed");

  const char* addr = std::getenv("NTA_TEST_REDIS");
  if (addr && *addr) {
    KVSettings redis;
    redis.host = addr;
    auto r = InitKVStore(redis);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->Kind(), KVKind::Redis);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nta::kv
