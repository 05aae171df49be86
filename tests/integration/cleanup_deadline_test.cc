// Clean-up statements against a server that stops answering without closing
// the connection: the drop after a failed staging and the unlock in Close
// give up after kCleanupTimeout, and the caller's operation returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/integration/freezing_proxy.h"
#include "tests/integration/own_schema.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using namespace std::chrono_literals;

// Longest a pool's Close waits for cancel requests still on their way.
constexpr auto kCancelGrace = 2s;
// Scheduling slack of a shared machine.
constexpr auto kSlack = 2s;

int serverPort() { return static_cast<int>(pgtest::Count("SELECT current_setting('port')::integer")); }

// A store whose connections all go through `proxy`; connecting is left
// unbounded (120 s), so that only the clean-up limit can end a wait.
std::unique_ptr<pgstore::Store> storeThrough(const pgtest::FreezingProxy& proxy, const std::string& schema) {
  config::Config cfg = StoreConfig(schema);
  cfg.TargetDatabaseDSN += " host=127.0.0.1 port=" + std::to_string(proxy.port());
  cfg.TargetPGConnectTimeout = 0s;
  return OpenStore(cfg);
}

// Runs `operation` and waits at most `limit` for it; should it hang, the
// proxy is stopped (closing every connection) so that it ends all the same.
template <class Operation>
pgtest::Clock::duration timed(pgtest::FreezingProxy& proxy, pgtest::Clock::duration limit, Operation operation) {
  const auto start = pgtest::Clock::now();
  auto done = std::async(std::launch::async, operation);
  if (done.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "still waiting after " << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
                  << " s";
    proxy.Stop();
  }
  done.get();
  return pgtest::Clock::now() - start;
}

TEST(CleanupDeadline, FailedStagingReturnsAlthoughTheServerFellSilent) {
  QARN_REQUIRE_PG();
  OwnSchema schema("cleanup");
  pgtest::FreezingProxy proxy(serverPort());
  auto store = storeThrough(proxy, schema.name());
  ASSERT_TRUE(store);
  {
    // Two connections open and idle: the COPY takes one, the clean-up drop
    // then finds the other and sends its statement into the silence.
    auto first = store->Pool().Acquire(bg());
    auto second = store->Pool().Acquire(bg());
    ASSERT_TRUE(first.has_value() && second.has_value());
  }
  const std::vector<Column> columns = {Col(0, "id", "INTEGER", true)};
  const std::vector<Row> rows = {{Int("1")}};
  const TableManifest manifest = Manifest("t", columns, rows);
  Feed feed({Page("t", {"id"}, rows)});
  feed.before = [&](std::size_t) { proxy.Freeze(); };
  constexpr auto kDeadline = 500ms;
  auto [ctx, cancel] = platform::WithTimeout(bg(), kDeadline);

  platform::Result<pgstore::StagedTable> staged = platform::Fail("not run");
  const auto took = timed(proxy, kDeadline + pgstore::kCleanupTimeout + 10s,
                          [&] { staged = store->StageTable(ctx, kSnapshot, manifest, feed.Source()); });
  EXPECT_EQ(pgtest::ErrorOf(staged), "context deadline exceeded");
  EXPECT_LT(took, kDeadline + pgstore::kCleanupTimeout + kSlack);
  EXPECT_GE(took, kDeadline + pgstore::kCleanupTimeout) << "the drop was not waited for";
  // Closing every connection ends the sessions, and with them the COPY's
  // hold on the stage table that the schema's drop needs.
  proxy.Stop();
  store->Close();
}

TEST(CleanupDeadline, CloseReturnsAlthoughTheServerFellSilent) {
  QARN_REQUIRE_PG();
  pgtest::FreezingProxy proxy(serverPort());
  auto store = storeThrough(proxy, UniqueName("lock"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->AcquireLock(bg()).has_value());
  proxy.Freeze();
  const auto took = timed(proxy, pgstore::kCleanupTimeout + kCancelGrace + 10s, [&] { store->Close(); });
  EXPECT_LT(took, pgstore::kCleanupTimeout + kCancelGrace + kSlack);
  EXPECT_GE(took, pgstore::kCleanupTimeout) << "the unlock was not waited for";
}

}  // namespace
}  // namespace stagetest
