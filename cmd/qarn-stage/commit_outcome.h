// The COMMIT of the publish transaction and what became of it. Once sent, a
// COMMIT is never cancelled: it runs on a context of its own that no signal
// reaches, bounded by kCommitWait. When no definite answer comes (the
// connection broke, its backend was terminated, the wait ran out), a fresh
// connection asks the server what became of the transaction.
#pragma once

#include <chrono>

#include "internal/pgclient/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

// How long a sent COMMIT is waited for (a slow synchronous standby, say).
inline constexpr std::chrono::minutes kCommitWait{10};
// How long the server is asked about a COMMIT whose answer was lost.
inline constexpr std::chrono::seconds kOutcomeLookup{15};
// The cause of every error of a COMMIT that may or may not have committed.
inline constexpr const char* kCommitOutcomeUnknown = "outcome unknown";

// Commits the transaction open on `conn` (REQUIRES: after BEGIN). First its
// id is read under `ctx`; when that fails or `ctx` has ended, no COMMIT is
// sent and the error is returned. Otherwise: success when the transaction
// committed (answered so, or found committed afterwards); an error when it
// did not; an error that Is(kCommitOutcomeUnknown), naming the transaction
// id, when the server could not tell within kOutcomeLookup. A connection
// left unusable is given back before the server is asked (`conn` is then
// empty), so that the pool has room for the question.
platform::Result<void> CommitPublish(const platform::Context& ctx, pgclient::PooledConn& conn,
                                     pgclient::Pool& pool);

}  // namespace qarnstage
