// A source table in the exchange form, built from plain values: the manifest
// with its row count and content digest, and the rows in pages with their
// digests and cursors, ready for Store::StageTable. A caller who holds its
// rows as plain values need not write the exchange text forms (records.h) or
// compute any digest (digest.h).
//
//   QARN_ASSIGN_OR_RETURN(const SourceTable source, BuildSourceTable("items", columns, rows));
//   QARN_ASSIGN_OR_RETURN(const StagedTable staged,
//                         store.StageTable(ctx, snapshot, source.Manifest, source.Fetch()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qarn/pgstore/records.h"
#include "qarn/pgstore/result.h"

namespace qarn::pgstore {

// The bytes of a blob value, told apart from a text.
struct Blob {
  std::string Bytes;
};

// One value of a plain row: NULL (std::monostate), an integer, a real, a text
// or a blob.
using PlainValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using PlainRow = std::vector<PlainValue>;

// The exchange form of a value: "null" with ""; "integer" in decimal; "real"
// as its IEEE-754 bits in 16 lower-case hexadecimal digits (-0.0 and NaN
// payloads kept); "text" as is; "blob" in padded standard base64.
SQLiteValue ToSQLiteValue(const PlainValue& value);

struct SourceTable {
  TableManifest Manifest;
  // Pages[0] is served for the cursor "", each later page for the NextCursor
  // of the one before; the last has an empty NextCursor.
  std::vector<RowPage> Pages;

  // A page source serving Pages; an unknown cursor is an error. It refers to
  // this SourceTable, which must outlive it and not change meanwhile.
  PageSource Fetch() const;
};

// The manifest names `table` with ObjectType "table" and the given columns,
// its PrimaryKey lists the columns whose PrimaryKey position is above 0 in
// that order, and RowCount and ContentSHA256 describe `rows`. The rows go
// into pages of at most `rowsPerPage` rows in their order; without rows there
// is one empty page. Fails with "row %d has %d values for %d columns"
// (counted from 0) for a row of another width, or "rows per page must be at
// least 1".
Result<SourceTable> BuildSourceTable(std::string table, std::vector<Column> columns,
                                     std::span<const PlainRow> rows, std::size_t rowsPerPage = 1000);

}  // namespace qarn::pgstore
