/*
 * Turns the WHERE clause of a CREATE INDEX text into predicates, or gives the reason why it
 * cannot. One Tokenizer runs from left to right and never steps back: skipToCondition consumes
 * everything up to the WHERE, then comparison takes three tokens for each term, and the token
 * after a term must be AND or the end. The first token that does not fit ends the parse with an
 * error, so a shortened list of predicates is never returned.
 */
#include "internal/sqlitesource/partial_index.h"

#include <algorithm>
#include <optional>
#include <string>

#include "internal/platform/format.h"
#include "internal/sqlitesource/names.h"

namespace sqlitesource {

namespace {

// Quoted names are kept apart from words so that a column called "where" or "and" is not taken for
// a keyword.
struct Token {
  enum Kind { Word, QuotedName, String, Symbol, End } kind;
  std::string text;  // a name or string without its quotes and escapes; a symbol as written
};

// Digits and $ count only after the first byte. Bytes from 0x80 up count anywhere, which keeps
// UTF-8 names whole.
bool wordByte(char c, bool first) {
  const auto byte = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || byte >= 0x80 ||
         (!first && ((c >= '0' && c <= '9') || c == '$'));
}

// SQL text split into tokens, as far as the condition grammar needs them.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view sql) : sql(sql) {}

  platform::Result<Token> Next() {
    skipBlanksAndComments();
    if (at >= sql.size()) return Token{Token::End, ""};
    const char c = sql[at];
    if (c == '\'') return quoted('\'', '\'', Token::String);
    if (c == '"') return quoted('"', '"', Token::QuotedName);
    if (c == '`') return quoted('`', '`', Token::QuotedName);
    if (c == '[') return quoted('[', ']', Token::QuotedName);
    if (wordByte(c, true)) {
      const std::size_t start = at;
      while (at < sql.size() && wordByte(sql[at], false)) ++at;
      return Token{Token::Word, std::string(sql.substr(start, at - start))};
    }
    // Pairs are tried before single characters, or <> would come out as < followed by >, and
    // comparisonOperator would refuse it.
    for (std::string_view symbol : {"==", "<>", "!=", "<=", ">=", "||", "<<", ">>"}) {
      if (sql.substr(at).starts_with(symbol)) {
        at += symbol.size();
        return Token{Token::Symbol, std::string(symbol)};
      }
    }
    // Anything else is a symbol of one byte. In a = 12 the token after the operator is 1, which is
    // not a String, so comparison refuses the term.
    ++at;
    return Token{Token::Symbol, std::string(1, c)};
  }

 private:
  void skipBlanksAndComments() {
    for (;;) {
      while (at < sql.size() && (sql[at] == ' ' || (sql[at] >= '\t' && sql[at] <= '\r'))) ++at;
      if (sql.substr(at).starts_with("--")) {
        const auto end = sql.find('\n', at);
        at = end == std::string_view::npos ? sql.size() : end + 1;
      } else if (sql.substr(at).starts_with("/*")) {
        const auto end = sql.find("*/", at + 2);
        at = end == std::string_view::npos ? sql.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // A quoted token; a doubled closing quote stands for itself (not in brackets).
  platform::Result<Token> quoted(char open, char close, Token::Kind kind) {
    std::string text;
    for (std::size_t i = at + 1; i < sql.size(); ++i) {
      if (sql[i] != close) {
        text += sql[i];
      } else if (open != '[' && i + 1 < sql.size() && sql[i + 1] == close) {
        // The text 'it''s' gives it's: one quote of the pair is kept and the other skipped.
        text += close;
        ++i;
      } else {
        at = i + 1;
        return Token{kind, std::move(text)};
      }
    }
    return platform::Fail("its SQL text ends inside a quoted token");
  }

  // Only a view: the SQL text must outlive the tokenizer.
  std::string_view sql;
  std::size_t at = 0;
};

bool isWord(const Token& token, std::string_view word) {
  return token.kind == Token::Word && SameName(token.text, word);
}

platform::Error unsupported(std::string_view what) {
  return platform::Errorf("its condition is not a conjunction of column = 'text' and column <> 'text' (%s)", {what});
}

// Skips to the first token after the WHERE of the statement's top level.
platform::Result<void> skipToCondition(Tokenizer& tokens) {
  int depth = 0;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const Token token, tokens.Next());
    if (token.kind == Token::End) return platform::Fail("its SQL text has no WHERE clause");
    if (token.kind == Token::Symbol && token.text == "(") ++depth;
    if (token.kind == Token::Symbol && token.text == ")") --depth;
    // A WHERE inside parentheses, as in the key list, belongs to something else; only one at depth
    // 0 opens the condition.
    if (depth == 0 && isWord(token, "WHERE")) return {};
  }
}

std::optional<std::string> comparisonOperator(const Token& token) {
  if (token.kind != Token::Symbol) return std::nullopt;
  if (token.text == "=" || token.text == "==") return "eq";
  if (token.text == "<>" || token.text == "!=") return "ne";
  return std::nullopt;
}

platform::Result<protocol::IndexPredicate> comparison(Tokenizer& tokens, const std::vector<protocol::Column>& columns) {
  QARN_ASSIGN_OR_RETURN(const Token name, tokens.Next());
  if (name.kind != Token::Word && name.kind != Token::QuotedName)
    return platform::Fail(unsupported("a term is not a column"));
  const auto column =
      std::ranges::find_if(columns, [&](const protocol::Column& c) { return SameName(c.Name, name.text); });
  if (column == columns.end()) return platform::Fail(unsupported(platform::Sprintf("%q is not a column", {name.text})));
  QARN_ASSIGN_OR_RETURN(const Token op, tokens.Next());
  const auto operatorName = comparisonOperator(op);
  // The condition a IS NULL stops here, as IS is a word and not a symbol.
  if (!operatorName) return platform::Fail(unsupported(platform::Sprintf("operator %q", {op.text})));
  QARN_ASSIGN_OR_RETURN(const Token value, tokens.Next());
  // A value in double quotes arrives as a QuotedName, and x'41' begins with the word x, so both
  // are refused.
  if (value.kind != Token::String) return platform::Fail(unsupported("a compared value is not a text literal"));
  return protocol::IndexPredicate{.Column = column->Name, .Operator = *operatorName, .Value = {"text", value.text}};
}

}  // namespace

platform::Result<std::vector<protocol::IndexPredicate>> ParsePartialCondition(
    std::string_view createIndexSQL, const std::vector<protocol::Column>& columns) {
  Tokenizer tokens(createIndexSQL);
  QARN_TRY(skipToCondition(tokens));
  std::vector<protocol::IndexPredicate> predicates;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(auto predicate, comparison(tokens, columns));
    predicates.push_back(std::move(predicate));
    QARN_ASSIGN_OR_RETURN(const Token next, tokens.Next());
    if (next.kind == Token::End) return predicates;
    // The condition a = 'x' AND b <> 'y' gives two predicates. OR or COLLATE after a literal must
    // fail, since leaving it out would change which rows the index covers.
    if (!isWord(next, "AND"))
      return platform::Fail(unsupported(platform::Sprintf("%q after a comparison", {next.text})));
  }
}

}  // namespace sqlitesource
