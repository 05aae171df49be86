// The PostgreSQL column type of a source column, chosen from its declared
// SQLite type and two fixed sets of "table.column" keys: one of "text",
// "jsonb", "smallint", "bigint", "double precision" and "bytea". Pure;
// safe from any thread.
#pragma once

#include "internal/pgstore/mapping.h"
#include "internal/pgstore/types.h"
#include "qarn/pgstore/records.h"
#include "qarn/pgstore/result.h"

namespace qarn::pgstore {

// The six type names, as written into DDL.
using ::pgstore::kTypeBigint;
using ::pgstore::kTypeBytea;
using ::pgstore::kTypeDouble;
using ::pgstore::kTypeJSONB;
using ::pgstore::kTypeSmallint;
using ::pgstore::kTypeText;

// The type of `column` of source table `table`, or "unsupported SQLite
// declared type %q for %s" naming the declared type and "table.column".
// Reads the column's Name and DeclaredType only.
using ::pgstore::postgresType;

// The "table.column" keys of the JSON columns stored as jsonb, and of the
// numeric columns that hold fractions (double precision).
using ::pgstore::businessJSONB;
using ::pgstore::floatingNumbers;

}  // namespace qarn::pgstore
