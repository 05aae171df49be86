// Identifier quoting, the one rule for every name written into SQL text:
// NUL bytes are deleted, double quotes doubled, the result enclosed in double
// quotes. Case is kept; nothing is truncated or refused.
#pragma once

#include <string>
#include <string_view>

namespace pgclient {

std::string QuoteIdentifier(std::string_view part);

// Both parts quoted and joined by ".".
std::string QuoteQualified(std::string_view schema, std::string_view name);

}  // namespace pgclient
