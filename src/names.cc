/*
 * Passes PostgreSQL name handling on to ::pgstore; the leading colons are needed, since plain
 * pgstore here means qarn::pgstore.
 */
#include "qarn/pgstore/names.h"

#include <re2/re2.h>

#include "internal/pgstore/names.h"

namespace qarn::pgstore {

std::string QuoteIdentifier(std::string_view name) { return ::pgstore::QuoteIdentifier(name); }

std::string QuoteQualified(std::string_view schema, std::string_view name) {
  return ::pgstore::QuoteQualified(schema, name);
}

std::string physicalName(std::string_view source) { return ::pgstore::physicalName(source); }

// The whole name must match, not just a part.
bool IsStageName(std::string_view name) { return re2::RE2::FullMatch(name, ::pgstore::controlledStageName()); }

}  // namespace qarn::pgstore
