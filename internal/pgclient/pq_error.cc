/*
 * Turns what libpq knows about a failure into a platform::Error, taking the most detailed source
 * available: the result's fields, then its text, then the connection's text. Failed connection
 * attempts can also get a SQLSTATE, depending on how far the start-up had come. A separate step
 * removes connection details from a message, first by the known parameter values and then by
 * whatever stands in double quotes.
 */
#include "internal/pgclient/pq_error.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace pgclient {
namespace {

std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A field the server did not send is null in libpq and becomes an empty string.
std::string field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  return value != nullptr ? value : "";
}

platform::ServerReport serverReport(const PGresult* result) {
  return {
      .Severity = field(result, PG_DIAG_SEVERITY_NONLOCALIZED),
      .Detail = field(result, PG_DIAG_MESSAGE_DETAIL),
      .Hint = field(result, PG_DIAG_MESSAGE_HINT),
      .Context = field(result, PG_DIAG_CONTEXT),
      .StatementPosition = field(result, PG_DIAG_STATEMENT_POSITION),
      .SchemaName = field(result, PG_DIAG_SCHEMA_NAME),
      .TableName = field(result, PG_DIAG_TABLE_NAME),
      .ColumnName = field(result, PG_DIAG_COLUMN_NAME),
      .DataTypeName = field(result, PG_DIAG_DATATYPE_NAME),
      .ConstraintName = field(result, PG_DIAG_CONSTRAINT_NAME),
  };
}

// Whether a connection in this status has reached the server and is in the
// start-up conversation with it: past the TCP (or socket) connection and the
// sending of the first message.
bool talkingToServer(ConnStatusType status) {
  // CONNECTION_STARTED and CONNECTION_MADE fall to the default: at that point the server has not
  // been sent anything.
  switch (status) {
    case CONNECTION_AWAITING_RESPONSE:
    case CONNECTION_AUTH_OK:
    case CONNECTION_SETENV:
    case CONNECTION_SSL_STARTUP:
    case CONNECTION_GSS_STARTUP:
    case CONNECTION_CHECK_WRITABLE:
    case CONNECTION_CONSUME:
    case CONNECTION_CHECK_TARGET:
    case CONNECTION_CHECK_STANDBY:
      return true;
    default:
      return false;
  }
}

// None of its bytes is a word byte, so a value right beside a hidden one still counts as standing
// alone.
constexpr std::string_view kHidden = "…";

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `text` with every occurrence of `value` that no word byte touches hidden.
std::string withoutValue(std::string text, std::string_view value) {
  // The value must not be empty, as an empty string matches at every position.
  for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
    // With the value app, "user app failed" becomes "user … failed", while "application" stays
    // because a letter follows.
    const bool alone = (at == 0 || !isWordByte(text[at - 1])) &&
                       (at + value.size() == text.size() || !isWordByte(text[at + value.size()]));
    if (!alone) {
      // Moves one byte only, since a later match may overlap this one: in xa-a-a the value a-a is
      // refused at 1 but hidden at 3.
      ++at;
      continue;
    }
    text.replace(at, value.size(), kHidden);
    at += kHidden.size();
  }
  return text;
}

std::string withoutQuotedTexts(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', from)) {
    const std::size_t close = text.find('"', open + 1);
    // A last quote without a partner ends the pairing, and the rest is copied unchanged.
    if (close == std::string::npos) break;
    out.append(text, from, open - from).append("\"").append(kHidden).append("\"");
    from = close + 1;
  }
  return out.append(text, from);
}

// The values of `params`, a list of several hosts or ports split too, longest first.
std::vector<std::string> connectionValues(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::string> values;
  for (const auto& [keyword, value] : params) {
    if (value.empty()) continue;
    // A list is kept whole as well as split, so db1,db22 yields db1,db22 and db22 and db1 after
    // sorting.
    values.push_back(value);
    if (value.find(',') == std::string::npos) continue;
    for (std::size_t begin = 0;;) {
      const std::size_t comma = value.find(',', begin);
      values.push_back(value.substr(begin, comma == std::string::npos ? comma : comma - begin));
      if (comma == std::string::npos) break;
      begin = comma + 1;
    }
  }
  // A list such as a,,b leaves an empty piece, which withoutValue cannot take.
  std::erase(values, std::string());
  // Hiding db before db-main would leave "…-main" in the message, so longer values go first.
  std::ranges::sort(values, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return values;
}

}  // namespace

platform::Error WithoutConnectionText(const platform::Error& error,
                                      const std::vector<std::pair<std::string, std::string>>& params) {
  std::string message = error.message();
  for (const std::string& value : connectionValues(params)) message = withoutValue(std::move(message), value);
  // Quotes are paired only after the values are hidden, so a quote inside a hidden value does not
  // upset the pairing.
  platform::Error out(withoutQuotedTexts(message));
  if (!error.sqlstate().empty()) out.SetSQLState(error.sqlstate());
  if (const platform::ServerReport* report = error.serverReport()) out.SetServerReport(*report);
  return out;
}

platform::Error PqError(const PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    // Only a result with a primary message field gets a SQLSTATE and a server report; otherwise
    // plain text has to do.
    if (primary != nullptr) {
      platform::Error error(primary);
      if (sqlstate != nullptr) error.SetSQLState(sqlstate);
      error.SetServerReport(serverReport(result));
      return error;
    }
    std::string message = trimmed(PQresultErrorMessage(result));
    if (!message.empty()) return platform::Error(std::move(message));
  }
  std::string message = conn != nullptr ? trimmed(PQerrorMessage(conn)) : "";
  // Covers a null conn as well as a connection without a text.
  if (message.empty()) message = "PostgreSQL connection failed";
  return platform::Error(std::move(message));
}

// The caller passes the earlier status because a failed connection itself reports only
// CONNECTION_BAD.
platform::Error PqConnectError(const PGconn* conn, ConnStatusType reached) {
  platform::Error error = PqError(conn, nullptr);
  if (talkingToServer(reached)) error.SetSQLState(kConnectionRejected);
  return error;
}

// PGRES_EMPTY_QUERY and the COPY states do not count as failures.
bool IsFailure(ExecStatusType status) {
  return status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR || status == PGRES_FATAL_ERROR;
}

}  // namespace pgclient
