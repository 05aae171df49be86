/*
 * Splits a CREATE TABLE text into tokens, finds the first parenthesis and its match, and cuts what
 * lies between at the commas not nested any deeper. Each piece is one column definition or table
 * constraint, searched for AUTOINCREMENT and CHECK. Tokens remember their offsets, so an
 * expression is copied from the text itself, spacing and comments included.
 */
#include "internal/sqlitesource/table_sql.h"

#include <cctype>

#include "internal/sqlitesource/names.h"

namespace sqlitesource {
namespace {

// Text is a view into the statement being read and must not outlive it; End is one past the last
// byte.
struct Token {
  std::string_view Text;  // as written, quotes included
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// Bytes from 0x80 up count as name characters, which keeps names in UTF-8 whole.
bool isNameChar(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// The position after the quoted run that starts at `at` with `close` ending it
// (a doubled closing quote stays inside).
std::size_t skipQuoted(std::string_view sql, std::size_t at, char close) {
  for (std::size_t i = at + 1; i < sql.size(); ++i) {
    if (sql[i] != close) continue;
    // Square brackets have no escape, so the first ] ends the name, while 'it''s' stays one token.
    if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return sql.size();
}

// Comments and white space are dropped; every other token is kept.
std::vector<Token> tokenize(std::string_view sql) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    std::size_t end = i + 1;
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    if (c == '-' && sql.substr(i, 2) == "--") {
      const std::size_t line = sql.find('\n', i);
      i = line == std::string_view::npos ? sql.size() : line + 1;
      continue;
    }
    if (c == '/' && sql.substr(i, 2) == "/*") {
      const std::size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
      continue;
    }
    // A quoted run becomes a single token, so commas and parentheses inside it never count as
    // structure.
    if (c == '\'' || c == '"' || c == '`') {
      end = skipQuoted(sql, i, static_cast<char>(c));
    } else if (c == '[') {
      end = skipQuoted(sql, i, ']');
    } else if (isNameChar(c)) {
      while (end < sql.size() && isNameChar(static_cast<unsigned char>(sql[end]))) ++end;
    }
    tokens.push_back({sql.substr(i, end - i), i, end});
    i = end;
  }
  return tokens;
}

// A name token without its quotes.
std::string unquote(std::string_view token) {
  if (token.size() < 2) return std::string(token);
  const char open = token.front();
  const char close = open == '[' ? ']' : open;
  if ((open != '"' && open != '`' && open != '[' && open != '\'') || token.back() != close) return std::string(token);
  std::string name;
  const std::string_view inner = token.substr(1, token.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    name += inner[i];
    // Takes a doubled quote as one: "a""b" gives a"b.
    if (open != '[' && inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
  }
  return name;
}

bool isWord(const Token& token, std::string_view word) { return SameName(token.Text, word); }

bool startsTableConstraint(const Token& token) {
  for (std::string_view word : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"}) {
    if (isWord(token, word)) return true;
  }
  return false;
}

// The index of the token that closes the parenthesis opened at `open`.
std::size_t matchingClose(const std::vector<Token>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    if (tokens[i].Text == "(") ++depth;
    if (tokens[i].Text == ")" && --depth == 0) return i;
  }
  // Also the result when `open` is already past the end, so one test in ReadTableSQL covers both a
  // missing and an unclosed parenthesis.
  return tokens.size();
}

// One column definition or table constraint: the tokens [begin, end).
void readDefinition(std::string_view sql, const std::vector<Token>& tokens, std::size_t begin, std::size_t end,
                    TableSQLFacts& facts) {
  if (begin >= end) return;
  const bool column = !startsTableConstraint(tokens[begin]);
  const std::string columnName = column ? unquote(tokens[begin].Text) : "";
  for (std::size_t i = begin; i < end; ++i) {
    if (isWord(tokens[i], "AUTOINCREMENT")) facts.Autoincrement = true;
    if (!isWord(tokens[i], "CHECK") || i + 1 >= end || tokens[i + 1].Text != "(") continue;
    const std::size_t close = matchingClose(tokens, i + 1);
    if (close >= end) return;
    std::string name;
    // The name sits between CONSTRAINT and CHECK; the bound keeps the look back inside this
    // definition.
    if (i >= begin + 2 && isWord(tokens[i - 2], "CONSTRAINT")) name = unquote(tokens[i - 1].Text);
    // In CHECK (a > 0) the opening parenthesis ends at offset 7 and the closing one begins at 12,
    // which leaves the five bytes a > 0.
    const std::size_t from = tokens[i + 1].End;
    facts.Checks.push_back({name, columnName, std::string(sql.substr(from, tokens[close].Begin - from))});
    // Continues after the expression, so words inside it are not taken for clauses.
    i = close;
  }
}

}  // namespace

TableSQLFacts ReadTableSQL(std::string_view sql) {
  TableSQLFacts facts;
  const std::vector<Token> tokens = tokenize(sql);
  std::size_t open = 0;
  while (open < tokens.size() && tokens[open].Text != "(") ++open;
  const std::size_t close = matchingClose(tokens, open);
  if (close >= tokens.size()) return facts;
  int depth = 0;
  std::size_t begin = open + 1;
  for (std::size_t i = open + 1; i <= close; ++i) {
    if (tokens[i].Text == "(") ++depth;
    if (tokens[i].Text == ")") --depth;
    // In a DECIMAL(10,2), b TEXT only the second comma is at depth 0. The last definition has no
    // comma after it and ends at the closing parenthesis.
    if ((tokens[i].Text == "," && depth == 0) || i == close) {
      readDefinition(sql, tokens, begin, i, facts);
      begin = i + 1;
    }
  }
  return facts;
}

}  // namespace sqlitesource
