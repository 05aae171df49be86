// A torture database staged from its SQLite file through the page readers:
// every table is either staged with its restore digest proving it, or
// refused, and no stage table is left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "internal/sqlitesource/source.h"
#include "tests/integration/staging_support.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace stagetest {
namespace {

using sqlitesource_test::Bound;
using sqlitesource_test::TempDir;
using sqlitesource_test::Writer;

// Writes SQLite files with extreme values, reads them back through the source's catalog and page
// readers and stages them. The catalog's digest and row count are the yardstick: a staged table
// must restore to the same digest, and a refused one must give the expected error. The stage
// tables are listed after each table of the first test, so a stage has to be dropped before that
// check. The second test puts a writer between the page reads to show that the source keeps to its
// snapshot.
const std::string kMiB(1 << 20, 'q');
// PostgreSQL cuts identifiers to 63 bytes in a standard build, so a name of 64 cannot be used
// there in full. It serves as both a table and a column name.
const std::string name64(64, 'n');

// Tables whose every value PostgreSQL holds as the source sent it.
void makeFaithfulTables(Writer& writer) {
  writer.Exec(
      "CREATE TABLE texts(id INTEGER PRIMARY KEY, v TEXT, d VARCHAR(8), j JSON);"
      "CREATE TABLE numbers(i INTEGER, b BIGINT, s BOOLEAN, r REAL, f FLOAT);"
      "CREATE TABLE blobs(v BLOB);"
      // Listed as holding fractions: no declared type keeps -0.0 in the file.
      "CREATE TABLE qarn_space_rooms(rooms_height, rooms_area NUMERIC);"
      "CREATE TABLE keyed(a TEXT COLLATE NOCASE, b INTEGER, v TEXT, PRIMARY KEY (a, b DESC)) WITHOUT ROWID;"
      "CREATE TABLE \"odd \"\"name\"\" here\"(\"col \"\"x\"\"\" TEXT, [" +
      name64 +
      "] INTEGER);"
      "CREATE TABLE " +
      name64 +
      "(v TEXT);"
      "CREATE TABLE _zem_backup_reserved(v TEXT);"
      "CREATE TABLE empty(v TEXT NOT NULL);"
      "CREATE INDEX texts_d ON texts(d COLLATE NOCASE) WHERE j <> 'x';");
  // An empty string, one of a mebibyte, multi-byte characters and NULL: the empty string and NULL
  // must not be merged.
  for (const Bound& v : std::vector<Bound>{sqlitesource_test::Text{""}, sqlitesource_test::Text{kMiB},
                                           sqlitesource_test::Text{"Grüße, 世界"}, nullptr})
    writer.Run("INSERT INTO texts(v, d, j) VALUES (?1, 'short', '[1, 2]')", {v});
  // Both ends of the 64-bit range, infinity and the smallest subnormal double. A double formatted
  // with too few digits would not come back as the same bits.
  writer.Run("INSERT INTO numbers VALUES (?1, ?2, ?3, ?4, ?5)",
             {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), std::int64_t{1},
              std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min()});
  writer.Run("INSERT INTO numbers VALUES (?1, ?2, ?3, ?4, ?5)",
             {std::int64_t{0}, std::int64_t{-1}, std::int64_t{0}, -std::numeric_limits<double>::infinity(), 1.5});
  // The length 3 is given explicitly, because the first byte is NUL and would otherwise end the
  // string at once.
  for (const Bound& v : std::vector<Bound>{sqlitesource_test::Blob{""}, sqlitesource_test::Blob{kMiB},
                                           sqlitesource_test::Blob{std::string("\0\1\xff", 3)}})
    writer.Run("INSERT INTO blobs VALUES (?1)", {v});
  writer.Run("INSERT INTO qarn_space_rooms VALUES (?1, ?2)", {-0.0, 2.5});
  writer.Run("INSERT INTO qarn_space_rooms VALUES (?1, ?2)",
             {std::bit_cast<double>(std::uint64_t{0x7ff8000000000001}), 3.25});
  // The keys run k0, K1, k2, K0, k1, K2, k0. Under NOCASE the rows 0, 3 and 6 share one value of
  // a, so b alone tells them apart, and its descending order puts them as 6, 3, 0.
  for (int i = 0; i < 7; ++i)
    writer.Exec("INSERT INTO keyed VALUES ('" + std::string(i % 2 ? "K" : "k") + std::to_string(i % 3) + "', " +
                std::to_string(i) + ", 'v')");
  writer.Exec(
      "INSERT INTO \"odd \"\"name\"\" here\" VALUES ('q\"uote', 64);"
      "INSERT INTO " +
      name64 + " VALUES ('long'); INSERT INTO _zem_backup_reserved VALUES ('reserved')");
}

// Tables PostgreSQL refuses, and the refusal.
struct RefusedTable {
  std::string table;
  std::string definition;
  // Inserted after a row with the text 'fine', so the table also holds a value that gives no
  // offence.
  Bound value;
  // The complete expected message, compared for equality.
  std::string error;
};

// The last entry stores the same -0.0 in an untyped column as qarn_space_rooms does, but here a
// refusal is expected.
const RefusedTable kRefused[] = {
    {"nul_text", "(v TEXT)", sqlitesource_test::Text{std::string("a\0b", 3)},
     "invalid byte sequence for encoding \"UTF8\": 0x00"},
    {"bad_utf8", "(v TEXT)", sqlitesource_test::Text{"\xff\xfe"}, "invalid byte sequence for encoding \"UTF8\": 0xff"},
    // A TEXT column turns numbers into text, but keeps blobs.
    {"mixed", "(v TEXT)", sqlitesource_test::Blob{"b"},
     "SQLite dynamic type \"blob\" is incompatible with projected column mixed.v (TEXT)"},
    {"negzero_text", "(v)", -0.0,
     "SQLite dynamic type \"real\" is incompatible with projected column negzero_text.v ()"},
};

// Reads from the SQLite source, not from a stage table, and returns the rows of all pages as one
// list.
std::vector<Row> AllRowsOf(sqlitesource::Source& source, const sqlitesource::Catalog& catalog,
                           const std::string& name) {
  return sqlitesource_test::AllRows(sqlitesource_test::ReadPages(source, sqlitesource_test::Table(catalog, name), 10));
}

class SQLiteStaging : public StagingTest {};

TEST_F(SQLiteStaging, TortureDatabaseIsStagedExactlyOrRefused) {
  TempDir dir;
  const std::string path = dir.File("torture.db");
  {
    // The inner scope closes the writer before the source opens the file.
    Writer writer(path);
    makeFaithfulTables(writer);
    for (const auto& c : kRefused) {
      writer.Exec("CREATE TABLE " + c.table + c.definition);
      writer.Exec("INSERT INTO " + c.table + " VALUES ('fine')");
      writer.Run("INSERT INTO " + c.table + " VALUES (?1)", {c.value});
    }
  }
  auto source = sqlitesource_test::OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = sqlitesource_test::ReadCatalog(*source);
  // makeFaithfulTables creates nine tables, and each refused case adds one.
  ASSERT_EQ(catalog.Tables.size(), 9 + std::size(kRefused));

  for (const auto& table : catalog.Tables) {
    // Pages of two rows, so that the seven rows of "keyed" are spread over several pages and the
    // cursor between them is used.
    auto reader = source->Pages(bg(), table, 2);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    auto staged = store->StageTable(bg(), kSnapshot, table, (*reader)->AsPageSource());
    const auto refused = std::ranges::find(kRefused, table.Name, &RefusedTable::table);
    if (refused == std::end(kRefused)) {
      ASSERT_TRUE(staged.has_value()) << table.Name << ": " << pgtest::ErrorOf(staged);
      // Equal digests show that the content read back from PostgreSQL matches the source, which a
      // row count could not.
      EXPECT_EQ(staged->RestoreContentSHA256, table.ContentSHA256) << table.Name;
      EXPECT_EQ((*reader)->RowsHandedOut(), table.RowCount) << table.Name;
      EXPECT_EQ(pgtest::Count("SELECT count(*) FROM " + Qualified(staged->Stage)), table.RowCount);
      drop(*staged);
    } else {
      // A table staged against expectation is still dropped, or the emptiness checks of the
      // following tables would fail too and hide which one was at fault.
      if (staged) {
        ADD_FAILURE() << table.Name << " was staged";
        drop(*staged);
        continue;
      }
      EXPECT_EQ(pgtest::ErrorOf(staged), refused->error) << table.Name;
    }
    // Runs for staged tables after their drop, and for refused ones to show that the failed
    // staging cleaned up after itself.
    EXPECT_THAT(StageTables(), ::testing::IsEmpty()) << table.Name;
  }
  // Looks at the source values themselves: had the sign of zero been lost on writing, the digests
  // would still agree and prove nothing about it.
  const auto rooms = AllRowsOf(*source, catalog, "qarn_space_rooms");
  ASSERT_EQ(rooms.size(), 2u);
  // A real is given as the hexadecimal bits of the double. Negative zero has just the sign bit
  // set, hence 8 followed by fifteen zeros.
  EXPECT_EQ(rooms[0][0], (SQLiteValue{"real", "8000000000000000"}));
  EXPECT_EQ(rooms[1][0], (SQLiteValue{"null", ""}));  // SQLite stores NaN as NULL
}

// A writer commits in WAL mode after every page handed to the staging: what
// is staged is still the snapshot the source opened with.
TEST_F(SQLiteStaging, WriterBesideTheStagingChangesNothingStaged) {
  TempDir dir;
  const std::string path = dir.File("busy.db");
  Writer writer(path);
  // In WAL mode a writer can commit while a reader keeps its snapshot open. With a rollback
  // journal the reader's lock would block the commit.
  writer.Exec("PRAGMA journal_mode = wal; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 0; i < 10; ++i) writer.Exec("INSERT INTO t(v) VALUES ('v" + std::to_string(i) + "')");

  auto source = sqlitesource_test::OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = sqlitesource_test::ReadCatalog(*source);
  ASSERT_EQ(catalog.Tables.size(), 1u);
  const auto& table = catalog.Tables[0];
  auto reader = source->Pages(bg(), table, 3);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  int commits = 0;
  // Wraps the real fetch: the page is read first, then the writer commits, so every later page is
  // read from a file that has changed since the one before.
  pgstore::PageSource fetch = [&](const std::string& cursor) {
    auto page = (*reader)->Fetch(cursor);
    EXPECT_EQ(writer.TryExec("UPDATE t SET v = 'changed'; INSERT INTO t(v) VALUES ('new'); DELETE FROM t WHERE id = 2"),
              SQLITE_OK);
    ++commits;
    return page;
  };
  auto staged = store->StageTable(bg(), kSnapshot, table, fetch);
  ASSERT_TRUE(staged.has_value()) << pgtest::ErrorOf(staged);
  // Ten rows in pages of three make 3, 3, 3 and 1, so four fetches and a commit after each.
  EXPECT_EQ(commits, 4);
  EXPECT_EQ(staged->RestoreContentSHA256, table.ContentSHA256);
  // The writer changed every value, added rows and deleted id 2, which is v1. The stage still has
  // the ten original values in source order.
  EXPECT_EQ(Texts("SELECT v FROM " + Qualified(staged->Stage) + " ORDER BY _zem_backup_source_ordinal"),
            (std::vector<std::string>{"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9"}));
  drop(*staged);
}

}  // namespace
}  // namespace stagetest
