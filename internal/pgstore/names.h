// Names the store writes into SQL: identifier quoting and the physical name
// of a source table or object.
#pragma once

#include <string>
#include <string_view>

namespace pgstore {

// One identifier part quoted by the single identifier rule (see pgclient).
std::string QuoteIdentifier(std::string_view value);

// `source` unchanged when it has at most 63 bytes and does not begin with
// "_zem_backup_"; otherwise "src_" + the first 16 bytes of its SHA-256 in
// lower-case hexadecimal.
std::string physicalName(std::string_view source);

}  // namespace pgstore
