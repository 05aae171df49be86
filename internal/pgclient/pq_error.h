// The one mapping from a libpq failure to platform::Error.
#pragma once

#include <libpq-fe.h>

#include "internal/platform/error.h"

namespace pgclient {

// The error a failed result or connection reports: for a server error its
// primary message with its SQLSTATE; otherwise libpq's message for `conn`
// (trailing line breaks removed). Either argument may be null.
platform::Error PqError(const PGconn* conn, const PGresult* result);

// Whether a result of this status reports a failure.
bool IsFailure(ExecStatusType status);

}  // namespace pgclient
