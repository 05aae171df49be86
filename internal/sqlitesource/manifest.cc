#include "internal/sqlitesource/manifest.h"

#include <algorithm>
#include <optional>

#include "internal/platform/format.h"
#include "internal/protocol/hash.h"
#include "internal/sqlitesource/table_order.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {

namespace {

std::vector<std::string> primaryKey(const std::vector<protocol::Column>& columns) {
  std::vector<const protocol::Column*> keyed;
  for (const auto& column : columns)
    if (column.PrimaryKey > 0) keyed.push_back(&column);
  std::ranges::sort(keyed, {}, &protocol::Column::PrimaryKey);
  std::vector<std::string> names;
  for (const auto* column : keyed) names.push_back(column->Name);
  return names;
}

// RowCount, ContentSHA256 and EstimatedBytes from one pass over the rows.
platform::Result<void> digestRows(const Connection::Hold& hold, protocol::TableManifest& table) {
  QARN_ASSIGN_OR_RETURN(const auto order, ReadRowOrder(hold, table));
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare(BuildTableQueries(table, order).Whole));
  const int columns = static_cast<int>(table.Columns.size());
  auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
    if (!row) break;
    for (int i = 0; i < columns; ++i) table.EstimatedBytes += HashColumnValue(hasher, statement.get(), i);
    ++table.RowCount;
  }
  table.ContentSHA256 = protocol::SumHex(hasher);
  return {};
}

}  // namespace

platform::Result<std::vector<protocol::Column>> ReadColumns(const Connection::Hold& hold, const std::string& table) {
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
                                                     "FROM pragma_table_xinfo(?1, 'main') ORDER BY cid"));
  sqlite3_stmt* s = statement.get();
  sqlite3_bind_text64(s, 1, table.data(), table.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  std::vector<protocol::Column> columns;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(s));
    if (!row) break;
    columns.push_back({.CID = sqlite3_column_int64(s, 0),
                       .Name = ColumnText(s, 1),
                       .DeclaredType = ColumnText(s, 2),
                       .NotNull = sqlite3_column_int64(s, 3) != 0,
                       .DefaultValue = sqlite3_column_type(s, 4) == SQLITE_NULL
                                           ? std::nullopt
                                           : std::optional<std::string>(ColumnText(s, 4)),
                       .PrimaryKey = sqlite3_column_int64(s, 5),
                       .Hidden = sqlite3_column_int64(s, 6)});
  }
  if (columns.empty()) return platform::Fail(platform::Errorf("no table %q in the SQLite database", {table}));
  return columns;
}

platform::Result<protocol::TableManifest> BuildManifest(const Connection::Hold& hold, const std::string& table,
                                                        const std::string& sql, bool withoutRowID) {
  protocol::TableManifest manifest{.Name = table, .ObjectType = "table", .TableName = table, .SQL = sql};
  manifest.UsesRowID = !withoutRowID;
  manifest.WithoutRowID = withoutRowID;
  auto built = [&]() -> platform::Result<void> {
    QARN_ASSIGN_OR_RETURN(manifest.Columns, ReadColumns(hold, table));
    manifest.PrimaryKey = primaryKey(manifest.Columns);
    if (withoutRowID) manifest.OrderBy = manifest.PrimaryKey;
    return digestRows(hold, manifest);
  }();
  if (!built) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table, built.error()}));
  return manifest;
}

}  // namespace sqlitesource
