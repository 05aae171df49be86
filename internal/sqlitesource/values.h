// Values of a statement's current row, taken from each value's own storage
// kind (never from the declared type of its column), and bound back.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "internal/pgstore/typed_page.h"
#include "internal/platform/error.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace sqlitesource {

// Column `i` in its exchange text form: integers in decimal, reals as their
// bit pattern in hexadecimal, text byte for byte (NUL and invalid UTF-8
// included), blobs in padded base64.
protocol::SQLiteValue ColumnValue(sqlite3_stmt* statement, int i);

// Appends column `i` to the current row of `page`, as it is.
void AddColumnValue(pgstore::TypedPage& page, sqlite3_stmt* statement, int i);

// Writes column `i` into a digest exactly as HashSQLiteValue writes
// ColumnValue(statement, i), without making its text form. Returns the size of
// the value's content in bytes (8 for a number, 0 for null).
std::int64_t HashColumnValue(protocol::Hasher& dst, sqlite3_stmt* statement, int i);

// The text of column `i` as the library gives it, byte for byte; empty for NULL.
std::string ColumnText(sqlite3_stmt* statement, int i);

// Binds `value` (in its exchange text form) to parameter `i`, with the
// storage kind of its tag; the parser's error for a malformed text.
platform::Result<void> BindValue(sqlite3_stmt* statement, int i, const protocol::SQLiteValue& value);

}  // namespace sqlitesource
