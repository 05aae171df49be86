// The six PostgreSQL column types that source columns map to, as written into
// DDL and compared by projection and restoration.
#pragma once

#include <string_view>

namespace pgstore {

inline constexpr std::string_view kTypeText = "text";
inline constexpr std::string_view kTypeJSONB = "jsonb";
inline constexpr std::string_view kTypeSmallint = "smallint";
inline constexpr std::string_view kTypeBigint = "bigint";
inline constexpr std::string_view kTypeDouble = "double precision";
inline constexpr std::string_view kTypeBytea = "bytea";

}  // namespace pgstore
