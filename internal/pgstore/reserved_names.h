// The prefixes that mark the names the store generates in the database.
#pragma once

#include <string_view>

namespace pgstore {

// Every name the store generates for its own use begins with this prefix.
inline constexpr std::string_view kReservedPrefix = "_zem_backup_";
// Every stage table name begins with this prefix (see stageName).
inline constexpr std::string_view kStagePrefix = "_zem_backup_stage_";
static_assert(kStagePrefix.starts_with(kReservedPrefix));

}  // namespace pgstore
