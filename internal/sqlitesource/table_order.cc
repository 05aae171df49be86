/*
 * Works out the order in which a table's rows are read and writes the SELECT statements that
 * follow it. ReadRowOrder settles the order from the schema: a row id name, or the key columns
 * with their directions and collations. BuildTableQueries turns that into SQL, using the same key
 * terms in ORDER BY and in the condition that resumes after a position. The two must agree, or a
 * page would skip or repeat rows at its edge. UnknownKeyCollation stands apart and tells whether a
 * key can be ordered at all.
 */
#include "internal/sqlitesource/table_order.h"

#include <algorithm>
#include <optional>

#include "internal/platform/format.h"
#include "internal/sqlitesource/names.h"

namespace sqlitesource {

namespace {

// One key column in comparisons and ORDER BY: bare when it compares with
// its column's own collation (so that SQLite seeks on the key), with an
// explicit COLLATE otherwise.
std::string keyTerm(const protocol::TableManifest& table, const KeyColumn& key) {
  std::string term = QuoteName(table.Columns[key.Position].Name);
  if (!key.ColumnCollation) term += " COLLATE " + QuoteName(key.Collation);
  return term;
}

// For a key of a, then b descending in a collation other than its column's, this gives "a", "b"
// COLLATE "NOCASE" DESC.
std::string orderBy(const protocol::TableManifest& table, const RowOrder& order) {
  if (!order.RowID.empty()) return order.RowID;
  std::string clause;
  for (const auto& key : order.Keys) {
    if (!clause.empty()) clause += ", ";
    clause += keyTerm(table, key) + (key.Descending ? " DESC" : "");
  }
  return clause;
}

// Rows after the key ?1..?n. With one direction and the columns' own
// collations a row value, on which SQLite seeks; otherwise the expanded
// comparison, led by a bound on the first key column that SQLite seeks on.
std::string afterKey(const protocol::TableManifest& table, const std::vector<KeyColumn>& keys) {
  // `keys` must not be empty, since front() is read here and below; ReadRowOrder refuses a table
  // whose key it cannot find.
  const bool rowValue = std::ranges::all_of(
      keys, [&](const KeyColumn& key) { return key.ColumnCollation && key.Descending == keys.front().Descending; });
  // SQLite numbers parameters from 1, so key column 0 binds to ?1.
  auto parameter = [](std::size_t i) { return "?" + std::to_string(i + 1); };
  if (rowValue) {
    std::string columns, parameters;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      columns += (i ? ", " : "") + keyTerm(table, keys[i]);
      parameters += (i ? ", " : "") + parameter(i);
    }
    return "(" + columns + ") " + (keys.front().Descending ? "<" : ">") + " (" + parameters + ")";
  }
  std::string expanded;
  // Built from the last key column outwards, each step wrapping the previous one as the tie-break.
  // For a ascending and b descending, it starts with "b" < ?2 and ends with ("a" > ?1 OR ("a" = ?1
  // AND "b" < ?2)). No comparison meets a NULL, because SQLite keeps the key columns of a table
  // without row id NOT NULL.
  for (std::size_t i = keys.size(); i-- > 0;) {
    const std::string term = keyTerm(table, keys[i]);
    const std::string beyond = term + (keys[i].Descending ? " < " : " > ") + parameter(i);
    expanded =
        expanded.empty() ? beyond : "(" + beyond + " OR (" + term + " = " + parameter(i) + " AND " + expanded + "))";
  }
  // The bound already follows from the expanded comparison, so it removes no row; it takes in
  // equality because rows that tie on the first column may still come after the position.
  const std::string lead = keyTerm(table, keys.front()) + (keys.front().Descending ? " <= " : " >= ") + parameter(0);
  return lead + " AND " + expanded;
}

// The name under which the row id can be read: "rowid", "_rowid_" or "oid",
// the first that no column hides.
std::optional<std::string> RowIDName(const std::vector<protocol::Column>& columns) {
  // A column of one of these names, in any case, takes the name over, and reading it would give
  // that column's values instead of the row id.
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    const bool hidden = std::ranges::any_of(columns, [&](const protocol::Column& c) { return SameName(c.Name, name); });
    if (!hidden) return name;
  }
  return std::nullopt;
}

}  // namespace

platform::Result<RowOrder> ReadRowOrder(const Connection::Hold& hold, const protocol::TableManifest& table) {
  RowOrder order;
  if (!table.WithoutRowID) {
    auto name = RowIDName(table.Columns);
    if (!name) return platform::Fail(platform::Error("columns named rowid, _rowid_ and oid hide its row id"));
    order.RowID = *name;
    return order;
  }
  // A table without row id is stored as its primary key index, so that index tells the real order;
  // key = 1 leaves out the other columns stored along with the key.
  QARN_ASSIGN_OR_RETURN(auto statement,
                        hold.Prepare("SELECT x.cid, x.\"desc\", x.coll FROM pragma_index_list(?1, 'main') l, "
                                     "pragma_index_xinfo(l.name, 'main') x "
                                     "WHERE l.origin = 'pk' AND x.key = 1 ORDER BY x.seqno"));
  sqlite3_bind_text64(statement.get(), 1, table.Name.data(), table.Name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
    if (!row) break;
    const auto cid = sqlite3_column_int64(statement.get(), 0);
    // The cid is matched against the manifest's CID and not used as an index; Position is the
    // place found in Columns.
    const auto column = std::ranges::find(table.Columns, cid, &protocol::Column::CID);
    if (column == table.Columns.end()) return platform::Fail(platform::Errorf("its key has no column %d", {cid}));
    KeyColumn key{.Position = static_cast<std::size_t>(column - table.Columns.begin()),
                  .Collation = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2)),
                  .Descending = sqlite3_column_int(statement.get(), 1) != 0};
    const char* declared = nullptr;
    if (sqlite3_table_column_metadata(hold.database(), "main", table.Name.c_str(), column->Name.c_str(), nullptr,
                                      &declared, nullptr, nullptr, nullptr) != SQLITE_OK)
      return platform::Fail(hold.Failure(SQLITE_ERROR));
    // False for PRIMARY KEY (a COLLATE NOCASE) on a column a declared without a collation: a bare
    // "a" would compare as BINARY there, so keyTerm must spell the collation out.
    key.ColumnCollation = SameName(declared, key.Collation);
    order.Keys.push_back(std::move(key));
  }
  if (order.Keys.empty()) return platform::Fail(platform::Error("no primary key found for a table without row id"));
  return order;
}

// Returns the first unfamiliar collation in key order, or nothing when all are built in or the
// query finds no key rows.
platform::Result<std::optional<std::string>> UnknownKeyCollation(const Connection::Hold& hold,
                                                                 const std::string& table) {
  QARN_ASSIGN_OR_RETURN(auto statement,
                        hold.Prepare("SELECT x.coll FROM pragma_index_list(?1, 'main') l, "
                                     "pragma_index_xinfo(l.name, 'main') x "
                                     "WHERE l.origin = 'pk' AND x.key = 1 ORDER BY x.seqno"));
  sqlite3_bind_text64(statement.get(), 1, table.data(), table.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
    if (!row) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const std::string collation = text == nullptr ? "" : text;
    if (!SameName(collation, "BINARY") && !SameName(collation, "NOCASE") && !SameName(collation, "RTRIM")) {
      return collation;
    }
  }
}

TableQueries BuildTableQueries(const protocol::TableManifest& table, const RowOrder& order) {
  std::string columns;
  for (std::size_t i = 0; i < table.Columns.size(); ++i) columns += (i ? ", " : "") + QuoteName(table.Columns[i].Name);
  const std::string from = " FROM main." + QuoteName(table.Name);
  // With a row id, the First and After statements put it ahead of the columns, so manifest column
  // i is result column i + 1; in Whole and Span it is result column i.
  const std::string select = "SELECT " + (order.RowID.empty() ? "" : order.RowID + ", ") + columns + from;
  const std::string sorted = " ORDER BY " + orderBy(table, order);

  // The row limit's parameter follows those of the position: ?2 after a row id, ?3 after a key of
  // two columns.
  const std::size_t positions = order.RowID.empty() ? order.Keys.size() : 1;
  const std::string after = order.RowID.empty() ? afterKey(table, order.Keys) : order.RowID + " > ?1";
  // Span is left empty without a row id, as such a table has no integer range to cut it by; its
  // BETWEEN takes in both ends, so neighbouring spans must not share a bound.
  return {.Whole = "SELECT " + columns + from + sorted,
          .First = select + sorted + " LIMIT ?1",
          .After = select + " WHERE " + after + sorted + " LIMIT ?" + std::to_string(positions + 1),
          .Span = order.RowID.empty() ? ""
                                      : "SELECT " + columns + from + " WHERE " + order.RowID + " BETWEEN ?1 AND ?2" +
                                            sorted};
}

}  // namespace sqlitesource
