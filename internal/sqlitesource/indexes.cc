/*
 * Sorts the indexes of one table into those that can be carried, each with a descriptor and its
 * SQL text, and those that cannot, each with a reason. ReadIndexes lists the indexes by name, then
 * reads the keys and the SQL of each, and for a partial index parses the condition out of that
 * SQL. An unsupported key or condition only sets that index aside, while a failed read of the
 * database ends the whole call with its error. All statements run on the caller's Hold, so they
 * see its connection's snapshot.
 */
#include "internal/sqlitesource/indexes.h"

#include <algorithm>
#include <string>

#include "internal/platform/format.h"
#include "internal/platform/sha256.h"
#include "internal/sqlitesource/names.h"
#include "internal/sqlitesource/partial_index.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {

namespace {

void bindText(sqlite3_stmt* statement, int i, const std::string& text) {
  // SQLITE_TRANSIENT has SQLite copy the bytes before the call returns, so the text need not
  // outlive it.
  sqlite3_bind_text64(statement, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

struct IndexEntry {
  std::string Name;
  bool Unique = false;
  std::string Origin;  // "c" CREATE INDEX, "u" UNIQUE constraint, "pk" PRIMARY KEY
  bool Partial = false;
};

platform::Result<std::vector<IndexEntry>> listIndexes(const Connection::Hold& hold, const std::string& table) {
  // The quotes around unique are needed because it is an SQL keyword; the order by name makes the
  // results come out the same on each run.
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT name, \"unique\", origin, partial "
                                                     "FROM pragma_index_list(?1, 'main') ORDER BY name"));
  bindText(statement.get(), 1, table);
  std::vector<IndexEntry> entries;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
    if (!row) return entries;
    entries.push_back({.Name = ColumnText(statement.get(), 0),
                       .Unique = sqlite3_column_int(statement.get(), 1) != 0,
                       .Origin = ColumnText(statement.get(), 2),
                       .Partial = sqlite3_column_int(statement.get(), 3) != 0});
  }
}

// The keys of an index, up to the first that cannot be carried.
struct IndexKeys {
  std::vector<protocol::IndexKey> Keys;
  std::string Unsupported;  // why a key cannot be carried; empty when all can
};

platform::Result<IndexKeys> readKeys(const Connection::Hold& hold, const std::string& index) {
  // Rows with key = 0 are columns that SQLite appends to find the table row, such as the row id;
  // they are not part of the index's declared key. The order by seqno keeps the keys in their
  // declared order, which matters for a key of several columns.
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT cid, name, coll FROM pragma_index_xinfo(?1, 'main') "
                                                     "WHERE key = 1 ORDER BY seqno"));
  bindText(statement.get(), 1, index);
  IndexKeys keys;
  // A reference into the result: setting it below also fills keys.Unsupported.
  std::string& reason = keys.Unsupported;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
    if (!row) return keys;
    const auto cid = sqlite3_column_int64(statement.get(), 0);
    const std::string column = ColumnText(statement.get(), 1);
    const std::string collation = ColumnText(statement.get(), 2);
    // An expression has no table column, so its cid is negative and its name is NULL; it is tested
    // before the collation for that reason.
    if (cid < 0) {
      reason = "a key is an expression";
    } else if (SameName(collation, "BINARY")) {
      keys.Keys.push_back({column, "identity"});
    } else if (SameName(collation, "NOCASE")) {
      keys.Keys.push_back({column, "ascii_casefold"});
    } else {
      reason = platform::Sprintf("key %q uses collation %s", {column, collation});
    }
    // Stops at the first unsupported key. Keys then holds only those before it, which does no harm
    // as ReadIndexes drops the descriptor once there is a reason.
    if (!reason.empty()) return keys;
  }
}

// The index's SQL text; empty for the index of a constraint.
platform::Result<std::string> indexSQL(const Connection::Hold& hold, const std::string& index) {
  QARN_ASSIGN_OR_RETURN(auto statement,
                        hold.Prepare("SELECT sql FROM main.sqlite_schema WHERE type = 'index' AND name = ?1"));
  bindText(statement.get(), 1, index);
  QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
  return row ? ColumnText(statement.get(), 0) : std::string();
}

// Predicates compare bytes in PostgreSQL: a column that compares otherwise in
// SQLite would change what the condition selects.
std::string predicateCollationReason(const Connection::Hold& hold, const protocol::TableManifest& table,
                                     const std::vector<protocol::IndexPredicate>& predicates) {
  for (const auto& predicate : predicates) {
    const char* collation = nullptr;
    // A failed lookup counts as a reason too, not as an error of the call. The || keeps SameName
    // from seeing the collation in that case, when it may still be null.
    if (sqlite3_table_column_metadata(hold.database(), "main", table.Name.c_str(), predicate.Column.c_str(), nullptr,
                                      &collation, nullptr, nullptr, nullptr) != SQLITE_OK ||
        !SameName(collation, "BINARY"))
      return platform::Sprintf("its condition compares column %q with collation %s",
                               {predicate.Column, collation ? collation : "unknown"});
  }
  return "";
}

protocol::SchemaObject schemaObject(const protocol::TableManifest& table, const IndexEntry& entry, std::string sql,
                                    protocol::IndexDescriptor descriptor) {
  protocol::SchemaObject object{.Name = entry.Name, .ObjectType = "index", .TableName = table.Name, .Active = true};
  // The digest must be taken before the next line moves the text away.
  object.SQLiteSQLSHA256 = platform::DigestHex(platform::Sha256Of(sql));
  object.SQLiteSQL = std::move(sql);
  object.Descriptor.Index = std::move(descriptor);
  return object;
}

}  // namespace

platform::Result<TableIndexes> ReadIndexes(const Connection::Hold& hold, const protocol::TableManifest& table) {
  TableIndexes indexes;
  QARN_ASSIGN_OR_RETURN(const auto entries, listIndexes(hold, table.Name));
  for (const auto& entry : entries) {
    // The index of a primary key appears in neither list.
    if (entry.Origin == "pk") continue;
    QARN_ASSIGN_OR_RETURN(auto keys, readKeys(hold, entry.Name));
    std::string reason = std::move(keys.Unsupported);
    protocol::IndexDescriptor descriptor{.Unique = entry.Unique, .Keys = std::move(keys.Keys)};
    QARN_ASSIGN_OR_RETURN(std::string sql, indexSQL(hold, entry.Name));
    // The condition is parsed only when the keys are supported, so a reason found there is kept
    // and is the one reported.
    if (reason.empty() && entry.Partial) {
      auto predicates = ParsePartialCondition(sql, table.Columns);
      if (predicates) {
        // The predicates are checked before they are moved into the descriptor. If a collation
        // rules them out, the descriptor is filled but never used.
        reason = predicateCollationReason(hold, table, *predicates);
        descriptor.Predicates = std::move(*predicates);
      } else {
        reason = predicates.error().message();
      }
    }
    if (reason.empty()) {
      indexes.Carried.push_back(schemaObject(table, entry, std::move(sql), std::move(descriptor)));
    } else {
      indexes.NotCarried.push_back({entry.Name, "index", table.Name, std::move(reason)});
    }
  }
  return indexes;
}

}  // namespace sqlitesource
