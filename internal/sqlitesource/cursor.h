// Page cursors: the key position of the last row of a page, after which the
// next page starts. A table with row id is positioned by that row id in
// decimal; a table without row id by its key values, each written as
// "<kind tag>:<byte length>:<text form>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace sqlitesource {

std::string RowIDCursor(std::int64_t rowID);
std::string KeyCursor(const std::vector<protocol::SQLiteValue>& key);

// "malformed page cursor %q" for a text that no cursor of the kind has.
platform::Result<std::int64_t> ParseRowIDCursor(std::string_view cursor);
platform::Result<std::vector<protocol::SQLiteValue>> ParseKeyCursor(std::string_view cursor, std::size_t keyColumns);

}  // namespace sqlitesource
