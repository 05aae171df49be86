// A TargetPGConnectTimeout of zero or less stands for 120 seconds, and that
// replaces a connect_timeout that the connection string names.
#include <gtest/gtest.h>

#include "internal/pgstore/store.h"
#include "tests/integration/pg_support.h"

namespace pgtest {
namespace {

TEST(StoreConnectTimeout, ZeroReplacesTheConnectionStringsTimeoutBy120Seconds) {
  SilentListener silent;
  // A one-second connect_timeout from the string would end the wait first.
  constexpr auto kDeadline = 2500ms;
  for (const auto timeout : {0s, -3s}) {
    SCOPED_TRACE(timeout.count());
    config::Config cfg;
    cfg.TargetDatabaseDSN =
        "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=x user=x sslmode=disable connect_timeout=1";
    cfg.TargetSchema = "qarn_backup";
    cfg.TargetPGMaxConns = 1;
    cfg.TargetPGConnectTimeout = timeout;
    auto store = pgstore::Open(platform::Context::Background(), cfg);
    ASSERT_TRUE(store.has_value());
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), kDeadline);
    const auto start = Clock::now();
    EXPECT_EQ(ErrorOf((*store)->Ping(ctx)), "context deadline exceeded");
    EXPECT_GE(Clock::now() - start, kDeadline);
    (*store)->Close();
  }
}

}  // namespace
}  // namespace pgtest
