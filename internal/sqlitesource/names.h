// SQLite names in statements and comparisons: SQLite compares table, column
// and collation names without regard to ASCII letter case.
#pragma once

#include <string>
#include <string_view>

namespace sqlitesource {

// `name` as an SQLite identifier: in double quotes, inner quotes doubled.
std::string QuoteName(std::string_view name);

// The two names are equal when ASCII capitals count as small letters.
bool SameName(std::string_view a, std::string_view b);

}  // namespace sqlitesource
