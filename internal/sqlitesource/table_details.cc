#include "internal/sqlitesource/table_details.h"

#include <algorithm>

#include "internal/platform/format.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/names.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {
namespace {

using platform::Result;

// SQLITE_TRANSIENT makes SQLite take its own copy, so `text` may go away before the statement is
// stepped.
void bindText(sqlite3_stmt* statement, int i, const std::string& text) {
  sqlite3_bind_text64(statement, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Runs `sql` with `name` bound to ?1 and hands each row to `row`.
template <typename RowFn>
Result<void> eachRow(const Connection::Hold& hold, const std::string& sql, const std::string& name, RowFn row) {
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare(sql));
  bindText(statement.get(), 1, name);
  for (;;) {
    // A failure here can follow rows already handed over, so what `row` has gathered counts only
    // when the whole call succeeds.
    QARN_ASSIGN_OR_RETURN(const bool more, hold.Step(statement.get()));
    if (!more) return {};
    row(statement.get());
  }
}

// Falls back to BINARY, SQLite's default, when the lookup fails, so a column whose metadata cannot
// be read does not fail the table.
std::string collationOf(const Connection::Hold& hold, const std::string& table, const std::string& column) {
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(hold.database(), "main", table.c_str(), column.c_str(), nullptr, &collation,
                                    nullptr, nullptr, nullptr) != SQLITE_OK ||
      collation == nullptr)
    return "BINARY";
  return collation;
}

// Fills details.Columns and leaves in `key` the primary key's column names in key order, which may
// differ from column order: for columns a, b with PRIMARY KEY (b, a), pk is 2 for a and 1 for b,
// and sorting the pairs gives b, a. A pk of 0 marks a column outside the key.
Result<void> readColumns(const Connection::Hold& hold, TableDetails& details, std::vector<std::string>& key) {
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  QARN_TRY(eachRow(hold, "SELECT name, type, dflt_value, hidden, pk FROM pragma_table_xinfo(?1, 'main') ORDER BY cid",
                   details.Table, [&](sqlite3_stmt* s) {
                     ColumnDetail column{.Name = ColumnText(s, 0), .DeclaredType = ColumnText(s, 1)};
                     // A NULL here means that no DEFAULT was written; DEFAULT NULL arrives as the
                     // text NULL and is kept.
                     if (sqlite3_column_type(s, 2) != SQLITE_NULL) column.Default = ColumnText(s, 2);
                     // In table_xinfo, hidden is 2 for a virtual generated column and 3 for a
                     // stored one; 1 is a hidden column of a virtual table, which is not
                     // generated.
                     column.Generated = sqlite3_column_int(s, 3) == 2 || sqlite3_column_int(s, 3) == 3;
                     if (sqlite3_column_int64(s, 4) > 0) keyed.emplace_back(sqlite3_column_int64(s, 4), column.Name);
                     details.Columns.push_back(std::move(column));
                   }));
  std::ranges::sort(keyed);
  for (auto& [position, name] : keyed) key.push_back(std::move(name));
  for (ColumnDetail& column : details.Columns) column.Collation = collationOf(hold, details.Table, column.Name);
  return {};
}

// A table with row id whose primary key is one column declared INTEGER and
// has no index of its own ("INTEGER PRIMARY KEY DESC" has one: it is not the
// row id).
Result<void> readRowID(const Connection::Hold& hold, TableDetails& details, const std::vector<std::string>& key) {
  // A key of several columns, or none, is never the row id, so RowIDColumn stays empty.
  if (key.size() != 1) return {};
  bool withoutRowID = false, keyIndex = false;
  // Given the table's name, the pragma lists that table alone instead of every one.
  QARN_TRY(eachRow(hold, "SELECT wr FROM pragma_table_list(?1) WHERE schema = 'main'", details.Table,
                   [&](sqlite3_stmt* s) { withoutRowID = sqlite3_column_int(s, 0) != 0; }));
  QARN_TRY(eachRow(hold, "SELECT 1 FROM pragma_index_list(?1, 'main') WHERE origin = 'pk'", details.Table,
                   [&](sqlite3_stmt*) { keyIndex = true; }));
  // The find cannot miss: readColumns took the key's name from these same columns.
  const auto column = std::ranges::find(details.Columns, key.front(), &ColumnDetail::Name);
  // The type must be exactly INTEGER, whatever its case: a key declared INT or BIGINT is an
  // ordinary column beside the row id.
  if (!withoutRowID && !keyIndex && SameName(column->DeclaredType, "INTEGER")) details.RowIDColumn = key.front();
  return {};
}

// sqlite_sequence exists only once the database has had an AUTOINCREMENT table, and preparing a
// query on a missing table fails, hence the look into sqlite_schema first. Sequence stays unset
// when the table has no row there, as before its first insert.
Result<void> readSequence(const Connection::Hold& hold, TableDetails& details) {
  bool exists = false;
  QARN_TRY(eachRow(hold, "SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND name = ?1", "sqlite_sequence",
                   [&](sqlite3_stmt*) { exists = true; }));
  if (!exists) return {};
  return eachRow(hold, "SELECT seq FROM main.sqlite_sequence WHERE name = ?1", details.Table,
                 [&](sqlite3_stmt* s) { details.Sequence = sqlite3_column_int64(s, 0); });
}

// The key columns of `table` in key order, for a foreign key that names no parent columns; empty
// when the parent does not exist or declares no primary key.
Result<std::vector<std::string>> primaryKeyOf(const Connection::Hold& hold, const std::string& table) {
  std::vector<std::pair<std::int64_t, std::string>> keyed;
  QARN_TRY(eachRow(hold, "SELECT pk, name FROM pragma_table_info(?1, 'main') WHERE pk > 0", table,
                   [&](sqlite3_stmt* s) { keyed.emplace_back(sqlite3_column_int64(s, 0), ColumnText(s, 1)); }));
  std::ranges::sort(keyed);
  std::vector<std::string> key;
  for (auto& [position, name] : keyed) key.push_back(std::move(name));
  return key;
}

Result<void> readForeignKeys(const Connection::Hold& hold, TableDetails& details) {
  std::map<std::int64_t, ForeignKey> keys;
  std::map<std::int64_t, bool> implicitTo;
  QARN_TRY(eachRow(hold,
                   "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?1, "
                   "'main') ORDER BY id, seq",
                   details.Table, [&](sqlite3_stmt* s) {
                     ForeignKey& key = keys[sqlite3_column_int64(s, 0)];
                     key.Parent = ColumnText(s, 1);
                     key.From.push_back(ColumnText(s, 2));
                     // The parent column is NULL when the reference names none, as in REFERENCES
                     // p. The placeholders pushed into To are then replaced as a whole by the
                     // parent's primary key below.
                     if (sqlite3_column_type(s, 3) == SQLITE_NULL) implicitTo[sqlite3_column_int64(s, 0)] = true;
                     key.To.push_back(ColumnText(s, 3));
                     key.OnUpdate = ColumnText(s, 4);
                     key.OnDelete = ColumnText(s, 5);
                   }));
  for (auto& [id, key] : keys) {
    if (implicitTo[id]) {
      QARN_ASSIGN_OR_RETURN(key.To, primaryKeyOf(hold, key.Parent));
    }
    details.ForeignKeys.push_back(std::move(key));
  }
  return {};
}

// Records an index only when at least one of its keys is descending, so an index missing from the
// map is ascending throughout. An index on (a, b DESC) gives {false, true}. The filter key = 1
// drops the columns SQLite appends to find the row, which are not part of the declared key.
Result<void> readDescendingKeys(const Connection::Hold& hold, TableDetails& details) {
  std::vector<std::string> indexes;
  QARN_TRY(eachRow(hold, "SELECT name FROM pragma_index_list(?1, 'main')", details.Table,
                   [&](sqlite3_stmt* s) { indexes.push_back(ColumnText(s, 0)); }));
  for (const std::string& index : indexes) {
    std::vector<bool> descending;
    bool any = false;
    QARN_TRY(eachRow(hold, "SELECT \"desc\" FROM pragma_index_xinfo(?1, 'main') WHERE key = 1 ORDER BY seqno", index,
                     [&](sqlite3_stmt* s) {
                       descending.push_back(sqlite3_column_int(s, 0) != 0);
                       any = any || descending.back();
                     }));
    if (any) details.DescendingKeys[index] = std::move(descending);
  }
  return {};
}

Result<void> readTableSQL(const Connection::Hold& hold, TableDetails& details) {
  std::string sql;
  QARN_TRY(eachRow(hold, "SELECT sql FROM main.sqlite_schema WHERE type = 'table' AND name = ?1", details.Table,
                   [&](sqlite3_stmt* s) { sql = ColumnText(s, 0); }));
  TableSQLFacts facts = ReadTableSQL(sql);
  details.Checks = std::move(facts.Checks);
  details.Autoincrement = facts.Autoincrement;
  return {};
}

Result<TableDetails> readDetails(const Connection::Hold& hold, const std::string& table) {
  TableDetails details{.Table = table};
  std::vector<std::string> key;
  QARN_TRY(readColumns(hold, details, key));
  QARN_TRY(readRowID(hold, details, key));
  QARN_TRY(readTableSQL(hold, details));
  if (details.Autoincrement) QARN_TRY(readSequence(hold, details));
  QARN_TRY(readForeignKeys(hold, details));
  QARN_TRY(readDescendingKeys(hold, details));
  return details;
}

}  // namespace

// A context that has already ended is reported as it is, before the connection is taken and
// without the table's name.
Result<TableDetails> ReadTableDetails(Connection& connection, const platform::Context& ctx,
                                      const std::string& table) {
  if (auto err = ctx.err()) return platform::Fail(*err);
  Connection::Hold hold(connection, ctx);
  auto details = readDetails(hold, table);
  if (!details) return platform::Fail(platform::Errorf("read the schema of SQLite table %q: %w", {table, details.error()}));
  return details;
}

}  // namespace sqlitesource
