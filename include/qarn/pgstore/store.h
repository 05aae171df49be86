// The store: a handle on the target PostgreSQL database with its own
// connection pool, which stages source tables into fresh stage tables,
// verified page by page and as a whole. Open creates it; Close gives up the
// advisory lock, if held, and closes the pool. Between Open and Close the
// handle may be used from several threads at once, several stagings included;
// Close must not overlap another operation. Every operation runs its
// statements under the caller's context; the clean-up after a failed staging
// and the unlock in Close run on a bounded context of their own, so that they
// still run when the caller's context has ended. The store writes no log.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/pgstore/staging.h"
#include "qarn/pgstore/context.h"
#include "qarn/pgstore/records.h"
#include "qarn/pgstore/result.h"
#include "qarn/pgstore/settings.h"

namespace pgstore {
class Store;
}

namespace qarn::pgstore {

// The result of one successful staging: Source (the source table name),
// Physical (its PostgreSQL name, see names.h; nothing is created under it),
// Stage (the stage table, unqualified, in the target schema),
// RestoreContentSHA256 (the table digest of the content as PostgreSQL holds
// it, read back from the stage table) and the Manifest it was staged from.
using ::pgstore::StagedTable;
// The stage tables of files and of their chunks: Files, Chunks (unqualified).
using ::pgstore::FileStage;

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();  // Close()
  // A moved-from Store may only be assigned to or destroyed.

  // Gives up the advisory lock, if held, and closes the pool, waiting for
  // connections still in use. Reports nothing; a second call does nothing.
  void Close();

  // One round trip to the server.
  Result<void> Ping(const Context& ctx);
  // The server answers, the target schema exists, the role may create tables
  // in it and the server encoding is UTF8. When the server cannot be
  // reached the message begins with "PostgreSQL server does not answer: ";
  // when it answered with a refusal, with "cannot connect to PostgreSQL
  // server: "; the client's reason follows and stays attached as the cause.
  Result<void> Preflight(const Context& ctx);

  // Takes the store's advisory lock for its database and target schema on a
  // connection held until Close. Fails at once when another store holds it.
  Result<void> AcquireLock(const Context& ctx);

  // `name` qualified with the target schema, both parts quoted.
  std::string q(std::string_view name) const;

  // Stages one source table: creates a fresh stage table in the target schema
  // with the manifest's columns mapped to PostgreSQL types (types.h) and two
  // system columns, asks `fetch` for the pages from the cursor "" on, checks
  // each page's table, columns and digest and copies its rows, then checks the
  // row count and the content digest against the manifest and reads the table
  // back into the restore digest. On any failure after the stage table was
  // created it is dropped again and the error returned; on success it stays
  // until DropStages. `snapshot` is the snapshot identifier as UUID text,
  // written into every row. A manifest whose ObjectType is not "table" is
  // refused with "only tables can be staged" before anything is created, as
  // is a column whose name is empty or that of a system column.
  Result<StagedTable> StageTable(const Context& ctx, std::string_view snapshot, TableManifest object,
                                 const PageSource& fetch);

  // Drops the stage tables of `tables`, in order, then the chunks and the
  // files stage tables of `fileStage`. Every drop is attempted; failures are
  // ignored.
  void DropStages(const Context& ctx, std::span<const StagedTable> tables,
                  const std::optional<FileStage>& fileStage = std::nullopt);

 private:
  friend Result<Store> Open(const Context& ctx, StoreSettings settings);
  explicit Store(std::unique_ptr<::pgstore::Store> impl);

  std::unique_ptr<::pgstore::Store> impl_;
};

// Opens a store with a pool sized by the settings. Does not wait for the
// server: an unreachable server is reported by the first statement (Preflight,
// typically). Fails with "parse target database DSN" or "connect target
// database" (a pool size below 1, or minimum above largest), never with the
// connection string's details. `ctx` bounds the pool's background opening of
// its minimum connections.
Result<Store> Open(const Context& ctx, StoreSettings settings);

}  // namespace qarn::pgstore
