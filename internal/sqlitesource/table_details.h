// What a table's schema says beyond its manifest, for publishing it as a
// native PostgreSQL table: each column's declared type, default, collation
// and whether it is generated; whether the key is the row id (INTEGER PRIMARY
// KEY) and AUTOINCREMENT, with sqlite_sequence's value; the foreign keys of
// PRAGMA foreign_key_list; the CHECK constraints; the key directions of its
// indexes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/sqlitesource/table_sql.h"

namespace sqlitesource {

struct ColumnDetail {
  std::string Name;
  std::string DeclaredType;            // as written
  std::optional<std::string> Default;  // the DEFAULT expression as written
  std::string Collation;               // "BINARY" unless declared otherwise
  bool Generated = false;              // GENERATED ALWAYS AS (virtual or stored)
};

struct ForeignKey {
  std::string Parent;               // the referenced table, as written
  std::vector<std::string> From;    // the columns of this table
  std::vector<std::string> To;      // the parent's columns; its primary key when not written
  std::string OnUpdate, OnDelete;   // "NO ACTION", "RESTRICT", "SET NULL", "SET DEFAULT", "CASCADE"
};

struct TableDetails {
  std::string Table;
  std::vector<ColumnDetail> Columns;  // in column order
  std::string RowIDColumn;            // the INTEGER PRIMARY KEY column that is the row id; empty when none
  bool Autoincrement = false;
  std::optional<std::int64_t> Sequence;  // sqlite_sequence's value for the table
  std::vector<ForeignKey> ForeignKeys;   // in the order of PRAGMA foreign_key_list ids
  std::vector<CheckConstraint> Checks;
  std::map<std::string, std::vector<bool>> DescendingKeys;  // index name -> per key, DESC
};

class Connection;

// "read the schema of SQLite table %q: %w" on a read failure.
platform::Result<TableDetails> ReadTableDetails(Connection& connection, const platform::Context& ctx,
                                                const std::string& table);

}  // namespace sqlitesource
