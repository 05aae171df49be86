// Names written into SQL: identifier quoting, the physical names of source
// tables and objects, and the fresh names of stage tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/pgstore/reserved_names.h"

namespace pgstore {

// The one identifier rule: NUL bytes deleted, double quotes doubled, the whole
// enclosed in double quotes. Nothing is truncated or refused.
std::string QuoteIdentifier(std::string_view value);

// Both parts quoted by QuoteIdentifier and joined by ".".
std::string QuoteQualified(std::string_view schema, std::string_view name);

// The source name itself when it has at most 63 bytes and does not begin with
// kReservedPrefix; otherwise "src_" and the first 16 bytes of its SHA-256 in
// lower-case hexadecimal. Deterministic; collisions are not checked.
std::string physicalName(std::string_view source);

// kStagePrefix + "<kind>_<UTC seconds, 10 digits>_<randomSuffix()>".
// Safe for concurrent use.
std::string stageName(std::string_view kind);

// 16 lower-case hexadecimal digits from the secure random source; should that
// fail, the wall clock's nanoseconds XOR the next value of suffixFallback.
std::string randomSuffix();

// Counts the fallbacks of randomSuffix; only ever incremented, by one.
extern std::atomic<std::uint64_t> suffixFallback;

// Accepts exactly the stage names of the kinds "table", "files" and "chunks"
// whose seconds have ten digits; groups: kind, seconds, suffix.
const re2::RE2& controlledStageName();

}  // namespace pgstore
