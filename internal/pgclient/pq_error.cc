#include "internal/pgclient/pq_error.h"

#include <string>

namespace pgclient {
namespace {

std::string trimmed(const char* text) {
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  return value != nullptr ? value : "";
}

}  // namespace

platform::Error PqError(const PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (primary != nullptr) {
      platform::Error error(primary);
      if (sqlstate != nullptr) error.SetSQLState(sqlstate);
      error.SetServerFields(field(result, PG_DIAG_MESSAGE_DETAIL), field(result, PG_DIAG_CONTEXT),
                            field(result, PG_DIAG_COLUMN_NAME));
      return error;
    }
    std::string message = trimmed(PQresultErrorMessage(result));
    if (!message.empty()) return platform::Error(std::move(message));
  }
  std::string message = conn != nullptr ? trimmed(PQerrorMessage(conn)) : "";
  if (message.empty()) message = "PostgreSQL connection failed";
  return platform::Error(std::move(message));
}

bool IsFailure(ExecStatusType status) {
  return status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR || status == PGRES_FATAL_ERROR;
}

}  // namespace pgclient
