// Names written into SQL. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/pgstore/reserved_names.h"

namespace qarn::pgstore {

// Every name the store generates in the database begins with kReservedPrefix,
// every stage table name with kStagePrefix.
using ::pgstore::kReservedPrefix;
using ::pgstore::kStagePrefix;

// An identifier in double quotes: NUL bytes deleted, double quotes doubled.
// Nothing is truncated or refused.
std::string QuoteIdentifier(std::string_view name);

// Both parts quoted by QuoteIdentifier and joined by ".".
std::string QuoteQualified(std::string_view schema, std::string_view name);

// The PostgreSQL name of a source table or object: the source name itself
// when it has at most 63 bytes and does not begin with kReservedPrefix;
// otherwise "src_" and 32 hexadecimal digits of its SHA-256. Deterministic.
std::string physicalName(std::string_view source);

// Whether `name` has the form of a stage table name the store generates:
// kStagePrefix, the kind ("table", "files" or "chunks"), "_", ten digits of
// UTC seconds, "_", 16 lower-case hexadecimal digits.
bool IsStageName(std::string_view name);

}  // namespace qarn::pgstore
