// The live database check: stages a one-row jsonb table through the real
// store and proves the restore digest and the source ordinal.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/checks/check.h"
#include "internal/config/config.h"
#include "internal/pgstore/checks.h"
#include "internal/pgstore/staging.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

using namespace std::chrono_literals;

// Computes both expected digests locally, stages the row through StageTable, and compares the
// digest that the store worked out with the one for the text as PostgreSQL prints it.
const checks::Definition TestPostgreSQLJSONBRestoreHashAndSourceOrdinal = checks::Define([](checks::Check& t) {
  const char* dsn = std::getenv("QARN_SYNC_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') t.Skip("QARN_SYNC_TEST_PG_DSN is not set");

  // Clean-ups run after the check function has returned, so they own what they touch.
  auto [ctx, cancelCtx] = platform::WithTimeout(platform::Context::Background(), 20s);
  auto cancel = std::make_shared<platform::CancelFunc>(std::move(cancelCtx));
  t.Cleanup([cancel] { (*cancel)(); });

  config::Config cfg;
  cfg.TargetDatabaseDSN = dsn;
  cfg.TargetSchema = "qarn_backup";
  cfg.TargetPGMaxConns = 2;
  cfg.TargetPGMinConns = 0;
  cfg.TargetPGConnectTimeout = 5s;
  auto opened = Open(ctx, cfg);
  if (!opened) t.Fatal(opened.error());
  std::shared_ptr<Store> store = std::move(*opened);
  t.Cleanup([store] { store->Close(); });

  const protocol::Column column{.CID = 0, .Name = "api_clients_scopes", .DeclaredType = "JSON"};
  const protocol::SQLiteValue sourceValue{.Type = "text", .Value = R"(["backup","schema:read"])"};
  // The source digest covers the value exactly as sent, with no space after the comma. It goes
  // into the manifest as the table's content digest.
  protocol::Hasher tableHasher = protocol::NewTableHasher("sys_auth_api_clients", {column});
  if (auto hashed = protocol::HashSQLiteValue(tableHasher, sourceValue); !hashed) t.Fatal(hashed.error());

  protocol::RowPage page{.Table = "sys_auth_api_clients", .Columns = {column.Name}, .Rows = {{sourceValue}}};
  auto pageHash = protocol::HashPage(page);
  if (!pageHash) t.Fatal(pageHash.error());
  // Must be set after the rows are in place: staging rejects a page whose digest differs from this
  // one.
  page.PageSHA256 = *pageHash;

  protocol::TableManifest manifest{.Name = "sys_auth_api_clients", .ObjectType = "table", .Columns = {column}};
  manifest.RowCount = 1;
  manifest.ContentSHA256 = protocol::SumHex(tableHasher);

  // The first fetch comes with an empty cursor and gets the only page. A request with any other
  // cursor means the store went looking for more rows, and ends the check.
  auto fetch = [&t, &page](const std::string& cursor) -> platform::Result<protocol::RowPage> {
    if (!cursor.empty()) t.Fatalf("unexpected cursor %q", cursor);
    return page;
  };
  auto staged = store->StageTable(ctx, "00000000-0000-0000-0000-000000000001", manifest, fetch);
  if (!staged) t.Fatal(staged.error());
  const StagedTable stage = *staged;
  // Uses a fresh context, since `ctx` may have run out or been cancelled by the time the stage is
  // dropped.
  t.Cleanup([store, stage] {
    store->DropStages(platform::Context::Background(), std::span(&stage, 1), std::nullopt);
  });

  protocol::Hasher restoreHasher = protocol::NewTableHasher(manifest.Name, manifest.Columns);
  // The same array with a space after the comma, which is how jsonb prints it whatever spacing was
  // stored.
  const protocol::SQLiteValue postgresText{.Type = "text", .Value = R"(["backup", "schema:read"])"};
  if (auto hashed = protocol::HashSQLiteValue(restoreHasher, postgresText); !hashed) t.Fatal(hashed.error());
  const std::string want = protocol::SumHex(restoreHasher);
  // The second condition matters as much as the first: a store that merely echoed the manifest's
  // digest would show that it had not read the value back.
  if (stage.RestoreContentSHA256 != want || stage.RestoreContentSHA256 == manifest.ContentSHA256) {
    t.Fatalf("restore hash=%s want=%s source=%s", stage.RestoreContentSHA256, want, manifest.ContentSHA256);
  }

  std::int64_t ordinal = 0;
  std::optional<platform::Error> err;
  auto read = store->Pool().QueryInt64(ctx, "SELECT _zem_backup_source_ordinal FROM " + store->q(stage.Stage));
  if (read) {
    ordinal = *read;
  } else {
    err = read.error();
  }
  // The error has to be tested as well, because a failed query leaves `ordinal` at 0, the very
  // value expected for the first row.
  if (err || ordinal != 0) t.Fatalf("source ordinal=%d err=%v", ordinal, err);
});

}  // namespace pgstore
