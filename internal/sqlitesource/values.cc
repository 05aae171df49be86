#include "internal/sqlitesource/values.h"

#include <bit>
#include <string>
#include <string_view>

#include "internal/platform/base64.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace sqlitesource {

namespace {

// The bytes of a text or blob column; sqlite3_column_bytes after the pointer,
// so that the length is that of the form returned.
std::string_view columnText(sqlite3_stmt* statement, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
  return {text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))};
}

std::string_view columnBlob(sqlite3_stmt* statement, int i) {
  const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, i));
  return {blob == nullptr ? "" : blob, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))};
}

std::uint64_t realBits(sqlite3_stmt* statement, int i) {
  return std::bit_cast<std::uint64_t>(sqlite3_column_double(statement, i));
}

// The value of column `i`, taken once: the sqlite3_value_* calls on it skip
// the statement's checks that every sqlite3_column_* call makes again. The
// value lasts while the statement stays on its row and is read only on the
// thread that steps it.
sqlite3_value* columnOf(sqlite3_stmt* statement, int i) { return sqlite3_column_value(statement, i); }

// The bytes of a text or blob value; sqlite3_value_bytes after the pointer,
// so that the length is that of the form returned.
std::string_view textOf(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return {text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

std::string_view blobOf(sqlite3_value* value) {
  const auto* blob = static_cast<const char*>(sqlite3_value_blob(value));
  return {blob == nullptr ? "" : blob, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

}  // namespace

std::string ColumnText(sqlite3_stmt* statement, int i) { return std::string(columnText(statement, i)); }

protocol::SQLiteValue ColumnValue(sqlite3_stmt* statement, int i) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
      return {"integer", std::to_string(sqlite3_column_int64(statement, i))};
    case SQLITE_FLOAT:
      return {"real", platform::FormatHex(realBits(statement, i))};
    case SQLITE_TEXT:
      return {"text", std::string(columnText(statement, i))};
    case SQLITE_BLOB:
      return {"blob", platform::EncodeBase64(columnBlob(statement, i))};
    default:
      return {"null", ""};
  }
}

std::int64_t HashColumnValue(protocol::Hasher& dst, sqlite3_stmt* statement, int i) {
  sqlite3_value* value = columnOf(statement, i);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      protocol::HashInteger(dst, sqlite3_value_int64(value));
      return 8;
    case SQLITE_FLOAT:
      protocol::HashReal(dst, std::bit_cast<std::uint64_t>(sqlite3_value_double(value)));
      return 8;
    case SQLITE_TEXT: {
      const auto text = textOf(value);
      protocol::HashText(dst, text);
      return static_cast<std::int64_t>(text.size());
    }
    case SQLITE_BLOB: {
      const auto blob = blobOf(value);
      protocol::HashBlob(dst, blob);
      return static_cast<std::int64_t>(blob.size());
    }
    default:
      protocol::HashNull(dst);
      return 0;
  }
}

void AddColumnValue(pgstore::TypedPage& page, sqlite3_stmt* statement, int i) {
  sqlite3_value* value = columnOf(statement, i);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return page.AddInteger(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
      return page.AddReal(sqlite3_value_double(value));
    case SQLITE_TEXT:
      return page.AddText(textOf(value));
    case SQLITE_BLOB:
      return page.AddBlob(blobOf(value));
    default:
      return page.AddNull();
  }
}

platform::Result<void> BindValue(sqlite3_stmt* statement, int i, const protocol::SQLiteValue& value) {
  int rc = SQLITE_OK;
  if (value.Type == "integer") {
    QARN_ASSIGN_OR_RETURN(const auto integer, platform::ParseInt(value.Value));
    rc = sqlite3_bind_int64(statement, i, integer);
  } else if (value.Type == "real") {
    QARN_ASSIGN_OR_RETURN(const auto bits, platform::ParseHexUint64(value.Value));
    rc = sqlite3_bind_double(statement, i, std::bit_cast<double>(bits));
  } else if (value.Type == "text") {
    rc = sqlite3_bind_text64(statement, i, value.Value.data(), value.Value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (value.Type == "blob") {
    QARN_ASSIGN_OR_RETURN(const auto bytes, platform::DecodeBase64(value.Value));
    rc = sqlite3_bind_blob64(statement, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  } else if (value.Type == "null") {
    rc = sqlite3_bind_null(statement, i);
  } else {
    return platform::Fail("unsupported SQLite value type: " + value.Type);
  }
  if (rc != SQLITE_OK) return platform::Fail(sqlite3_errstr(rc));
  return {};
}

}  // namespace sqlitesource
