// The store handle: the service's own copy of its configuration and the
// connection pool to the target database, optionally holding the store's
// advisory lock on a dedicated connection. Usable from several threads
// between Open and Close; Close must not overlap other operations.
// Clean-up statements (the drop of a stage table after a failed staging, the
// advisory unlock in Close) still run when the caller's context has ended, on
// a context of their own bounded by kCleanupTimeout: a server that stops
// answering holds the caller that much longer at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/pgclient/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/pgstore/staging.h"
#include "internal/pgstore/typed_page.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

inline constexpr const char* kApplicationName = "web_zem_qarn_sync";
// Time limit of each clean-up statement, including the wait for a connection.
inline constexpr std::chrono::seconds kCleanupTimeout{5};

// The context of a clean-up that must run after the caller's context has
// ended: the background one, bounded by kCleanupTimeout. Keep the CancelFunc
// alive for as long as the clean-up runs.
inline std::pair<platform::Context, platform::CancelFunc> CleanupContext() {
  return platform::WithTimeout(platform::Context::Background(), kCleanupTimeout);
}

struct StageLayout;

// What became of one stage table that DropStageTables was asked to drop.
struct StageDrop {
  std::string Stage;                   // unqualified, in the store's target schema
  std::optional<platform::Error> Error;  // why it may still exist; none: it is gone
};

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();  // Close()

  // Gives up the advisory lock, if held, and closes the pool. Reports
  // nothing; a second call does nothing.
  void Close();

  // Takes the store's advisory lock on a connection held for the store's
  // life. Fails at once when another store holds it for the same database
  // and target schema.
  platform::Result<void> AcquireLock(const platform::Context& ctx);
  // Proves that the lock AcquireLock took is still held: one round trip on
  // the lock's own connection, whose session must still hold the lock in
  // pg_locks. Fails with "the store holds no advisory lock" when none was
  // taken, with the client's error when the connection is gone (its backend
  // terminated, the server restarted), and with "the advisory lock is no
  // longer held" when the session lives but the lock is gone. A check cut off
  // by `ctx` ends the lock's connection, and with it the lock: give a context
  // that no caller's cancel reaches. Safe to call from several threads.
  platform::Result<void> CheckLock(const platform::Context& ctx);

  // One round trip to the server.
  platform::Result<void> Ping(const platform::Context& ctx);
  // The server answers, the target schema exists, the role may create tables
  // in it and the server encoding is UTF8. When the first round trip fails,
  // the error says whether the server answered:
  //   "cannot connect to PostgreSQL server: ..." it answered with an error:
  //     it refused the connection (authentication failed, unknown role or
  //     database, too many connections) or the round trip itself;
  //   "PostgreSQL server does not answer: ..." it did not: nothing accepted
  //     the connection (refused, unreachable or unknown address), or no
  //     answer came within the connect timeout or the context's deadline.
  // The client's reason follows the colon and stays attached as the cause.
  platform::Result<void> Preflight(const platform::Context& ctx);

  // `name` qualified with the target schema, both parts quoted.
  std::string q(std::string_view name) const;

  // The store's own pool, for statements of the store's callers.
  pgclient::Pool& Pool() { return *pool; }

  // Stages one source table into a fresh stage table in the target schema:
  // every page is checked against its digest and copied, the row count and
  // table digest must match the manifest, and the table is read back into the
  // restore digest. A column whose name is empty once NUL bytes are removed,
  // or is that of a system column, is refused before anything is created. On
  // failure after the CREATE TABLE, the stage table is dropped again. Several
  // stagings may run at once. The manifest is taken by value: the staging
  // works on its own copy, whatever the page source does. A page's COPY
  // statement is sent as the page arrives, before its rows are checked and
  // encoded; its rows follow once the page is ready.
  platform::Result<StagedTable> StageTable(const platform::Context& ctx, std::string_view snapshot,
                                           protocol::TableManifest object, const PageSource& fetch);
  // As above, with the column types of `options.Carriers` in place of the
  // mapped types of those columns, in the stage table, the projection of
  // every value and the read-back into the restore digest. A carrier naming
  // no column of the manifest, naming one twice, of a type outside the six,
  // or an envelope in another type than "text" is refused before anything is
  // created: "carrier of column %q of table %s: %s".
  platform::Result<StagedTable> StageTable(const platform::Context& ctx, std::string_view snapshot,
                                           protocol::TableManifest object, const PageSource& fetch,
                                           const StageOptions& options);
  // As above, from pages of typed values: the same statements, checks,
  // digests and errors as from their exchange form (ExchangePage), without
  // a text form of any value on the way. A page's PageSHA256 is checked
  // against HashTypedPage. The pages are taken one ahead: while a page is
  // copied (on a thread of its own), the next one is fetched, checked,
  // hashed and encoded on the staging thread, its COPY begun on a second
  // connection; an error of the next page is given once the COPY before it
  // has succeeded, and a COPY's error first.
  platform::Result<StagedTable> StageTable(const platform::Context& ctx, std::string_view snapshot,
                                           protocol::TableManifest object, const TypedPageSource& fetch,
                                           const StageOptions& options = {});

  // Drops the stage tables of `tables`, in order, then the chunks and the
  // files stage tables of `fileStage`. Every drop is attempted; failures are
  // ignored.
  void DropStages(const platform::Context& ctx, std::span<const StagedTable> tables,
                  const std::optional<FileStage>& fileStage);

  // The stage tables in the target schema: every table whose name
  // controlledStageName accepts (the kinds "table", "files" and "chunks"), in
  // name order. Tables of other names, the prefix's included, are not listed.
  platform::Result<std::vector<std::string>> ListStages(const platform::Context& ctx);
  // The size of each of `stages` (unqualified names in the target schema)
  // with its indexes and TOAST data, pg_total_relation_size, by name, in one
  // round trip for all; a stage that does not exist is left out.
  platform::Result<std::map<std::string, std::int64_t>> StageSizes(const platform::Context& ctx,
                                                                  std::span<const std::string> stages);
  // Drops each of `stages` (unqualified names in the target schema) with the
  // DROP TABLE IF EXISTS ... RESTRICT of DropStages naming several tables at
  // once, several such groups at once on the pool's connections (the lock's
  // excepted), and reports each outcome in the order of `stages`: a drop that
  // failed, or whose answer did not come, is reported with its error (the
  // table may still exist). Every statement runs under `ctx` and a limit of `eachLimit`
  // of its own (so that one table that another session holds does not use up
  // the time of the others); when one fails, which drops none of its tables,
  // they are dropped again one to a statement, so that each outcome is the
  // table's own.
  std::vector<StageDrop> DropStageTables(const platform::Context& ctx, std::span<const std::string> stages,
                                         platform::Context::Clock::duration eachLimit = kCleanupTimeout);

 private:
  friend platform::Result<std::unique_ptr<Store>> Open(const platform::Context& ctx, config::Config cfg);
  Store(config::Config cfgCopy, std::unique_ptr<pgclient::Pool> poolOwned);

  // The CREATE TABLE of a staging. When it fails on the client's side (no
  // SQLSTATE: the context ended or the connection broke with the statement
  // sent), the server may have committed it: the fresh name is dropped once
  // the server is done with the statement. A server's refusal drops nothing.
  platform::Result<void> createStage(const platform::Context& ctx, const std::string& stage,
                                     const std::string& ddl);
  // StageTable from either kind of page source.
  template <class Page>
  platform::Result<StagedTable> stageTable(const platform::Context& ctx, std::string_view snapshot,
                                           protocol::TableManifest object,
                                           const std::function<platform::Result<Page>(const std::string&)>& fetch,
                                           const StageOptions& options);
  // The page loop of StageTable; the number of rows received.
  template <class Page>
  platform::Result<std::int64_t> copyPages(const platform::Context& ctx, std::string_view snapshot,
                                           const protocol::TableManifest& object,
                                           const std::function<platform::Result<Page>(const std::string&)>& fetch,
                                           const std::string& stage, const StageLayout& layout,
                                           protocol::Hasher& hasher, const StageOptions& options);
  // The restore digest of a stage table, read back in source order, with the
  // column projections of its layout.
  platform::Result<std::string> hashStagedTable(const platform::Context& ctx, std::string_view stage,
                                                std::string_view table, const std::vector<protocol::Column>& columns,
                                                const StageLayout& layout);
  void dropTable(const platform::Context& ctx, std::string_view stage);
  // The clean-up drop of a failed staging, under its own bounded context.
  void dropAfterFailure(std::string_view stage);

  config::Config cfg;
  std::unique_ptr<pgclient::Pool> pool;
  std::optional<pgclient::PooledConn> lock;
  std::mutex lockUse;  // one CheckLock at a time on the lock's connection
};

// Opens a store on cfg.TargetDatabaseDSN with the pool sized by the
// configuration. Does not wait for the server: an unreachable server is
// reported by the first statement. Fails with "parse target database DSN" or
// "connect target database", never with the connection string's details.
platform::Result<std::unique_ptr<Store>> Open(const platform::Context& ctx, config::Config cfg);

}  // namespace pgstore
