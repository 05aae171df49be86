// Projection of source values into the values written to PostgreSQL columns,
// and restoration of the values read back into source values. The column's
// mapped type (mapping.h) decides; column "value" of table "_params" holds
// every kind through the value envelope (envelope.h). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/pgclient/copy_out.h"
#include "internal/pgclient/value.h"
#include "internal/platform/error.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

// The client value for `value` in the column: SQL NULL for a "null" value;
// the envelope text in the params-JSON column; otherwise by mapped type and
// kind. Parser and decoder errors are passed on unchanged.
platform::Result<pgclient::Value> convertValue(std::string_view table, const protocol::Column& column,
                                               const protocol::SQLiteValue& value);

// What projection and restoration decide by: the column's mapped type and
// whether it is the params-JSON column. Staging maps each column once and
// passes this to the overloads below instead of mapping every value again.
struct ColumnProjection {
  std::string Type;
  bool ParamsJSON = false;
};

// postgresType's result (or error) and isParamsJSONValue for the column.
platform::Result<ColumnProjection> projectColumn(std::string_view table, const protocol::Column& column);

// As above, with the column's projection already known.
platform::Result<pgclient::Value> convertValue(std::string_view table, const protocol::Column& column,
                                               const ColumnProjection& projection,
                                               const protocol::SQLiteValue& value);

// The source value for a client value read from the column, in canonical text
// form. SQL NULL restores as "null" whatever the column.
platform::Result<protocol::SQLiteValue> restoreSQLiteValue(std::string_view table, const protocol::Column& column,
                                                           const pgclient::Value& value);

// As above, with the column's projection already known.
platform::Result<protocol::SQLiteValue> restoreSQLiteValue(std::string_view table, const protocol::Column& column,
                                                           const ColumnProjection& projection,
                                                           const pgclient::Value& value);

// Writes into `dst` exactly what HashSQLiteValue writes for the result of
// restoreSQLiteValue, with the same errors, without building the restored
// text: the restore digest's hot path.
platform::Result<void> hashRestoredValue(protocol::Hasher& dst, std::string_view table,
                                         const protocol::Column& column, const ColumnProjection& projection,
                                         const pgclient::Value& value);

// As hashRestoredValue, for a value still in the binary form of a column of
// type `oid` (a field of a binary COPY row). Text and bytea fields, and the
// bigint, smallint and double precision fields of columns of those types, are
// hashed straight from their bytes; every other field is decoded first, with
// the results and errors of a decoded value.
platform::Result<void> hashRestoredField(protocol::Hasher& dst, std::string_view table,
                                         const protocol::Column& column, const ColumnProjection& projection,
                                         unsigned oid, const pgclient::CopyField& field);

// True for column "value" of table "_params" whose declared type, trimmed, is
// "JSON" in any letter case.
bool isParamsJSONValue(std::string_view table, const protocol::Column& column);

// "SQLite dynamic type %q is incompatible with projected column %s.%s (%s)".
platform::Error typeMismatch(std::string_view table, const protocol::Column& column,
                             const protocol::SQLiteValue& value);

}  // namespace pgstore
