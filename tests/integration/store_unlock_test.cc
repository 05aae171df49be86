// Close gives up the advisory lock with the store's own keys before the lock
// session ends: the pool's close waits for a connection still borrowed, and
// meanwhile the lock session lives on, idle in the pool, without the lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/integration/own_schema.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

// Advisory locks held under the store's keys for `schema`.
std::int64_t storeLocks(const std::string& schema) {
  return pgtest::Count(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
      "AND classid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND objid::bigint = (hashtext($1)::bigint & 4294967295)",
      {schema});
}

TEST(StoreUnlock, CloseReleasesTheLockBeforeTheSessionEnds) {
  QARN_REQUIRE_PG();
  const std::string schema = UniqueName("unlock");
  auto store = OpenStore(StoreConfig(schema, 2));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->AcquireLock(bg()).has_value());
  ASSERT_EQ(storeLocks(schema), 1);

  auto held = store->Pool().Acquire(bg());
  ASSERT_TRUE(held.has_value());
  std::thread closer([&] { store->Close(); });
  // The lock connection is back in the pool: the unlock has been answered,
  // and the session is kept until `held` comes back too.
  EXPECT_TRUE(pgtest::Eventually([&] { return store->Pool().stats().Borrowed == 1; }));
  EXPECT_EQ(store->Pool().stats().Idle, 1);
  EXPECT_EQ(storeLocks(schema), 0);
  held->Release();
  closer.join();
  EXPECT_EQ(store->Pool().stats().Open, 0);
}

}  // namespace
}  // namespace stagetest
