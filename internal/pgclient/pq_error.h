// The one mapping from a libpq failure to platform::Error.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace pgclient {

// SQLSTATE of a connection attempt that the server answered and refused
// (authentication failed, unknown role or database, too many connections):
// "SQL server rejected establishment of SQL connection".
inline constexpr const char* kConnectionRejected = "08004";

// The error a failed result or connection reports: for a server error its
// primary message with its SQLSTATE and the rest of the server's report;
// otherwise libpq's message for `conn` (trailing line breaks removed). Either
// argument may be null.
platform::Error PqError(const PGconn* conn, const PGresult* result);

// The error of a connection attempt that failed in the step after `reached`
// (the connection's status before that step): libpq's message, with the
// SQLSTATE kConnectionRejected when the server had been reached and was
// answering the start-up, so that the failure is its refusal. A refused or
// unreachable address leaves the SQLSTATE empty.
platform::Error PqConnectError(const PGconn* conn, ConnStatusType reached);

// `error` with no text of the connection string left in its message: libpq's
// and the server's texts about a connection attempt quote the host, the
// socket path, the user and the database as given (an unescaped "@" in a
// password puts part of it in the host). Every value of `params` that stands
// on its own (not inside a longer word) and every double-quoted text become
// "…"; the SQLSTATE and the server's report stay.
platform::Error WithoutConnectionText(const platform::Error& error,
                                      const std::vector<std::pair<std::string, std::string>>& params);

// Whether a result of this status reports a failure.
bool IsFailure(ExecStatusType status);

}  // namespace pgclient
