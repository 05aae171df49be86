// The native types of a published table, proven on the server inside the
// publish transaction: for each column that asks for one, a single query over
// all rows counts the staged values that do not come back identical from the
// native type (a conversion that raises an error counts as not coming back).
// Only a column with no such value is altered (one ALTER TABLE ... TYPE ...
// USING for the table); every other keeps its carrier, with the count and
// the first row. Requires the table's source-ordinal column.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/qarn-stage/native_types.h"
#include "cmd/qarn-stage/publication.h"
#include "internal/pgclient/connection.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

struct ColumnTarget {
  std::string Column;
  NativeTarget Target;
};


// The outcome for each of `targets`, in order; the table (`table`, in the
// store's schema) altered for those converted. Errors are the server's.
platform::Result<std::vector<ConversionResult>> ConvertColumns(const platform::Context& ctx,
                                                               pgclient::Connection& conn, const pgstore::Store& store,
                                                               const std::string& table,
                                                               const std::vector<ColumnTarget>& targets);

// The staged type of every column of `qualified`, as format_type writes it.
platform::Result<std::map<std::string, std::string>> ColumnTypes(const platform::Context& ctx,
                                                                 pgclient::Connection& conn,
                                                                 const std::string& qualified);

}  // namespace qarnstage
