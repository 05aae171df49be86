// A CREATE TABLE that the client gives up on (its deadline passes with the
// statement sent, or the connection breaks before the answer arrives) may
// still have committed on the server: staging drops the fresh name all the
// same, so that no stage table outlives a failed staging. A server's refusal
// of the CREATE drops nothing (see TableOfTheGeneratedNameIsLeftUntouched).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/integration/freezing_proxy.h"
#include "tests/integration/own_schema.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using namespace std::chrono_literals;

TEST(StageCreateFailure, DeadlineSweepLeavesNoStageTable) {
  QARN_REQUIRE_PG();
  OwnSchema schema("sweep");
  auto store = OpenStore(StoreConfig(schema.name()));
  ASSERT_TRUE(store);
  const std::vector<Column> columns = {Col(0, "c", "TEXT")};
  const TableManifest manifest = Manifest("t", columns, {});
  const RowPage page = Page("t", {"c"}, {});

  // Deadlines from 100 us to 2,460 us: the shortest end before the CREATE
  // is sent, the longest after the staging is done, and between them some
  // end while the server is running the CREATE or has just committed it.
  constexpr int kStagings = 300;
  constexpr auto kFirst = 100us;
  constexpr auto kStep = (2460us - kFirst) / (kStagings - 1);
  int failed = 0;
  for (int i = 0; i < kStagings; ++i) {
    // An open connection is at hand, so that the deadline is not spent connecting.
    ASSERT_TRUE(store->Ping(bg()).has_value());
    auto [ctx, cancel] = platform::WithTimeout(bg(), kFirst + i * kStep);
    Feed feed({page});
    auto staged = store->StageTable(ctx, kSnapshot, manifest, feed.Source());
    if (staged) {
      store->DropStages(bg(), std::span<const pgstore::StagedTable>(&*staged, 1), std::nullopt);
    } else {
      ++failed;
      EXPECT_EQ(staged.error().message(), "context deadline exceeded");
    }
    ASSERT_EQ(schema.Tables(), 0) << "stage table left behind by the staging with a deadline of "
                                  << (kFirst + i * kStep).count() << " us";
  }
  EXPECT_GT(failed, 0);
  store->Close();
}

TEST(StageCreateFailure, ConnectionBrokenBeforeTheAnswerLeavesNoStageTable) {
  QARN_REQUIRE_PG();
  OwnSchema schema("broken");
  pgtest::FreezingProxy proxy(static_cast<int>(pgtest::Count("SELECT current_setting('port')::integer")));
  config::Config cfg = StoreConfig(schema.name());
  cfg.TargetDatabaseDSN += " host=127.0.0.1 port=" + std::to_string(proxy.port());
  auto store = OpenStore(cfg);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Ping(bg()).has_value());
  proxy.CutAtNextAnswer();
  Feed feed({Page("t", {"c"}, {})});
  auto staged = store->StageTable(bg(), kSnapshot, Manifest("t", {Col(0, "c", "TEXT")}, {}), feed.Source());
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(),
            "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
            "\tbefore or while processing the request.\ninvalid socket");
  EXPECT_EQ(staged.error().sqlstate(), "");
  EXPECT_THAT(feed.cursors(), ::testing::IsEmpty());
  EXPECT_EQ(schema.Tables(), 0);
  store->Close();
}

}  // namespace
}  // namespace stagetest
