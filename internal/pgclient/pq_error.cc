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

}  // namespace

platform::Error PqError(const PGconn* conn, const PGresult* result) {
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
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
  if (message.empty()) message = "PostgreSQL connection failed";
  return platform::Error(std::move(message));
}

platform::Error PqConnectError(const PGconn* conn, ConnStatusType reached) {
  platform::Error error = PqError(conn, nullptr);
  if (talkingToServer(reached)) error.SetSQLState(kConnectionRejected);
  return error;
}

bool IsFailure(ExecStatusType status) {
  return status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR || status == PGRES_FATAL_ERROR;
}

}  // namespace pgclient
