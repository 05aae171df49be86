// A CREATE TABLE that the client gives up on (its deadline passes with the
// statement sent) may still commit on the server: staging drops the fresh
// name all the same, so that no stage table outlives a failed staging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace stagetest
