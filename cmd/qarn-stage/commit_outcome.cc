/*
 * Sends the COMMIT of an open transaction and turns a lost answer into a definite one where it
 * can. The transaction id is read first, on the same connection, because it is the only handle
 * left once that connection is gone. A COMMIT that fails on a connection still usable is a plain
 * failure; on a broken one the lookup loop polls the server through the pool until it learns the
 * fate or the time runs out.
 */
#include "cmd/qarn-stage/commit_outcome.h"

#include <string>
#include <thread>

#include "internal/platform/format.h"

namespace qarnstage {
namespace {

using namespace std::chrono_literals;
using platform::Errorf;
using platform::Fail;
using platform::Result;

constexpr auto kLookupPause = 200ms;
// Bounds a single question, so that one hung connection cannot use up the whole lookup window of
// 15 seconds.
constexpr auto kLookupAttempt = 5s;

enum class TransactionStatus { Committed, Aborted, InProgress, Forgotten };

// txid_status gives NULL for a transaction too old for the server to remember; NULL matches no
// WHEN and so becomes 0.
constexpr const char* kStatusQuery =
    "SELECT CASE txid_status($1::bigint) WHEN 'committed' THEN 1 WHEN 'aborted' THEN 2 "
    "WHEN 'in progress' THEN 3 ELSE 0 END";

// Uses a background context because the run's own may already be cancelled, and the question
// matters just as much then. An error means that the server could not be asked, which is distinct
// from Forgotten, an answer that ends the lookup.
Result<TransactionStatus> askStatus(pgclient::Pool& pool, std::int64_t txid) {
  auto [ctx, stop] = platform::WithTimeout(platform::Context::Background(), kLookupAttempt);
  QARN_ASSIGN_OR_RETURN(const std::int64_t status, pool.QueryInt64(ctx, kStatusQuery, {std::to_string(txid)}));
  switch (status) {
    case 1: return TransactionStatus::Committed;
    case 2: return TransactionStatus::Aborted;
    case 3: return TransactionStatus::InProgress;
    default: return TransactionStatus::Forgotten;
  }
}

platform::Error unknown(std::int64_t txid, const platform::Error& commitError, const std::string& why) {
  return Errorf("%w: COMMIT of transaction %d got no answer (%s) and %s; SELECT txid_status(%d) tells once the "
                "server answers",
                {platform::Error(kCommitOutcomeUnknown), txid, commitError.message(), why, txid});
}

// What became of transaction `txid`, whose COMMIT failed with `commitError`.
Result<void> lookUp(pgclient::Pool& pool, std::int64_t txid, const platform::Error& commitError) {
  const auto deadline = std::chrono::steady_clock::now() + kOutcomeLookup;
  std::string why = "the server could not be asked";
  while (true) {
    auto status = askStatus(pool, txid);
    if (status && *status == TransactionStatus::Committed) return {};
    if (status && *status == TransactionStatus::Aborted) {
      return Fail(Errorf("%w (the transaction was rolled back)", {commitError}));
    }
    if (status && *status == TransactionStatus::Forgotten) {
      return Fail(unknown(txid, commitError, "the server no longer knows the transaction"));
    }
    why = status ? "the transaction was still in progress" : "the server could not be asked: " + status.error().message();
    // In progress and unreachable are both worth another try, since either may change. The loop
    // gives up when the pause would reach the deadline, but a question begun just before it still
    // has its 5 seconds, so the lookup can end somewhat after the 15.
    if (std::chrono::steady_clock::now() + kLookupPause >= deadline) return Fail(unknown(txid, commitError, why));
    std::this_thread::sleep_for(kLookupPause);
  }
}

}  // namespace

Result<void> CommitPublish(const platform::Context& ctx, pgclient::PooledConn& conn, pgclient::Pool& pool) {
  QARN_ASSIGN_OR_RETURN(const std::int64_t txid, conn->QueryInt64(ctx, "SELECT txid_current()"));
  // The last point at which cancellation still counts; past it the COMMIT is sent on a context
  // that the caller cannot end.
  if (auto ended = ctx.err()) return Fail(*ended);
  auto [commitCtx, stop] = platform::WithTimeout(platform::Context::Background(), kCommitWait);
  auto committed = conn->Exec(commitCtx, "COMMIT");
  if (committed) return {};
  // The server answered and the session goes on: the transaction was rolled back.
  if (conn->Reusable()) return committed;
  conn.Release();
  return lookUp(pool, txid, committed.error());
}

}  // namespace qarnstage
