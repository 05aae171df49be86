// The carrier of every column: the PostgreSQL type the stage table holds the
// column's values in, chosen from what the column holds (the catalog's
// content counts) and SQLite's type affinity of its declared type, so that
// every value comes back exactly. Pure: nothing is read or written.
//
//   what the declared type maps to in the store, when that holds every value
//   exactly (BOOLEAN holding 0 and 1: smallint); otherwise:
//   only integers                      bigint
//   only reals                         double precision
//   integers and reals, every integer
//   exactly a double (|i| <= 2^53)     double precision (integers come back as reals)
//   only text                          text
//   only blobs                         bytea
//   only nulls, or no rows             the carrier of the declared type's affinity
//   any other mix of kinds             text in the value envelope (kind and value together)
//
// Text with a NUL byte or that is not UTF-8 cannot be carried: PostgreSQL
// text holds neither, and nothing is changed to make it fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgstore/staging.h"
#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {

// The carrier of a column that holds several kinds: text in the value envelope.
inline constexpr std::string_view kEnvelopeCarrier = "value envelope";

// SQLite's type affinity of a declared type, by SQLite's five rules in order.
enum class Affinity { Integer, Text, Blob, Real, Numeric };
Affinity AffinityOf(std::string_view declared);
const char* AffinityName(Affinity affinity);  // "INTEGER", "TEXT", "BLOB", "REAL", "NUMERIC"

// A carrier asked for on the command line: --carrier TABLE.COLUMN=TYPE.
struct CarrierChoice {
  std::string Table;
  std::string Column;
  std::string Type;  // one of the store's six types
};

// "TABLE.COLUMN=TYPE", split at the last "." before the "=" (table names
// may hold dots, so a column name with a dot cannot be named); the error
// says what is wrong.
platform::Result<CarrierChoice> ParseCarrierChoice(std::string_view text);

struct ColumnCarrierPlan {
  std::string Column;
  std::string Declared;  // as the table declares it
  std::string Kinds;     // what it holds: "integer 3, real 2, null 1"; "no values"
  std::string Carrier;   // one of the store's six types or kEnvelopeCarrier; empty when it cannot be carried
  std::string Why;       // why this carrier, or why none
};

// The carriers of one table, and the manifest and options to stage it with.
struct TableCarriers {
  std::string Table;
  std::vector<ColumnCarrierPlan> Columns;  // in column order
  // One message per column that cannot be carried, in column order (a
  // --carrier is taken as given: the staging refuses a value it cannot hold):
  // `column "v": 2 texts PostgreSQL cannot hold, the first in row 2 (row id 2): a NUL byte`.
  std::vector<std::string> Problems;
  std::string FirstProblemColumn;
  std::int64_t FirstProblemRow = 0;  // from 1; 0 when the problem is no one row's
  // The manifest for the store: each column's declared type is one that maps
  // to its carrier (INTEGER, REAL, TEXT, BLOB, JSON, BOOLEAN); the digests do
  // not cover declared types.
  protocol::TableManifest Carried;
  pgstore::StageOptions Options;  // the envelope, and carriers no declared type maps to here
  sqlitesource::TableContent Content;  // the catalog's counts of the table's values
};

// The plans of the catalog's tables, in its order. A choice naming no table
// of the catalog or no column of its table: "--carrier %s.%s: no such %s".
platform::Result<std::vector<TableCarriers>> PlanCarriers(const sqlitesource::Catalog& catalog,
                                                          const std::vector<CarrierChoice>& choices);

// The catalog's indexes as the carriers allow: a NOCASE key on a column not
// carried as text compares as the values themselves (NOCASE changes nothing
// but text), and an index whose condition compares a column that is not
// carried as text is moved to the catalog's objects not carried.
void CarryIndexes(sqlitesource::Catalog& catalog, const std::vector<TableCarriers>& plans);

}  // namespace qarnstage
