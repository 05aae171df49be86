// Error values and results. Every operation that can fail returns Result<T>;
// nothing is thrown across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// What the PostgreSQL server sent with an error besides its primary message
// and SQLSTATE, so that a caller can say where it arose (the row and column of
// a bad COPY value, for instance). A field the server did not send is empty.
struct ServerReport {
  std::string Severity;           // not translated: ERROR, FATAL or PANIC
  std::string Detail;
  std::string Hint;
  std::string Context;            // where it arose; for a COPY: "COPY t, line 2, column c: ..."
  std::string StatementPosition;  // a character position in the statement, counted from 1
  std::string SchemaName;
  std::string TableName;
  std::string ColumnName;
  std::string DataTypeName;
  std::string ConstraintName;
};

// An error: the message text, an optional cause kept for inspection and, for
// errors reported by the PostgreSQL server, its SQLSTATE and the rest of the
// server's report. A wrapping error's text already holds the cause's text (see
// Errorf in format.h).
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // Five-character SQLSTATE of a server error; empty otherwise. A connection
  // attempt that the server answered and refused has 08004, as libpq keeps
  // only the text of the server's report (see pgclient::PqConnectError).
  const std::string& sqlstate() const { return sqlstate_; }
  Error& SetSQLState(std::string sqlstate);
  // The server's report of this error or, for a wrapping error, of the
  // nearest cause that carries one; nullptr when there is none.
  const ServerReport* serverReport() const;
  Error& SetServerReport(ServerReport report);

  // True when this error or any of its causes has exactly this message.
  bool Is(std::string_view message) const;

 private:
  friend std::string DescribeServerReport(const Error& error);

  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string sqlstate_;
  std::shared_ptr<const ServerReport> serverReport_;
};

// The server's report of `error` (see Error::serverReport) for a reader, one
// indented line per field the server sent, each line starting with a line
// break: "\n  SQLSTATE: 22P02\n  detail: ...\n  context: ...". Empty when
// there is no report.
std::string DescribeServerReport(const Error& error);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }

}  // namespace platform

// Propagates the error of a Result-returning expression.
#define QARN_TRY(expr)                                               \
  do {                                                               \
    if (auto qarn_try_result = (expr); !qarn_try_result.has_value()) \
      return ::platform::Fail(std::move(qarn_try_result).error());   \
  } while (false)

#define QARN_CONCAT_INNER(a, b) a##b
#define QARN_CONCAT(a, b) QARN_CONCAT_INNER(a, b)

// Declares `lhs` from the value of a Result-returning expression, or returns its error.
#define QARN_ASSIGN_OR_RETURN(lhs, expr) \
  QARN_ASSIGN_OR_RETURN_IMPL(QARN_CONCAT(qarn_result_, __LINE__), lhs, expr)
#define QARN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                      \
  auto tmp = (expr);                                                    \
  if (!tmp.has_value()) return ::platform::Fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
