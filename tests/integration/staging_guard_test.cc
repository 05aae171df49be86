// Column names that would make a doomed CREATE TABLE: empty as written (the
// quoting drops NUL bytes) or a system column's name. Staging refuses them
// before any statement runs; names that are merely close pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using namespace std::string_literals;
using ::testing::IsEmpty;

// Each case puts its name beside a plain "id" column, so the outcome turns on that name alone:
// either the table stages with a matching digest, or the exact error text comes back.
TEST_F(StagingTest, RefusesColumnNamesTheStageTableCannotHave) {
  struct Case {
    std::string column;
    std::string error;  // empty: staged
  };
  // The s suffix keeps the NUL bytes; a plain "\0" would build an empty string and repeat the
  // first case. "_zem_backup_\0source_ordinal" becomes a reserved name once its NUL goes, while
  // "\0x" still has its "x". The upper-case name passes because quoted identifiers keep their case
  // in PostgreSQL.
  const Case cases[] = {
      {"", "column name \"\" of table t is empty once NUL bytes are removed"},
      {"\0"s, "column name \"\\x00\" of table t is empty once NUL bytes are removed"},
      {"\0\0\0"s, "column name \"\\x00\\x00\\x00\" of table t is empty once NUL bytes are removed"},
      {"_zem_backup_snapshot_id",
       "column name \"_zem_backup_snapshot_id\" of table t is reserved for the stage table's system columns"},
      {"_zem_backup_source_ordinal",
       "column name \"_zem_backup_source_ordinal\" of table t is reserved for the stage table's system columns"},
      {"_zem_backup_\0source_ordinal"s,
       "column name \"_zem_backup_\\x00source_ordinal\" of table t is reserved for the stage table's system "
       "columns"},
      {"_ZEM_BACKUP_SNAPSHOT_ID", ""},
      {"_zem_backup_snapshot_id_2", ""},
      {"\0x"s, ""},
      {" ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.column));
    // Staged cases log a create and a drop, which must not count against a later refused case.
    ClearDdlLog();
    const std::vector<Column> columns = {Col(0, "id", "INTEGER", true), Col(1, c.column, "TEXT")};
    const std::vector<Row> rows = {{Int("1"), Text("a")}};
    const TableManifest manifest = Manifest("t", columns, rows);
    Feed feed({Page("t", {"id", c.column}, rows)});
    auto staged = store->StageTable(bg(), kSnapshot, manifest, feed.Source());
    if (c.error.empty()) {
      ASSERT_TRUE(staged.has_value()) << pgtest::ErrorOf(staged);
      EXPECT_EQ(staged->RestoreContentSHA256, manifest.ContentSHA256);
      drop(*staged);
      continue;
    }
    EXPECT_EQ(pgtest::ErrorOf(staged), c.error);
    EXPECT_THAT(feed.cursors(), IsEmpty());
    const DdlLog log = ReadDdlLog();
    EXPECT_THAT(log.created, IsEmpty());
    // The log counts DROP TABLE statements even when they find no table, so zero also rules out a
    // cleanup attempt.
    EXPECT_EQ(log.dropStatements, 0);
  }
}

}  // namespace
}  // namespace stagetest
