/*
 * Turns the position of a page's last row into text and back. Writing puts each key value's byte
 * length before its text, so that parsing can cut values by length and needs no escaping. Parsing
 * rejects a text that breaks this form or holds another number of values than the key has columns.
 */
#include "internal/sqlitesource/cursor.h"

#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace sqlitesource {

namespace {

platform::Error malformed(std::string_view cursor) { return platform::Errorf("malformed page cursor %q", {cursor}); }

// Takes the text up to the next ':' off the front of `rest`.
bool takeField(std::string_view& rest, std::string_view& field) {
  // When no ':' is left, both views stay as they were.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  field = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  return true;
}

}  // namespace

std::string RowIDCursor(std::int64_t rowID) { return std::to_string(rowID); }

std::string KeyCursor(const std::vector<protocol::SQLiteValue>& key) {
  std::string cursor;
  for (const auto& value : key) {
    // A value "a:b" of Type "t" becomes "t:3:a:b": the length 3 keeps its own colon from being
    // read as a separator.
    cursor += value.Type;
    cursor += ':';
    cursor += std::to_string(value.Value.size());
    cursor += ':';
    cursor += value.Value;
  }
  return cursor;
}

platform::Result<std::int64_t> ParseRowIDCursor(std::string_view cursor) {
  auto rowID = platform::ParseInt(cursor);
  if (!rowID) return platform::Fail(malformed(cursor));
  return *rowID;
}

platform::Result<std::vector<protocol::SQLiteValue>> ParseKeyCursor(std::string_view cursor, std::size_t keyColumns) {
  std::vector<protocol::SQLiteValue> key;
  std::string_view rest = cursor;
  while (!rest.empty()) {
    std::string_view type, length;
    if (!takeField(rest, type) || !takeField(rest, length)) return platform::Fail(malformed(cursor));
    const auto size = platform::ParseInt(length);
    // The negative case must be ruled out before the cast, which would turn it into a huge
    // unsigned number.
    if (!size || *size < 0 || static_cast<std::uint64_t>(*size) > rest.size()) return platform::Fail(malformed(cursor));
    key.push_back({std::string(type), std::string(rest.substr(0, static_cast<std::size_t>(*size)))});
    rest.remove_prefix(static_cast<std::size_t>(*size));
  }
  // An empty cursor skips the loop and fails here unless keyColumns is 0.
  if (key.size() != keyColumns) return platform::Fail(malformed(cursor));
  return key;
}

}  // namespace sqlitesource
