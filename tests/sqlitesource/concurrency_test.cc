// Several tables read at once from several threads on one source, as the
// loader stages them: each thread gets exactly its table's rows.

#include <gtest/gtest.h>

#include <thread>

#include "internal/protocol/hash.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

// Reads four tables on four threads through one source, while the main thread reads the catalog
// again and a writer changes the file. Each thread feeds its rows to a hasher of its own, and
// after the join its row count and digest must match what was written and what the first catalog
// read recorded.
TEST(SourceConcurrency, ReadersOnSeveralThreadsShareTheSnapshot) {
  constexpr int kTables = 4;
  constexpr int kRows = 2000;
  TempDir dir;
  const std::string path = dir.File("parallel.db");
  Writer writer(path);
  // In WAL mode the writer can commit while readers hold their snapshot; with a rollback journal
  // they would block it.
  writer.Exec("PRAGMA journal_mode = wal; BEGIN");
  for (int t = 0; t < kTables; ++t) {
    const std::string table = "t" + std::to_string(t);
    writer.Exec("CREATE TABLE " + table + "(v TEXT, n INTEGER)");
    for (int i = 0; i < kRows; ++i)
      writer.Run("INSERT INTO " + table + " VALUES (?1, ?2)", {Text{table + ":" + std::to_string(i)}, std::int64_t{i}});
  }
  writer.Exec("COMMIT");

  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  ASSERT_EQ(catalog.Tables.size(), static_cast<std::size_t>(kTables));

  // Sized before the threads start; each thread writes only its own element, so no lock is needed.
  std::vector<std::string> digests(kTables);
  std::vector<std::int64_t> rows(kTables);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTables; ++t) {
    threads.emplace_back([&, t] {
      const auto& table = catalog.Tables[static_cast<std::size_t>(t)];
      auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
      for (const auto& page : ReadPages(*source, table, 7)) {
        for (const auto& row : page.Rows) {
          // Three characters cover "t0:" to "t9:", so kTables must not exceed 10.
          EXPECT_EQ(row[0].Value.substr(0, 3), table.Name + ":");
          for (const auto& value : row) EXPECT_TRUE(protocol::HashSQLiteValue(hasher, value).has_value());
          ++rows[static_cast<std::size_t>(t)];
        }
      }
      digests[static_cast<std::size_t>(t)] = protocol::SumHex(hasher);
    });
  }
  // A catalog read and a writer beside the readers.
  const auto again = ReadCatalog(*source);
  // Neither change may show in the results: both tables still count 2000 rows.
  writer.Exec("DELETE FROM t0; INSERT INTO t1 VALUES ('new', 0)");
  for (auto& thread : threads) thread.join();

  for (int t = 0; t < kTables; ++t) {
    const auto& table = catalog.Tables[static_cast<std::size_t>(t)];
    EXPECT_EQ(rows[static_cast<std::size_t>(t)], kRows) << table.Name;
    EXPECT_EQ(digests[static_cast<std::size_t>(t)], table.ContentSHA256) << table.Name;
    EXPECT_EQ(again.Tables[static_cast<std::size_t>(t)].ContentSHA256, table.ContentSHA256) << table.Name;
  }
}

}  // namespace
}  // namespace sqlitesource_test
