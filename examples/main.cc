// A user of the qarn_pgstore library, through its public headers alone: opens
// a store on the server named by QARN_SYNC_TEST_PG_DSN, checks that the server
// is fit for staging, stages a small source table built from plain rows in two
// pages, compiles an index of it, drops the stage table again and closes the
// store. Exits 0 on success, 1 with the error, 2 without a server.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qarn/pgstore/context.h"
#include "qarn/pgstore/ddl.h"
#include "qarn/pgstore/result.h"
#include "qarn/pgstore/source_table.h"
#include "qarn/pgstore/store.h"

namespace {

namespace pg = qarn::pgstore;
using namespace std::chrono_literals;

constexpr const char* kSnapshot = "6b0f4c52-8d1e-4f7a-9c3b-2e5d7a1f0c94";

// The source table: its columns as SQLite describes them, and its rows.
const std::vector<pg::Column> kColumns{
    {.CID = 0, .Name = "id", .DeclaredType = "INTEGER", .NotNull = true, .PrimaryKey = 1},
    {.CID = 1, .Name = "name", .DeclaredType = "TEXT"},
    {.CID = 2, .Name = "price", .DeclaredType = "REAL"},
    {.CID = 3, .Name = "picture", .DeclaredType = "BLOB"},
};

std::vector<pg::PlainRow> itemRows() {
  return {
      {std::int64_t{1}, std::string("first"), 9.5, pg::Blob{"\x89PNG"}},
      {std::int64_t{2}, std::string("second"), -0.0, std::monostate{}},
      {std::int64_t{3}, std::monostate{}, 1e300, pg::Blob{""}},
  };
}

// An index of the source, as the upstream system catalogues it.
pg::SchemaObject nameIndex() {
  pg::SchemaObject index{.Name = "example_items_by_name", .ObjectType = "index", .TableName = "example_items"};
  index.Descriptor.Index = pg::IndexDescriptor{.Keys = {{.Column = "name", .Transform = "identity"}}};
  return index;
}

pg::Result<void> stageAndDrop(const std::string& dsn) {
  const pg::StoreSettings settings{.TargetDatabaseDSN = dsn,
                                   .TargetSchema = "qarn_backup",
                                   .TargetPGMaxConns = 2,
                                   .TargetPGConnectTimeout = 10s};
  QARN_TRY(settings.Validate());

  auto [ctx, cancel] = pg::WithTimeout(pg::Context::Background(), 60s);
  QARN_ASSIGN_OR_RETURN(pg::Store store, pg::Open(ctx, settings));
  QARN_TRY(store.Preflight(ctx));

  const std::vector<pg::PlainRow> rows = itemRows();
  QARN_ASSIGN_OR_RETURN(const pg::SourceTable source,
                        pg::BuildSourceTable("example_items", kColumns, rows, /*rowsPerPage=*/2));
  QARN_ASSIGN_OR_RETURN(const pg::StagedTable staged,
                        store.StageTable(ctx, kSnapshot, source.Manifest, source.Fetch()));
  std::printf("staged %lld rows in %zu pages into %s\n", static_cast<long long>(staged.Manifest.RowCount),
              source.Pages.size(), store.q(staged.Stage).c_str());
  if (staged.RestoreContentSHA256 != source.Manifest.ContentSHA256) {
    return pg::Fail("the stage table reads back to other values than were sent");
  }
  std::printf("content digest %s, read back alike\n", staged.RestoreContentSHA256.c_str());

  QARN_ASSIGN_OR_RETURN(const std::string ddl, pg::createIndexSQL(settings.TargetSchema, nameIndex()));
  std::printf("the index would be: %s\n", ddl.c_str());

  store.DropStages(ctx, std::span(&staged, 1));
  std::printf("dropped %s\n", store.q(staged.Stage).c_str());
  store.Close();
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
