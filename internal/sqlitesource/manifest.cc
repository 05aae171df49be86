#include "internal/sqlitesource/manifest.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>

#include "internal/platform/format.h"
#include "internal/platform/text.h"
#include "internal/protocol/hash.h"
#include "internal/sqlitesource/names.h"
#include "internal/sqlitesource/table_order.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {

namespace {

std::vector<std::string> primaryKey(const std::vector<protocol::Column>& columns) {
  std::vector<const protocol::Column*> keyed;
  for (const auto& column : columns)
    if (column.PrimaryKey > 0) keyed.push_back(&column);
  std::ranges::sort(keyed, {}, &protocol::Column::PrimaryKey);
  std::vector<std::string> names;
  for (const auto* column : keyed) names.push_back(column->Name);
  return names;
}

// Whether PostgreSQL can hold a text: no NUL byte and valid UTF-8. Most
// texts are ASCII, checked eight bytes at a time.
const char* unfitFault(std::string_view text) {
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return "a NUL byte";
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  if (at < text.size() && !platform::IsValidUtf8(text.substr(at))) return "bytes that are not UTF-8";
  return nullptr;
}

// The row id of the row at `position` (from 1) in row id order.
platform::Result<std::int64_t> rowIDAt(const Connection::Hold& hold, const protocol::TableManifest& table,
                                       const RowOrder& order, std::int64_t position) {
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT " + order.RowID + " FROM main." + QuoteName(table.Name) +
                                                     " ORDER BY " + order.RowID + " LIMIT 1 OFFSET ?1"));
  sqlite3_bind_int64(statement.get(), 1, position - 1);
  QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
  if (!row) return platform::Fail(platform::Errorf("no row %d", {position}));
  return sqlite3_column_int64(statement.get(), 0);
}

// The primary key's values of the statement's current row (a table without row id).
std::string rowKey(sqlite3_stmt* statement, const protocol::TableManifest& table, const RowOrder& order) {
  std::string key;
  for (const KeyColumn& column : order.Keys) {
    const protocol::SQLiteValue value = ColumnValue(statement, static_cast<int>(column.Position));
    if (!key.empty()) key += ", ";
    key += table.Columns[column.Position].Name + "=";
    if (value.Type == "text") {
      key += platform::Quote(value.Value);
    } else if (value.Type == "null") {
      key += "NULL";
    } else if (value.Type == "real") {
      char number[32];
      const double real = sqlite3_column_double(statement, static_cast<int>(column.Position));
      key.append(number, std::to_chars(number, number + sizeof number, real).ptr);
    } else {
      key += value.Type == "blob" ? "blob " + value.Value : value.Value;
    }
  }
  return key;
}

// Counts value `i` of the current row (row `position` from 1) into
// `content`; the size of its content in bytes (8 for a number, 0 for null).
std::int64_t countValue(sqlite3_stmt* statement, int i, std::int64_t position, ColumnContent& content,
                        const std::function<std::string()>& key) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER: {
      const std::int64_t value = sqlite3_column_int64(statement, i);
      content.SmallestInteger = content.Integers == 0 ? value : std::min(content.SmallestInteger, value);
      content.LargestInteger = content.Integers == 0 ? value : std::max(content.LargestInteger, value);
      ++content.Integers;
      return 8;
    }
    case SQLITE_FLOAT:
      ++content.Reals;
      return 8;
    case SQLITE_TEXT: {
      ++content.Texts;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
      const char* fault = unfitFault({text == nullptr ? "" : text, size});
      if (fault != nullptr && content.UnfitTexts++ == 0) {
        content.FirstUnfitRow = position;
        content.FirstUnfitKey = key();
        content.FirstUnfitFault = fault;
      }
      return static_cast<std::int64_t>(size);
    }
    case SQLITE_BLOB:
      ++content.Blobs;
      return sqlite3_column_bytes(statement, i);
    default:
      ++content.Nulls;
      return 0;
  }
}

// RowCount, EstimatedBytes and the content of every column from one pass
// over the rows; with `digest`, ContentSHA256 from the same pass.
platform::Result<void> readRows(const Connection::Hold& hold, protocol::TableManifest& table, TableContent& content,
                                bool digest) {
  QARN_ASSIGN_OR_RETURN(const auto order, ReadRowOrder(hold, table));
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare(BuildTableQueries(table, order).Whole));
  sqlite3_stmt* s = statement.get();
  const int columns = static_cast<int>(table.Columns.size());
  content.Columns.assign(table.Columns.size(), ColumnContent{});
  auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
  // The statement reads the columns alone: a row id is looked up once the pass is over.
  const std::function<std::string()> key = [&] { return order.RowID.empty() ? rowKey(s, table, order) : ""; };
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(s));
    if (!row) break;
    ++table.RowCount;
    for (int i = 0; i < columns; ++i) {
      if (digest) HashColumnValue(hasher, s, i);
      table.EstimatedBytes += countValue(s, i, table.RowCount, content.Columns[static_cast<std::size_t>(i)], key);
    }
  }
  if (digest) table.ContentSHA256 = protocol::SumHex(hasher);
  if (order.RowID.empty()) return {};
  for (ColumnContent& column : content.Columns) {
    if (column.UnfitTexts == 0) continue;
    QARN_ASSIGN_OR_RETURN(const std::int64_t rowID, rowIDAt(hold, table, order, column.FirstUnfitRow));
    column.FirstUnfitKey = "row id " + std::to_string(rowID);
  }
  return {};
}

}  // namespace

platform::Result<std::vector<protocol::Column>> ReadColumns(const Connection::Hold& hold, const std::string& table) {
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden "
                                                     "FROM pragma_table_xinfo(?1, 'main') ORDER BY cid"));
  sqlite3_stmt* s = statement.get();
  sqlite3_bind_text64(s, 1, table.data(), table.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  std::vector<protocol::Column> columns;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(s));
    if (!row) break;
    columns.push_back({.CID = sqlite3_column_int64(s, 0),
                       .Name = ColumnText(s, 1),
                       .DeclaredType = ColumnText(s, 2),
                       .NotNull = sqlite3_column_int64(s, 3) != 0,
                       .DefaultValue = sqlite3_column_type(s, 4) == SQLITE_NULL
                                           ? std::nullopt
                                           : std::optional<std::string>(ColumnText(s, 4)),
                       .PrimaryKey = sqlite3_column_int64(s, 5),
                       .Hidden = sqlite3_column_int64(s, 6)});
  }
  if (columns.empty()) return platform::Fail(platform::Errorf("no table %q in the SQLite database", {table}));
  return columns;
}

platform::Result<protocol::TableManifest> BuildManifest(const Connection::Hold& hold, const std::string& table,
                                                        const std::string& sql, bool withoutRowID,
                                                        TableContent& content, bool digest) {
  protocol::TableManifest manifest{.Name = table, .ObjectType = "table", .TableName = table, .SQL = sql};
  manifest.UsesRowID = !withoutRowID;
  manifest.WithoutRowID = withoutRowID;
  auto built = [&]() -> platform::Result<void> {
    QARN_ASSIGN_OR_RETURN(manifest.Columns, ReadColumns(hold, table));
    manifest.PrimaryKey = primaryKey(manifest.Columns);
    if (withoutRowID) manifest.OrderBy = manifest.PrimaryKey;
    return readRows(hold, manifest, content, digest);
  }();
  if (!built) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table, built.error()}));
  return manifest;
}

platform::Result<std::string> DigestRows(const Connection::Hold& hold, const protocol::TableManifest& table) {
  auto digest = [&]() -> platform::Result<std::string> {
    QARN_ASSIGN_OR_RETURN(const auto order, ReadRowOrder(hold, table));
    QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare(BuildTableQueries(table, order).Whole));
    sqlite3_stmt* s = statement.get();
    const int columns = static_cast<int>(table.Columns.size());
    auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
    for (;;) {
      QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(s));
      if (!row) return protocol::SumHex(hasher);
      for (int i = 0; i < columns; ++i) HashColumnValue(hasher, s, i);
    }
  }();
  if (!digest) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table.Name, digest.error()}));
  return digest;
}

}  // namespace sqlitesource
