// The lock watch against the real server: a proof fresh enough is taken as
// it stands, an older one is made again, and once the lock is lost no proof
// stands any more and the watch's context has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/qarn-stage/lock_watch.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The backend that holds the store's advisory lock for `schema`, or 0.
int lockBackend(const std::string& schema) {
  return static_cast<int>(pgtest::Count(
      "SELECT coalesce(max(pid), 0) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
      "AND classid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND objid::bigint = (hashtext($1)::bigint & 4294967295)",
      {schema}));
}

std::unique_ptr<pgstore::Store> lockedStore(const std::string& schema) {
  config::Config cfg;
  cfg.TargetDatabaseDSN = pgtest::Dsn();
  cfg.TargetSchema = schema;
  cfg.TargetPGMaxConns = 2;
  cfg.TargetPGConnectTimeout = 5s;
  auto store = pgstore::Open(platform::Context::Background(), std::move(cfg));
  EXPECT_TRUE(store.has_value()) << pgtest::ErrorOf(store);
  if (!store) return nullptr;
  auto locked = (*store)->AcquireLock(platform::Context::Background());
  EXPECT_TRUE(locked.has_value()) << pgtest::ErrorOf(locked);
  return locked ? std::move(*store) : nullptr;
}

TEST(LockWatch, AFreshProofStandsUntilTheLockIsFoundLost) {
  QARN_REQUIRE_PG();
  const std::string schema = pgtest::OwnName("lockwatch");
  auto store = lockedStore(schema);
  ASSERT_TRUE(store);
  qarnstage::LockWatch watch(*store, platform::Context::Background());
  EXPECT_TRUE(watch.Check());
  EXPECT_TRUE(watch.CheckUnlessProvenWithin(1h));
  EXPECT_TRUE(watch.CheckUnlessProvenWithin(0s));

  const int pid = lockBackend(schema);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(pgtest::TerminateBackend(pid, pgstore::kApplicationName), 1);
  ASSERT_TRUE(pgtest::Eventually([&] { return lockBackend(schema) == 0; }));
  // A proof of no age is made again, and finds the lock gone.
  EXPECT_FALSE(watch.CheckUnlessProvenWithin(0s));
  ASSERT_TRUE(watch.Lost().has_value());
  EXPECT_THAT(watch.Lost()->message(), HasSubstr("lost the advisory lock: "));
  EXPECT_TRUE(watch.context().done());
  // What was proved before the loss stands no more.
  EXPECT_FALSE(watch.CheckUnlessProvenWithin(1h));
  EXPECT_FALSE(watch.Check());
}

}  // namespace
}  // namespace cmdtest
