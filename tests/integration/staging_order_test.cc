// Two orders staging keeps: the stage table is read back in source order,
// whatever order the server stores its rows in; and a page is converted
// whole before its COPY, so a conversion error in any row of the page wins
// over a snapshot that the COPY would refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<Column> kColumns = {Col(0, "id", "INTEGER", true), Col(1, "note", "TEXT")};
const std::vector<Row> kRows = {{Int("1"), Text("a")}, {Int("2"), Text("b")}, {Int("3"), Text("c")}};

TEST_F(StagingTest, RestoreDigestReadsRowsInSourceOrderNotStorageOrder) {
  const TableManifest manifest = Manifest("t", kColumns, kRows);
  Feed feed(Pages(manifest, kRows, {3, 0}));
  feed.before = [](std::size_t call) {
    if (call != 1) return;
    // Rewriting the first row moves it behind the others in storage.
    const std::string stage = Qualified(CurrentStage());
    Sql("UPDATE " + stage + " SET note = note WHERE _zem_backup_source_ordinal = 0");
    ASSERT_THAT(Texts("SELECT _zem_backup_source_ordinal FROM " + stage), ElementsAre("1", "2", "0"));
  };
  const pgstore::StagedTable staged = stageOk(manifest, feed);
  EXPECT_EQ(staged.RestoreContentSHA256, manifest.ContentSHA256);
  drop(staged);
}

TEST_F(StagingTest, ConversionErrorInALaterRowWinsOverAnInvalidSnapshot) {
  const std::vector<Row> rows = {kRows[0], kRows[1], {Real("3ff0000000000000"), Text("c")}};
  const TableManifest manifest = Manifest("t", kColumns, rows);
  Feed feed({Page("t", {"id", "note"}, rows)});
  auto staged = store->StageTable(bg(), "not-a-uuid", manifest, feed.Source());
  EXPECT_EQ(pgtest::ErrorOf(staged),
            "SQLite dynamic type \"real\" is incompatible with projected column t.id (INTEGER)");
  EXPECT_EQ(ReadDdlLog().dropped.size(), 1u);
  EXPECT_THAT(StageTables(), IsEmpty());
}

}  // namespace
}  // namespace stagetest
