// What every statement of the DDL compilers must be: all source text inside
// quoted tokens. Outside "..." identifiers and '...' or E'...' literals only
// the compilers' own words, numbers and punctuation occur; no identifier is
// empty; a plain literal holds no backslash (it would be an escape with
// standard_conforming_strings off).
#pragma once

#include <string>
#include <string_view>

#include "fuzz/support/check.h"

namespace fuzz {

inline bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the quoted token that opens at `open` (its closing quote's
// index + 1); a doubled quote stays inside, and in an E'...' literal so does
// every character after a backslash.
inline std::size_t quotedTokenEnd(std::string_view sql, std::size_t open, bool backslashEscapes) {
  const char quote = sql[open];
  for (std::size_t i = open + 1; i < sql.size(); ++i) {
    if (backslashEscapes && sql[i] == '\\') {
      ++i;
    } else if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  fail(__FILE__, __LINE__, "the quoted token closes", "unterminated quoted token in: " + std::string(sql));
}

inline void CheckStatement(std::string_view sql) {
  const std::string statement(sql);
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const bool escapeLiteral = c == 'E' && i + 1 < sql.size() && sql[i + 1] == '\'' && (i == 0 || !isWordChar(sql[i - 1]));
    if (c == '"') {
      const std::size_t end = quotedTokenEnd(sql, i, false);
      const std::string_view content = sql.substr(i + 1, end - i - 2);
      FUZZ_CHECK(!content.empty(), "zero-length identifier in: " + statement);
      FUZZ_CHECK(content.find('\0') == std::string_view::npos, "NUL byte in an identifier of: " + statement);
      i = end;
    } else if (c == '\'' || escapeLiteral) {
      const std::size_t open = escapeLiteral ? i + 1 : i;
      const std::size_t end = quotedTokenEnd(sql, open, escapeLiteral);
      FUZZ_CHECK(escapeLiteral || sql.substr(open, end - open).find('\\') == std::string_view::npos,
                 "backslash in a plain literal of: " + statement);
      i = end;
    } else {
      FUZZ_CHECK(isWordChar(c) || std::string_view(" (),.=<>+-").find(c) != std::string_view::npos,
                 "unquoted character outside the compilers' vocabulary in: " + statement);
      FUZZ_CHECK(sql.substr(i, 2) != "--", "comment marker outside quotes in: " + statement);
      ++i;
    }
  }
}

}  // namespace fuzz
