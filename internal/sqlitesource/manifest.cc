/*
 * Builds a table's manifest from SQLite's own description of its columns. DescribeTable fills in
 * what its caller already knows, then gets the columns from ReadColumns and derives the key order
 * from them with primaryKey. A failure at either level comes back as an error, and no half-filled
 * manifest is returned.
 */
#include "internal/sqlitesource/manifest.h"

#include <algorithm>
#include <optional>

#include "internal/platform/format.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {

namespace {

// The pk value counts from 1 in key order and is 0 for a column outside the key. With columns a, b
// and PRIMARY KEY (b, a), a has 2 and b has 1, so the result is b, a. A table without a declared
// key gives an empty list.
std::vector<std::string> primaryKey(const std::vector<protocol::Column>& columns) {
  std::vector<const protocol::Column*> keyed;
  for (const auto& column : columns)
    if (column.PrimaryKey > 0) keyed.push_back(&column);
  std::ranges::sort(keyed, {}, &protocol::Column::PrimaryKey);
  std::vector<std::string> names;
  for (const auto* column : keyed) names.push_back(column->Name);
  return names;
}

}  // namespace

platform::Result<std::vector<protocol::Column>> ReadColumns(const Connection::Hold& hold, const std::string& table) {
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
                                                     "FROM pragma_table_xinfo(?1, 'main') ORDER BY cid"));
  sqlite3_stmt* s = statement.get();
  // The name is bound as a value, so it needs no quoting here, unlike names written into SQL text.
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

platform::Result<protocol::TableManifest> DescribeTable(const Connection::Hold& hold, const std::string& table,
                                                        const std::string& sql, bool withoutRowID) {
  protocol::TableManifest manifest{.Name = table, .ObjectType = "table", .TableName = table, .SQL = sql};
  manifest.UsesRowID = !withoutRowID;
  manifest.WithoutRowID = withoutRowID;
  auto columns = ReadColumns(hold, table);
  if (!columns) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table, columns.error()}));
  manifest.Columns = std::move(*columns);
  // Reads manifest.Columns, so it must follow the move above.
  manifest.PrimaryKey = primaryKey(manifest.Columns);
  if (withoutRowID) manifest.OrderBy = manifest.PrimaryKey;
  return manifest;
}

}  // namespace sqlitesource
