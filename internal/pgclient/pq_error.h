// The one mapping from a libpq failure to platform::Error.
#pragma once

#include <libpq-fe.h>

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

// Whether a result of this status reports a failure.
bool IsFailure(ExecStatusType status);

}  // namespace pgclient
