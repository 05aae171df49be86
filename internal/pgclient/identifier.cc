/*
 * Builds quoted names byte by byte; an empty part still yields a pair of quotes.
 */
#include "internal/pgclient/identifier.h"

namespace pgclient {

std::string QuoteIdentifier(std::string_view part) {
  std::string out;
  out.reserve(part.size() + 2);
  out += '"';
  for (char c : part) {
    if (c == '\0') continue;
    // The name a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string QuoteQualified(std::string_view schema, std::string_view name) {
  return QuoteIdentifier(schema) + "." + QuoteIdentifier(name);
}

}  // namespace pgclient
