// The PostgreSQL column type of a source column, chosen from its declared type
// and two fixed sets of "table.column" keys. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

// Keys of the JSON columns stored as jsonb; every other JSON column is text.
const std::unordered_set<std::string_view>& businessJSONB();

// Keys of the numeric columns that hold fractions ("double precision").
const std::unordered_set<std::string_view>& floatingNumbers();

// One of the six types of types.h, or "unsupported SQLite declared type %q
// for %s" with the declared type as received and the key. Reads the column's
// Name and DeclaredType only.
platform::Result<std::string> postgresType(std::string_view table, const protocol::Column& column);

// `text` without leading and trailing Unicode white space.
std::string_view trimUnicodeSpace(std::string_view text);

// `text` upper-cased as far as the result can equal or contain an ASCII word:
// ASCII letters, U+0131 to "I" and U+017F to "S"; every other byte unchanged.
// This is the one-to-one Unicode mapping; ligatures such as U+FB02 are not
// expanded, so "\uFB02OAT" is not FLOAT.
std::string upperForWords(std::string_view text);

}  // namespace pgstore
