// Everything a Source reads comes from one snapshot of the file: a writer
// committing beside it changes neither the manifests nor the pages.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/protocol/hash.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

void fill(Writer& writer, const std::string& journalMode) {
  writer.Exec("PRAGMA journal_mode = " + journalMode);
  writer.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 1; i <= 10; ++i)
    writer.Exec("INSERT INTO t VALUES (" + std::to_string(i) + ", 'v" + std::to_string(i) + "')");
}

const char* const kChanges[] = {
    "INSERT INTO t VALUES (11, 'new')",
    "UPDATE t SET v = 'changed' WHERE id = 9",
    "DELETE FROM t WHERE id = 5",
    "CREATE TABLE later(x)",
};

std::vector<protocol::Row> originalRows() {
  std::vector<protocol::Row> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back({{"integer", std::to_string(i)}, {"text", "v" + std::to_string(i)}});
  return rows;
}

std::string digest(const protocol::TableManifest& table, const std::vector<protocol::Row>& rows) {
  auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
  for (const auto& row : rows)
    for (const auto& value : row) EXPECT_TRUE(protocol::HashSQLiteValue(hasher, value).has_value());
  return protocol::SumHex(hasher);
}

// In WAL mode the writer commits at once; the source goes on reading the
// snapshot it opened with: before its catalog and between its pages.
TEST(SourceSnapshot, WriterCommittingInWALModeChangesNothingRead) {
  TempDir dir;
  const std::string path = dir.File("wal.db");
  Writer writer(path);
  fill(writer, "wal");

  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  writer.Exec(kChanges[0]);
  const auto catalog = ReadCatalog(*source);
  ASSERT_EQ(catalog.Tables.size(), 1u);
  const auto& table = catalog.Tables[0];
  EXPECT_EQ(table.RowCount, 10);
  EXPECT_EQ(table.ContentSHA256, digest(table, originalRows()));

  auto reader = source->Pages(platform::Context::Background(), table, 3);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  std::vector<protocol::Row> rows;
  std::string cursor;
  std::size_t change = 1;
  do {
    auto page = (*reader)->Fetch(cursor);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    rows.insert(rows.end(), page->Rows.begin(), page->Rows.end());
    cursor = page->NextCursor;
    if (change < std::size(kChanges)) {
      EXPECT_EQ(writer.TryExec(kChanges[change++]), SQLITE_OK) << sqlite3_errmsg(writer.db());
    }
  } while (!cursor.empty());
  EXPECT_EQ(rows, originalRows());
  EXPECT_EQ(change, std::size(kChanges));

  // The changes are in the file: a new source sees them.
  auto fresh = OpenSource(path);
  ASSERT_NE(fresh, nullptr);
  const auto now = ReadCatalog(*fresh);
  ASSERT_EQ(now.Tables.size(), 2u);
  EXPECT_EQ(Table(now, "t").RowCount, 10);
  EXPECT_NE(Table(now, "t").ContentSHA256, table.ContentSHA256);
}

// In rollback-journal mode the source's read lock keeps a writer from
// committing until the source is gone.
TEST(SourceSnapshot, WriterInRollbackJournalModeWaitsForTheSource) {
  TempDir dir;
  const std::string path = dir.File("journal.db");
  Writer writer(path);
  fill(writer, "delete");
  {
    auto source = OpenSource(path);
    ASSERT_NE(source, nullptr);
    for (const char* change : kChanges) {
      EXPECT_EQ(writer.TryExec(change), SQLITE_BUSY) << change;
    }
    const auto catalog = ReadCatalog(*source);
    ASSERT_EQ(catalog.Tables.size(), 1u);
    EXPECT_EQ(catalog.Tables[0].ContentSHA256, digest(catalog.Tables[0], originalRows()));
    EXPECT_EQ(AllRows(ReadPages(*source, catalog.Tables[0], 4)), originalRows());
  }
  for (const char* change : kChanges) EXPECT_EQ(writer.TryExec(change), SQLITE_OK) << change;
}

// A source of several connections reads one snapshot on all of them: the
// catalog and a reader on each connection agree with one another while a
// writer keeps committing, in either journal mode.
TEST(SourceSnapshot, SeveralConnectionsHoldOneSnapshot) {
  for (const std::string mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.File("several.db");
    Writer writer(path);
    fill(writer, mode);
    {
      auto quiet = sqlitesource::Source::Open(path, platform::Context::Background(), 4);
      ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
      EXPECT_EQ((*quiet)->Readers(), 4);
    }
    // Stopped and joined however the test ends.
    std::jthread committing([&](const std::stop_token& stop) {
      Writer other(path);
      other.Exec("PRAGMA busy_timeout = 0");
      for (int id = 100; !stop.stop_requested(); ++id) {
        other.TryExec("INSERT INTO t VALUES (" + std::to_string(id) + ", 'w')");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int run = 0; run < 20; ++run) {
      auto source = sqlitesource::Source::Open(path, platform::Context::Background(), 4);
      ASSERT_TRUE(source.has_value()) << source.error().message();
      const auto catalog = ReadCatalog(**source);
      const auto& table = Table(catalog, "t");
      std::vector<std::unique_ptr<sqlitesource::PageReader>> readers;
      for (int r = 0; r < (*source)->Readers(); ++r) {
        auto reader = (*source)->Pages(platform::Context::Background(), table, 7);
        ASSERT_TRUE(reader.has_value()) << reader.error().message();
        readers.push_back(std::move(*reader));
      }
      for (auto& reader : readers) {
        std::vector<protocol::Row> rows;
        std::string cursor;
        do {
          auto page = reader->Fetch(cursor);
          ASSERT_TRUE(page.has_value()) << page.error().message();
          rows.insert(rows.end(), page->Rows.begin(), page->Rows.end());
          cursor = page->NextCursor;
        } while (!cursor.empty());
        EXPECT_EQ(static_cast<std::int64_t>(rows.size()), table.RowCount);
        EXPECT_EQ(digest(table, rows), table.ContentSHA256);
      }
    }
  }
}

}  // namespace
}  // namespace sqlitesource_test
