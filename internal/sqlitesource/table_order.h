// Source order of a table and the statements that read it in that order: row
// id order for a table with row id, the order of its primary key (directions
// and collations included) for a table without row id. Pages are found by
// key position, never by OFFSET, so each page costs the same wherever it is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/connection.h"

namespace sqlitesource {

// One column of the primary key of a table without row id, in key order.
struct KeyColumn {
  std::size_t Position = 0;  // in the manifest's Columns
  std::string Collation;     // the key's own collation
  bool Descending = false;
  bool ColumnCollation = false;  // the key compares with the column's declared collation
};

struct RowOrder {
  std::string RowID;            // the name the row id is read under; empty without row id
  std::vector<KeyColumn> Keys;  // without row id: the primary key
};

// The order of a table; an error when its columns hide its row id.
platform::Result<RowOrder> ReadRowOrder(const Connection::Hold& hold, const protocol::TableManifest& table);

// The first collation of the primary key of a table without row id that this
// reader does not know (SQLite's own are BINARY, NOCASE and RTRIM), if any.
platform::Result<std::optional<std::string>> UnknownKeyCollation(const Connection::Hold& hold,
                                                                 const std::string& table);

// The statements of a table in source order. Every one selects the manifest's
// columns in order; those of pages begin with the row id when the table has
// one, the cursor's position. Whole selects the columns alone, so that it
// can read a table of as many columns as SQLite allows (2,000).
struct TableQueries {
  std::string Whole;  // every row, the columns alone
  std::string First;  // the first page; ?1 is the row limit
  std::string After;  // the page after a position: ?1..?n the row id or key, ?n+1 the row limit
  std::string Span;   // with row id: the rows whose row id lies in [?1, ?2], the columns alone
};

TableQueries BuildTableQueries(const protocol::TableManifest& table, const RowOrder& order);

}  // namespace sqlitesource
