// Table staging: create the stage table, copy the verified pages, prove the
// row count and the table digest, read the table back into the restore digest.
// Any failure after the CREATE TABLE drops the stage table again, and so does
// a CREATE TABLE that the client gave up on (the server may have committed it).

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/platform/defer.h"
#include "internal/platform/format.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/projection.h"
#include "internal/pgstore/store.h"
#include "internal/pgstore/types.h"
#include "internal/protocol/hash.h"

namespace pgstore {
namespace {

using platform::Fail;
using platform::Result;
using protocol::Column;
using protocol::RowPage;
using protocol::TableManifest;

constexpr std::string_view kSnapshotColumn = "_zem_backup_snapshot_id";
constexpr std::string_view kOrdinalColumn = "_zem_backup_source_ordinal";

}  // namespace

// The CREATE TABLE statement, the column list of every COPY into it and the
// projection of every source column.
struct StageLayout {
  std::string ddl;
  std::vector<pgclient::CopyColumn> copyColumns;
  std::vector<ColumnProjection> projections;
};

namespace {

// A source column name as the stage table would get it (QuoteIdentifier drops
// NUL bytes) must be a name, and not one of the system columns.
Result<void> checkColumnName(const TableManifest& object, const Column& column) {
  std::string written = column.Name;
  std::erase(written, '\0');
  if (written.empty()) {
    return Fail(platform::Sprintf("column name %q of table %s is empty once NUL bytes are removed",
                                  {column.Name, object.Name}));
  }
  if (written == kSnapshotColumn || written == kOrdinalColumn) {
    return Fail(platform::Sprintf("column name %q of table %s is reserved for the stage table's system columns",
                                  {column.Name, object.Name}));
  }
  return {};
}

Result<StageLayout> stageLayout(std::string_view qualifiedStage, const TableManifest& object) {
  StageLayout layout;
  layout.ddl = "CREATE TABLE " + std::string(qualifiedStage) + " (";
  for (const Column& column : object.Columns) {
    QARN_TRY(checkColumnName(object, column));
    QARN_ASSIGN_OR_RETURN(ColumnProjection projection, projectColumn(object.Name, column));
    QARN_ASSIGN_OR_RETURN(const pgclient::ColumnType copyType, pgclient::ColumnTypeFromName(projection.Type));
    layout.ddl += QuoteIdentifier(column.Name) + " " + projection.Type + (column.NotNull ? " NOT NULL," : ",");
    layout.copyColumns.push_back({column.Name, copyType});
    layout.projections.push_back(std::move(projection));
  }
  layout.ddl += std::string(kSnapshotColumn) + " uuid NOT NULL," + std::string(kOrdinalColumn) + " bigint NOT NULL";
  if (!object.PrimaryKey.empty()) {
    layout.ddl += ",PRIMARY KEY (";
    for (std::size_t i = 0; i < object.PrimaryKey.size(); ++i) {
      if (i > 0) layout.ddl += ',';
      layout.ddl += QuoteIdentifier(object.PrimaryKey[i]);
    }
    layout.ddl += ")";
  }
  layout.ddl += ")";
  layout.copyColumns.push_back({std::string(kSnapshotColumn), pgclient::ColumnType::Uuid});
  layout.copyColumns.push_back({std::string(kOrdinalColumn), pgclient::ColumnType::Bigint});
  return layout;
}

// Table, column names in order, and the page digest. The page's values go
// into the table digest in the same pass; should the page be refused, the
// staging fails and that digest is never read.
Result<void> checkPage(const RowPage& page, const TableManifest& object, protocol::Hasher& hasher) {
  const std::vector<Column>& columns = object.Columns;
  if (page.Table != object.Name || page.Columns.size() != columns.size()) {
    return Fail("row page table or column count mismatch");
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (page.Columns[i] != columns[i].Name) return Fail("row page column order mismatch");
  }
  const Result<std::string> pageHash = protocol::HashPageInto(page, hasher);
  if (!pageHash || *pageHash != page.PageSHA256) return Fail("row page hash mismatch");
  return {};
}

// Checks the shape of every row and encodes the converted rows straight into
// the page's COPY stream. An encoding failure (a snapshot that is not UUID
// text) is the COPY's failure: it is reported once the whole page has been
// checked and converted.
Result<pgclient::CopyData> encodePage(const RowPage& page, const TableManifest& object, const StageLayout& layout,
                                      std::string_view snapshot, std::int64_t firstOrdinal) {
  const std::vector<Column>& columns = object.Columns;
  const std::size_t width = columns.size();
  pgclient::CopyEncoder encoder(layout.copyColumns);
  std::vector<pgclient::Value> row(width + 2);
  row[width] = std::string(snapshot);
  std::optional<platform::Error> encodeError;
  for (std::size_t i = 0; i < page.Rows.size(); ++i) {
    const protocol::Row& values = page.Rows[i];
    if (values.size() != width) return Fail("row value count mismatch");
    for (std::size_t j = 0; j < width; ++j) {
      QARN_ASSIGN_OR_RETURN(row[j], convertValue(object.Name, columns[j], layout.projections[j], values[j]));
    }
    row[width + 1] = firstOrdinal + static_cast<std::int64_t>(i);
    if (encodeError) continue;
    if (auto added = encoder.AddRow(row); !added) encodeError = std::move(added).error();
  }
  if (encodeError) return Fail(std::move(*encodeError));
  return std::move(encoder).Finish();
}

}  // namespace

Result<std::int64_t> Store::copyPages(const platform::Context& ctx, std::string_view snapshot,
                                      const TableManifest& object, const PageSource& fetch, const std::string& stage,
                                      const StageLayout& layout, protocol::Hasher& hasher) {
  std::string cursor;
  std::unordered_set<std::string> requested{cursor};
  std::int64_t count = 0;
  while (true) {
    QARN_ASSIGN_OR_RETURN(const RowPage page, fetch(cursor));
    QARN_TRY(checkPage(page, object, hasher));
    QARN_ASSIGN_OR_RETURN(const pgclient::CopyData data, encodePage(page, object, layout, snapshot, count));
    if (!page.Rows.empty()) {
      QARN_ASSIGN_OR_RETURN(const std::int64_t copied, pool->CopyFrom(ctx, cfg.TargetSchema, stage, data));
      if (copied != static_cast<std::int64_t>(page.Rows.size())) return Fail("COPY row count mismatch");
    }
    count += static_cast<std::int64_t>(page.Rows.size());
    if (page.NextCursor.empty()) return count;
    if (!requested.insert(page.NextCursor).second) return Fail("QARN cursor repeated or cycled");
    cursor = page.NextCursor;
  }
}

Result<StagedTable> Store::StageTable(const platform::Context& ctx, std::string_view snapshot,
                                      TableManifest object, const PageSource& fetch) {
  if (object.ObjectType != "table") return Fail("only tables can be staged");
  const std::string stage = stageName("table");
  const std::string physical = physicalName(object.Name);
  QARN_ASSIGN_OR_RETURN(const StageLayout layout, stageLayout(q(stage), object));
  QARN_TRY(createStage(ctx, stage, layout.ddl));

  bool staged = false;
  platform::Defer dropOnFailure([&] {
    if (!staged) dropAfterFailure(stage);
  });
  protocol::Hasher hasher = protocol::NewTableHasher(object.Name, object.Columns);
  std::string restoreHash;
  if (object.DataExcluded) {
    if (object.RowCount != 0 || protocol::SumHex(hasher) != object.ContentSHA256) {
      return Fail(platform::Sprintf("excluded table %s is not an empty canonical table", {object.Name}));
    }
    restoreHash = object.ContentSHA256;
  } else {
    QARN_ASSIGN_OR_RETURN(const std::int64_t count,
                          copyPages(ctx, snapshot, object, fetch, stage, layout, hasher));
    if (count != object.RowCount) {
      return Fail(platform::Sprintf("table %s row count=%d expected=%d", {object.Name, count, object.RowCount}));
    }
    if (protocol::SumHex(hasher) != object.ContentSHA256) {
      return Fail(platform::Sprintf("table %s hash mismatch", {object.Name}));
    }
    QARN_ASSIGN_OR_RETURN(restoreHash, hashStagedTable(ctx, stage, object.Name, object.Columns));
  }
  staged = true;
  return StagedTable{object.Name, physical, stage, std::move(restoreHash), std::move(object)};
}

Result<std::string> Store::hashStagedTable(const platform::Context& ctx, std::string_view stage,
                                           std::string_view table, const std::vector<Column>& columns) {
  std::string sql = "SELECT ";
  std::vector<ColumnProjection> projections;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    QARN_ASSIGN_OR_RETURN(ColumnProjection projection, projectColumn(table, columns[i]));
    if (i > 0) sql += ',';
    sql += QuoteIdentifier(columns[i].Name);
    if (projection.Type == kTypeJSONB) sql += "::text";
    projections.push_back(std::move(projection));
  }
  sql += " FROM " + q(stage) + " ORDER BY " + QuoteIdentifier(kOrdinalColumn);
  QARN_ASSIGN_OR_RETURN(pgclient::Rows rows, pool->Query(ctx, sql));
  protocol::Hasher hasher = protocol::NewTableHasher(table, columns);
  while (rows.Next()) {
    const std::vector<pgclient::Value>& values = rows.Values();
    if (values.size() != columns.size()) return Fail("PostgreSQL restore hash column count mismatch");
    for (std::size_t i = 0; i < values.size(); ++i) {
      QARN_TRY(hashRestoredValue(hasher, table, columns[i], projections[i], values[i]));
    }
  }
  QARN_TRY(rows.Err());
  return protocol::SumHex(hasher);
}

void Store::DropStages(const platform::Context& ctx, std::span<const StagedTable> tables,
                       const std::optional<FileStage>& fileStage) {
  for (const StagedTable& table : tables) dropTable(ctx, table.Stage);
  if (fileStage) {
    dropTable(ctx, fileStage->Chunks);
    dropTable(ctx, fileStage->Files);
  }
}

Result<void> Store::createStage(const platform::Context& ctx, const std::string& stage, const std::string& ddl) {
  // Nothing has been sent when no connection is to be had.
  QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, pool->Acquire(ctx));
  Result<void> created = conn->Exec(ctx, ddl);
  if (created || !created.error().sqlstate().empty()) return created;
  auto [cleanup, stop] = platform::WithTimeout(platform::Context::Background(), kCleanupTimeout);
  // Only once the server has ended the statement can a drop not overtake it.
  (void)conn->AwaitStatementEnd(cleanup);
  conn.Release();
  dropTable(cleanup, stage);
  return created;
}

void Store::dropTable(const platform::Context& ctx, std::string_view stage) {
  (void)pool->Exec(ctx, "DROP TABLE IF EXISTS " + q(stage) + " RESTRICT");
}

void Store::dropAfterFailure(std::string_view stage) {
  auto [cleanup, stop] = platform::WithTimeout(platform::Context::Background(), kCleanupTimeout);
  dropTable(cleanup, stage);
}

}  // namespace pgstore
