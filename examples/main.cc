// A user of the qarn_pgstore library: opens a store on the server named by
// QARN_SYNC_TEST_PG_DSN, checks that the server is fit for staging, stages a
// small source table sent in two pages, drops the stage table again and
// closes the store. Exits 0 on success, 1 with the error, 2 without a server.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSnapshot = "6b0f4c52-8d1e-4f7a-9c3b-2e5d7a1f0c94";

// The source table as the upstream system sends it: its manifest and its
// pages, each under the cursor that asks for it ("" for the first).
struct SourceTable {
  protocol::TableManifest manifest;
  std::map<std::string, protocol::RowPage> pages;
};

platform::Result<SourceTable> twoPageTable() {
  const std::vector<protocol::Column> columns{
      {.CID = 0, .Name = "id", .DeclaredType = "INTEGER", .PrimaryKey = 1},
      {.CID = 1, .Name = "name", .DeclaredType = "TEXT"},
  };
  const std::vector<std::vector<protocol::Row>> pageRows{
      {{{"integer", "1"}, {"text", "first"}}, {{"integer", "2"}, {"text", "second"}}},
      {{{"integer", "3"}, {"null", ""}}},
  };

  SourceTable table;
  table.manifest = {.Name = "example_items", .ObjectType = "table", .Columns = columns};
  protocol::Hasher content = protocol::NewTableHasher(table.manifest.Name, columns);
  std::string cursor;
  for (std::size_t i = 0; i < pageRows.size(); ++i) {
    protocol::RowPage page{.Table = table.manifest.Name, .Columns = {"id", "name"}, .Rows = pageRows[i]};
    if (i + 1 < pageRows.size()) page.NextCursor = "page-" + std::to_string(i + 2);
    QARN_ASSIGN_OR_RETURN(page.PageSHA256, protocol::HashPage(page));
    for (const protocol::Row& row : page.Rows) {
      for (const protocol::SQLiteValue& value : row) QARN_TRY(protocol::HashSQLiteValue(content, value));
    }
    table.manifest.RowCount += static_cast<std::int64_t>(page.Rows.size());
    const std::string next = page.NextCursor;
    table.pages.emplace(cursor, std::move(page));
    cursor = next;
  }
  table.manifest.ContentSHA256 = protocol::SumHex(content);
  return table;
}

platform::Result<void> stageAndDrop(const std::string& dsn) {
  config::Config cfg;
  cfg.TargetDatabaseDSN = dsn;
  cfg.TargetSchema = "qarn_backup";
  cfg.TargetPGMaxConns = 2;
  cfg.TargetPGConnectTimeout = 10s;
  QARN_TRY(cfg.Validate());

  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 60s);
  QARN_ASSIGN_OR_RETURN(std::unique_ptr<pgstore::Store> store, pgstore::Open(ctx, cfg));
  QARN_TRY(store->Preflight(ctx));

  QARN_ASSIGN_OR_RETURN(const SourceTable source, twoPageTable());
  auto fetch = [&source](const std::string& cursor) -> platform::Result<protocol::RowPage> {
    auto page = source.pages.find(cursor);
    if (page == source.pages.end()) return platform::Fail("no page for cursor " + cursor);
    return page->second;
  };
  QARN_ASSIGN_OR_RETURN(const pgstore::StagedTable staged,
                        store->StageTable(ctx, kSnapshot, source.manifest, fetch));
  std::printf("staged %lld rows into %s, restore digest %s\n",
              static_cast<long long>(staged.Manifest.RowCount), store->q(staged.Stage).c_str(),
              staged.RestoreContentSHA256.c_str());

  store->DropStages(ctx, std::span(&staged, 1), std::nullopt);
  QARN_ASSIGN_OR_RETURN(const std::int64_t left,
                        store->Pool().QueryInt64(
                            ctx, "SELECT count(*) FROM pg_tables WHERE schemaname = $1 AND tablename = $2",
                            {cfg.TargetSchema, staged.Stage}));
  if (left != 0) return platform::Fail("the stage table is still there after DropStages");
  std::printf("dropped %s\n", store->q(staged.Stage).c_str());
  store->Close();
  return {};
}

}  // namespace

int main() {
  const char* dsn = std::getenv("QARN_SYNC_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr, "set QARN_SYNC_TEST_PG_DSN to the connection string of a PostgreSQL server\n");
    return 2;
  }
  if (auto done = stageAndDrop(dsn); !done) {
    std::fprintf(stderr, "stage_example: %s\n", done.error().message().c_str());
    return 1;
  }
  return 0;
}
