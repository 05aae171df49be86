#include "internal/sqlitesource/page_query.h"

#include <algorithm>

#include "internal/platform/defer.h"
#include "internal/platform/format.h"
#include "internal/protocol/hash.h"
#include "internal/sqlitesource/cursor.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {

namespace {

std::size_t withSlack(std::size_t size) { return size + size / 8; }

}  // namespace

platform::Result<PageQuery> PageQuery::Prepare(const Connection::Hold& hold, const protocol::TableManifest& table,
                                               std::int64_t pageRows, std::int64_t pageBytes) {
  PageQuery query;
  query.table = table.Name;
  for (const auto& column : table.Columns) query.columns.push_back(column.Name);
  query.pageRows = pageRows;
  query.pageBytes = pageBytes;
  QARN_ASSIGN_OR_RETURN(query.order, ReadRowOrder(hold, table));
  const auto statements = BuildTableQueries(table, query.order);
  QARN_ASSIGN_OR_RETURN(query.first, hold.Prepare(statements.First));
  QARN_ASSIGN_OR_RETURN(query.after, hold.Prepare(statements.After));
  return query;
}

void PageQuery::Release(const Connection::Hold&) {
  first.reset();
  after.reset();
}

platform::Result<void> PageQuery::bindPosition(const std::string& cursor) {
  if (!order.RowID.empty()) {
    QARN_ASSIGN_OR_RETURN(const auto rowID, ParseRowIDCursor(cursor));
    sqlite3_bind_int64(after.get(), 1, rowID);
    return {};
  }
  auto key = ParseKeyCursor(cursor, order.Keys.size());
  if (!key) return platform::Fail(std::move(key).error());
  for (std::size_t i = 0; i < key->size(); ++i) {
    if (!BindValue(after.get(), static_cast<int>(i + 1), (*key)[i]))
      return platform::Fail(platform::Errorf("malformed page cursor %q", {cursor}));
  }
  return {};
}

// The cursor after the page's last row.
std::string PageQuery::cursorAfter(std::int64_t lastRowID, const pgstore::TypedPage& page) const {
  if (!order.RowID.empty()) return RowIDCursor(lastRowID);
  const auto last = page.Row(page.RowCount() - 1);
  std::vector<protocol::SQLiteValue> key;
  for (const auto& column : order.Keys) key.push_back(pgstore::ExchangeValue(page, last[column.Position]));
  return KeyCursor(key);
}

void PageQuery::reserveLikeFirstRow(pgstore::TypedPage& page) const {
  const std::size_t rows =
      std::min(static_cast<std::size_t>(pageRows), static_cast<std::size_t>(pageBytes) / page.MemoryBytes() + 1);
  page.Reserve(page.ValueCount() * rows, rows, page.ByteCount() * rows);
}

platform::Result<pgstore::TypedPage> PageQuery::Read(const Connection::Hold& hold, const std::string& cursor) {
  sqlite3_stmt* statement = cursor.empty() ? first.get() : after.get();
  platform::Defer reset([statement] {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  });
  if (!cursor.empty()) QARN_TRY(bindPosition(cursor));
  // One row more than the page holds tells whether a page follows.
  sqlite3_bind_int64(statement, sqlite3_bind_parameter_count(statement), pageRows + 1);

  pgstore::TypedPage page;
  page.Table = table;
  page.Columns = columns;
  // Pages of a table are much alike: room for what the one before held, and
  // an eighth more, as later texts may be longer (a buffer that outgrows its
  // room doubles it).
  page.Reserve(withSlack(previous.values), withSlack(previous.rows), withSlack(previous.bytes));
  const int offset = order.RowID.empty() ? 0 : 1;
  const int width = static_cast<int>(columns.size());
  const auto bound = static_cast<std::size_t>(pageBytes);
  std::int64_t lastRowID = 0;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement));
    if (!row) break;
    // A row that follows a full page starts the next one.
    if (static_cast<std::int64_t>(page.RowCount()) == pageRows || page.MemoryBytes() >= bound) {
      page.NextCursor = cursorAfter(lastRowID, page);
      break;
    }
    for (int i = 0; i < width; ++i) AddColumnValue(page, statement, offset + i);
    page.EndRow();
    // The first page of a table: room for as many rows like its first as the bounds let in.
    if (previous.rows == 0 && page.RowCount() == 1) reserveLikeFirstRow(page);
    if (offset == 1) lastRowID = sqlite3_column_int64(statement, 0);
  }
  previous = {page.ValueCount(), page.RowCount(), page.ByteCount()};
  page.PageSHA256 = pgstore::HashTypedPage(page);
  return page;
}

}  // namespace sqlitesource
