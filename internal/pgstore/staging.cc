// Table staging: create the stage table, copy the verified pages, prove the
// row count and the table digest, read the table back into the restore digest.
// Any failure after the CREATE TABLE drops the stage table again, and so does
// a CREATE TABLE that the client gave up on (the server may have committed it).

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/platform/defer.h"
#include "internal/platform/format.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/page_copier.h"
#include "internal/pgstore/page_encoder.h"
#include "internal/pgstore/page_work.h"
#include "internal/pgstore/page_workers.h"
#include "internal/pgstore/projection.h"
#include "internal/pgstore/restore_hashing.h"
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

bool isStoreType(std::string_view type) {
  for (std::string_view known : {kTypeText, kTypeJSONB, kTypeSmallint, kTypeBigint, kTypeDouble, kTypeBytea}) {
    if (type == known) return true;
  }
  return false;
}

// The carrier the options give a column, if any; refused when it names no
// column, a column twice, a type outside the six or an envelope not in text.
Result<void> checkCarriers(const TableManifest& object, const StageOptions& options) {
  for (std::size_t i = 0; i < options.Carriers.size(); ++i) {
    const ColumnCarrier& carrier = options.Carriers[i];
    const auto refuse = [&](std::string_view why) {
      return Fail(platform::Sprintf("carrier of column %q of table %s: %s", {carrier.Column, object.Name, why}));
    };
    if (std::ranges::none_of(object.Columns, [&](const Column& c) { return c.Name == carrier.Column; })) {
      return refuse("no such column");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (options.Carriers[j].Column == carrier.Column) return refuse("given twice");
    }
    if (!isStoreType(carrier.Type)) return refuse(platform::Sprintf("unsupported type %q", {carrier.Type}));
    if (carrier.Envelope && carrier.Type != kTypeText) return refuse("the value envelope is text");
  }
  return {};
}

// The column's carrier from the options, or the mapped type of its declared type.
Result<ColumnProjection> columnProjection(std::string_view table, const Column& column, const StageOptions& options) {
  const auto carrier =
      std::ranges::find_if(options.Carriers, [&](const ColumnCarrier& c) { return c.Column == column.Name; });
  if (carrier == options.Carriers.end()) return projectColumn(table, column);
  return ColumnProjection{.Type = carrier->Type, .ParamsJSON = carrier->Envelope};
}

Result<StageLayout> stageLayout(std::string_view qualifiedStage, const TableManifest& object,
                                const StageOptions& options) {
  QARN_TRY(checkCarriers(object, options));
  StageLayout layout;
  layout.ddl = "CREATE TABLE " + std::string(qualifiedStage) + " (";
  for (const Column& column : object.Columns) {
    QARN_TRY(checkColumnName(object, column));
    QARN_ASSIGN_OR_RETURN(ColumnProjection projection, columnProjection(object.Name, column, options));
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

// Table and column names in order.
template <class Page>
Result<void> checkPageColumns(const Page& page, const TableManifest& object) {
  const std::vector<Column>& columns = object.Columns;
  if (page.Table != object.Name || page.Columns.size() != columns.size()) {
    return Fail("row page table or column count mismatch");
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (page.Columns[i] != columns[i].Name) return Fail("row page column order mismatch");
  }
  return {};
}

// The rows of a page, moved out of it.
std::vector<protocol::Row> takeRows(RowPage& page) { return std::move(page.Rows); }
TypedPage takeRows(TypedPage& page) { return page.TakeRows(); }

// Runs `copy` of a prepared page. Meanwhile, on a thread of its own, the
// page's values go into the table digest `table` and its rows are freed: the
// server copies while the client hashes, and the many small strings of an
// exchange page are gone before the next page is asked for.
template <class Page, class Copy>
Result<void> copyHashingAndFreeing(Page& page, protocol::Hasher& table, Copy&& copy) {
  // Moved into a value of its own: assigning {} would leave a string its buffer.
  std::jthread hashingAndFreeing([rows = takeRows(page), &table]() mutable {
    const auto freed = std::move(rows);
    HashPageValues(freed, table);
  });
  return copy();
}

// Hands the COPY of a prepared page to `copier`; meanwhile its values go
// into the table digest `table` and its rows are freed, so that the page
// being copied and the one prepared next do not both hold their rows.
template <class Page, class Copy>
void handHashingAndFreeing(Page& page, protocol::Hasher& table, PageCopier& copier, Copy&& copy) {
  copier.Hand(std::forward<Copy>(copy));
  const auto freed = takeRows(page);
  HashPageValues(freed, table);
}

// Waits for every copy handed to `copier` but the last `running`: the first
// failure among them, if any.
Result<void> awaitCopies(PageCopier& copier, std::size_t running) {
  while (copier.Pending() > running) QARN_TRY(copier.Await());
  return {};
}

// Where a page goes once prepared: its COPY stream and the COPY begun for it
// before the preparation, so that the server starts it meanwhile.
struct PageSlot {
  PageStream stream;
  std::optional<Result<pgclient::PooledConn>> begun;
};

}  // namespace

Result<std::string> StageColumnType(std::string_view table, const Column& column, const StageOptions& options) {
  QARN_ASSIGN_OR_RETURN(ColumnProjection projection, columnProjection(table, column, options));
  return std::move(projection.Type);
}

// Whether the next page is fetched and prepared while the current one is
// copied. A caller's exchange pages are taken one at a time: the page source
// is asked for the next page only once the page before has been copied. The
// typed pages of an in-process source are taken one ahead.
template <class Page>
constexpr bool kPrepareAhead = std::is_same_v<Page, TypedPage>;

// All rows of a page are checked (its digest included) and converted before
// any of them is sent; only the page's COPY statement goes first, so that the
// server starts the COPY meanwhile (a page that then fails gives up its COPY,
// and the connection with it). The values go into the table digest while the
// page is copied: that can no longer fail, and the digest is read only once
// every page is in. An invalid snapshot identifier fails the first COPY, once
// its page has been checked.
template <class Page>
Result<std::int64_t> Store::copyPages(const platform::Context& ctx, std::string_view snapshot,
                                      const TableManifest& object,
                                      const std::function<Result<Page>(const std::string&)>& fetch,
                                      const std::string& stage, const StageLayout& layout, protocol::Hasher& hasher,
                                      const StageOptions& options) {
  const Result<pgclient::UuidBytes> snapshotId = pgclient::ParseUuid(snapshot);
  const PageEncoder encoder(object.Name, object.Columns, layout.projections);
  std::vector<std::string> columnNames;
  for (const pgclient::CopyColumn& column : layout.copyColumns) columnNames.push_back(column.Name);
  PageWorkers& workers = PageWorkers::Shared();
  const auto beginCopy = [&]() -> Result<pgclient::PooledConn> {
    QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, pool->Acquire(ctx));
    QARN_TRY(conn->BeginCopyFrom(ctx, cfg.TargetSchema, stage, columnNames));
    return conn;
  };
  // Taken one ahead, a page is encoded into the slot its predecessor is not being copied from.
  std::array<PageSlot, kPrepareAhead<Page> ? 2 : 1> slots;
  const auto slotOf = [&](std::size_t index) -> PageSlot& { return slots[index % slots.size()]; };
  // The page at `cursor`, checked, hashed and encoded with the ordinals from
  // `firstOrdinal` on, its COPY begun before the work. A typed page taken
  // ahead begins its COPY on a second connection while the one before runs.
  const auto take = [&](const std::string& cursor, std::int64_t firstOrdinal, PageSlot& slot) -> Result<Page> {
    QARN_ASSIGN_OR_RETURN(Page page, fetch(cursor));
    QARN_TRY(checkPageColumns(page, object));
    if (RowCount(page) > 0 && snapshotId) slot.begun = beginCopy();
    QARN_TRY(preparePage(page, firstOrdinal, encoder, snapshotId ? *snapshotId : pgclient::UuidBytes{}, workers,
                         slot.stream));
    return page;
  };
  // The COPY of the page in `slot`, page `index` of `rows` rows after `firstRow` rows.
  const auto copy = [&](PageSlot& slot, std::size_t index, std::int64_t firstRow, std::int64_t rows) {
    return [&, index, firstRow, rows]() -> Result<void> {
      if (options.Copying) options.Copying(index, firstRow);
      Result<pgclient::PooledConn> conn = std::move(*slot.begun);
      slot.begun.reset();
      if (!conn) return Fail(std::move(conn).error());
      QARN_ASSIGN_OR_RETURN(const std::int64_t copied, (*conn)->SendCopyData(ctx, slot.stream.pieces));
      if (copied != rows) return Fail("COPY row count mismatch");
      return {};
    };
  };
  // Declared after the slots: it ends the copies that use them first.
  PageCopier copier;
  std::unordered_set<std::string> requested{""};
  std::int64_t count = 0;
  Result<Page> current = take("", 0, slotOf(0));
  for (std::size_t index = 0;; ++index) {
    // A copy's failure comes before that of the page taken meanwhile.
    if (!current) {
      QARN_TRY(awaitCopies(copier, 0));
      return Fail(std::move(current).error());
    }
    Page& page = *current;
    const std::string next = page.NextCursor;
    const bool repeated = !next.empty() && !requested.insert(next).second;
    const auto rows = static_cast<std::int64_t>(RowCount(page));
    // Whether the next page is prepared while this one is copied.
    const bool ahead = kPrepareAhead<Page> && rows > 0 && !next.empty() && !repeated;
    if (rows > 0) {
      if (!snapshotId) return Fail(snapshotId.error());
      auto pageCopy = copy(slotOf(index), index, count, rows);
      if (ahead) {
        handHashingAndFreeing(page, hasher, copier, std::move(pageCopy));
      } else {
        // A page with none prepared behind it (an exchange page, a table's
        // last or only page) is copied on this thread, which would only wait
        // for the copier, once the copies before it have ended.
        QARN_TRY(awaitCopies(copier, 0));
        QARN_TRY(copyHashingAndFreeing(page, hasher, pageCopy));
      }
    }
    // The next page goes into the slot of the page before this one: that
    // page's copy must have ended.
    QARN_TRY(awaitCopies(copier, ahead ? 1 : 0));
    count += rows;
    if (next.empty()) return count;
    if (repeated) return Fail("QARN cursor repeated or cycled");
    current = take(next, count, slotOf(index + 1));
  }
}

Result<StagedTable> Store::StageTable(const platform::Context& ctx, std::string_view snapshot,
                                      TableManifest object, const PageSource& fetch) {
  return stageTable(ctx, snapshot, std::move(object), fetch, StageOptions{});
}

Result<StagedTable> Store::StageTable(const platform::Context& ctx, std::string_view snapshot,
                                      TableManifest object, const PageSource& fetch, const StageOptions& options) {
  return stageTable(ctx, snapshot, std::move(object), fetch, options);
}

Result<StagedTable> Store::StageTable(const platform::Context& ctx, std::string_view snapshot,
                                      TableManifest object, const TypedPageSource& fetch,
                                      const StageOptions& options) {
  return stageTable(ctx, snapshot, std::move(object), fetch, options);
}

template <class Page>
Result<StagedTable> Store::stageTable(const platform::Context& ctx, std::string_view snapshot, TableManifest object,
                                      const std::function<Result<Page>(const std::string&)>& fetch,
                                      const StageOptions& options) {
  if (object.ObjectType != "table") return Fail("only tables can be staged");
  const std::string stage = stageName("table");
  const std::string physical = physicalName(object.Name);
  QARN_ASSIGN_OR_RETURN(const StageLayout layout, stageLayout(q(stage), object, options));
  QARN_TRY(createStage(ctx, stage, layout.ddl));

  platform::Defer dropOnFailure([&] { dropAfterFailure(stage); });
  protocol::Hasher hasher = protocol::NewTableHasher(object.Name, object.Columns);
  std::string restoreHash;
  if (object.DataExcluded) {
    if (object.RowCount != 0 || protocol::SumHex(hasher) != object.ContentSHA256) {
      return Fail(platform::Sprintf("excluded table %s is not an empty canonical table", {object.Name}));
    }
    restoreHash = object.ContentSHA256;
  } else {
    QARN_ASSIGN_OR_RETURN(const std::int64_t count,
                          copyPages(ctx, snapshot, object, fetch, stage, layout, hasher, options));
    if (count != object.RowCount) {
      return Fail(platform::Sprintf("table %s row count=%d expected=%d", {object.Name, count, object.RowCount}));
    }
    if (options.ContentDigest) {
      QARN_ASSIGN_OR_RETURN(object.ContentSHA256, options.ContentDigest());
    }
    if (protocol::SumHex(hasher) != object.ContentSHA256) {
      return Fail(platform::Sprintf("table %s hash mismatch", {object.Name}));
    }
    QARN_ASSIGN_OR_RETURN(restoreHash, hashStagedTable(ctx, stage, object.Name, object.Columns, layout));
  }
  dropOnFailure.Dismiss();
  return StagedTable{object.Name, physical, stage, std::move(restoreHash), std::move(object)};
}

Result<std::string> Store::hashStagedTable(const platform::Context& ctx, std::string_view stage,
                                           std::string_view table, const std::vector<Column>& columns,
                                           const StageLayout& layout) {
  const std::vector<ColumnProjection>& projections = layout.projections;
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += QuoteIdentifier(columns[i].Name);
    if (projections[i].Type == kTypeJSONB) sql += "::text";
  }
  sql += " FROM " + q(stage) + " ORDER BY " + QuoteIdentifier(kOrdinalColumn);
  // Read by binary COPY, each row hashed a batch behind the reading.
  RestoreHashing hashing(table, columns, projections);
  QARN_TRY(pool->CopyTo(ctx, sql, [&](const pgclient::CopyRow& row) -> Result<void> {
    if (row.Fields.size() != columns.size()) return Fail("PostgreSQL restore hash column count mismatch");
    return hashing.Add(row);
  }));
  return hashing.Finish();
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
  auto [cleanup, stop] = CleanupContext();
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
  auto [cleanup, stop] = CleanupContext();
  dropTable(cleanup, stage);
}

}  // namespace pgstore
