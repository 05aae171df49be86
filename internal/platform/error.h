// Error values and results. Every operation that can fail returns Result<T>;
// nothing is thrown across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// An error: the message text, an optional cause kept for inspection and, for
// errors reported by the PostgreSQL server, its SQLSTATE. A wrapping error's
// text already holds the cause's text (see Errorf in format.h).
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // Five-character SQLSTATE of a server error; empty otherwise.
  const std::string& sqlstate() const { return sqlstate_; }
  Error& SetSQLState(std::string sqlstate);
  // Further fields of a server error, empty when the server gave none: its
  // DETAIL, its CONTEXT (for a COPY "COPY <table>, line <n>[, column <c>]")
  // and the column it names.
  const std::string& detail() const { return detail_; }
  const std::string& context() const { return context_; }
  const std::string& column() const { return column_; }
  Error& SetServerFields(std::string detail, std::string context, std::string column);

  // True when this error or any of its causes has exactly this message.
  bool Is(std::string_view message) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string sqlstate_;
  std::string detail_;
  std::string context_;
  std::string column_;
};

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
