/*
 * Opens a connection pool on the target database and guards one schema with a PostgreSQL advisory
 * lock. The lock belongs to a server session, so AcquireLock keeps the connection that took it,
 * and CheckLock and Close must speak over that same connection. The other queries here go through
 * the pool. Preflight tests the server, schema, privilege and encoding, and changes nothing.
 */
#include "internal/pgstore/store.h"

#include "internal/pgstore/names.h"
#include "internal/pgclient/settings.h"
#include "internal/platform/format.h"

namespace pgstore {
namespace {

// The two keys must stay equal to those of kTryLock, or the unlock would miss the lock.
constexpr const char* kUnlock =
    "SELECT pg_advisory_unlock((SELECT oid::integer FROM pg_database WHERE datname=current_database()), "
    "hashtext($1))";
// Does not wait: the boolean cast to integer gives 1 when the lock was taken and 0 when another
// session has it.
constexpr const char* kTryLock =
    "SELECT pg_try_advisory_lock((SELECT oid::integer FROM pg_database WHERE datname=current_database()), "
    "hashtext($1))::integer";
// The lock of kTryLock as pg_locks shows it: the two keys are classid and
// objid, objsubid 2 marks a lock under two 32-bit keys.
constexpr const char* kHoldsLock =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND pid = pg_backend_pid() "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND classid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND objid = hashtext($1)::oid AND objsubid = 2";

}  // namespace

// The pool sizes, connect timeout and application name set here replace whatever the DSN gave.
// Both failures return a fixed text without the underlying error.
platform::Result<std::unique_ptr<Store>> Open(const platform::Context& ctx, config::Config cfg) {
  auto settings = pgclient::ParseSettings(cfg.TargetDatabaseDSN);
  if (!settings) return platform::Fail("parse target database DSN");
  settings->MaxConns = cfg.TargetPGMaxConns;
  settings->MinConns = cfg.TargetPGMinConns;
  settings->ConnectTimeout = cfg.TargetPGConnectTimeout;
  settings->RuntimeParams[pgclient::kApplicationNameKey] = kApplicationName;
  auto pool = pgclient::Pool::New(ctx, std::move(*settings));
  if (!pool) return platform::Fail("connect target database");
  return std::unique_ptr<Store>(new Store(std::move(cfg), std::move(*pool)));
}

Store::Store(config::Config cfgCopy, std::unique_ptr<pgclient::Pool> poolOwned)
    : cfg(std::move(cfgCopy)), pool(std::move(poolOwned)) {}

Store::~Store() { Close(); }

void Store::Close() {
  if (lock && *lock) {
    // The outcome does not matter: the session ends with the pool anyway.
    auto [cleanup, stop] = CleanupContext();
    (void)(*lock)->ExecParams(cleanup, kUnlock, {cfg.TargetSchema});
    lock->Release();
  }
  pool->Close();
}

platform::Result<void> Store::AcquireLock(const platform::Context& ctx) {
  // A second attempt would run on another connection, hence another session, and would report this
  // store's own lock as another store's.
  if (lock && *lock) return platform::Fail("the store already holds its advisory lock");
  QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, pool->Acquire(ctx));
  QARN_ASSIGN_OR_RETURN(std::int64_t taken, conn->QueryInt64(ctx, kTryLock, {cfg.TargetSchema}));
  if (taken != 1) {
    return platform::Fail(
        platform::Sprintf("another store holds the advisory lock for schema %q", {cfg.TargetSchema}));
  }
  // From here on the pool has one connection fewer for other work: with TargetPGMaxConns at 4, 3
  // remain.
  lock.emplace(std::move(conn));
  return {};
}

platform::Result<void> Store::CheckLock(const platform::Context& ctx) {
  // Callers on several threads share the lock's single connection, so their queries take turns.
  const std::lock_guard<std::mutex> guard(lockUse);
  if (!lock || !*lock) return platform::Fail("the store holds no advisory lock");
  // The query filters on its own backend pid, so through any other connection it would count 0.
  QARN_ASSIGN_OR_RETURN(std::int64_t held, (*lock)->QueryInt64(ctx, kHoldsLock, {cfg.TargetSchema}));
  if (held != 1) return platform::Fail("the advisory lock is no longer held");
  return {};
}

platform::Result<void> Store::Ping(const platform::Context& ctx) {
  QARN_ASSIGN_OR_RETURN(std::int64_t one, pool->QueryInt64(ctx, "SELECT 1"));
  if (one != 1) return platform::Fail("PostgreSQL answered the ping with an unexpected value");
  return {};
}

platform::Result<void> Store::Preflight(const platform::Context& ctx) {
  if (auto pinged = Ping(ctx); !pinged) {
    // Only a server that answered gives a SQLSTATE, a refused start-up included.
    const bool answered = !pinged.error().sqlstate().empty();
    return platform::Fail(platform::Errorf(
        answered ? "cannot connect to PostgreSQL server: %w" : "PostgreSQL server does not answer: %w", {pinged.error()}));
  }
  const std::vector<std::string> schema{cfg.TargetSchema};
  // Schema names are unique within a database, so the count is 0 or 1. This comes before the
  // privilege query, which raises an SQL error for a missing schema.
  QARN_ASSIGN_OR_RETURN(std::int64_t exists,
                        pool->QueryInt64(ctx, "SELECT count(*) FROM pg_namespace WHERE nspname = $1", schema));
  if (exists == 0) return platform::Fail(platform::Sprintf("target schema %q does not exist", {cfg.TargetSchema}));
  QARN_ASSIGN_OR_RETURN(std::int64_t mayCreate,
                        pool->QueryInt64(ctx, "SELECT has_schema_privilege($1::text, 'CREATE')::integer", schema));
  if (mayCreate == 0) {
    return platform::Fail(
        platform::Sprintf("the role may not create tables in target schema %q", {cfg.TargetSchema}));
  }
  QARN_ASSIGN_OR_RETURN(pgclient::Rows rows, pool->Query(ctx, "SELECT current_setting('server_encoding')"));
  std::string encoding;
  // Read to the end: rows closed before it would cost the connection.
  while (rows.Next()) {
    if (const auto* text = std::get_if<std::string>(&rows.Values().at(0))) encoding = *text;
  }
  // Next also ends the loop when reading fails; unchecked, that would pass for an empty encoding
  // below.
  QARN_TRY(rows.Err());
  rows.Close();
  if (encoding != "UTF8") {
    return platform::Fail(platform::Sprintf("server encoding is %q, not UTF8", {encoding}));
  }
  return {};
}

// With the schema written out, the name does not depend on the session's search_path.
std::string Store::q(std::string_view name) const { return QuoteQualified(cfg.TargetSchema, name); }

}  // namespace pgstore
