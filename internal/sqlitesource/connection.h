// An SQLite connection of a source: opened read-only, holding one read
// transaction from Open until it is destroyed, so that every read sees the
// same snapshot of the file whatever a writer commits meanwhile. Several
// connections can hold the one snapshot (OpenSeveral).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace sqlitesource {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Whether the database at `path` is read as immutable: a WAL database whose
// directory this process cannot write (read-only media) and beside which no
// "-wal" file exists, so that its file holds every committed page. Such a
// database cannot be opened otherwise: a WAL reader needs a "-shm" file
// beside it. In a writable directory the library creates "-wal" and "-shm".
bool ReadsImmutable(const std::string& path);

class Connection {
 public:
  // "open SQLite database %q: %w" when the file cannot be opened read-only,
  // is not a regular file (looked at before opening it: a FIFO would block),
  // is not a database or cannot be read; never creates a file. A WAL
  // database that ReadsImmutable is opened immutable. A wait for a writer
  // ends with `ctx`, as every later one ends with the context of its Hold.
  static platform::Result<std::shared_ptr<Connection>> Open(
      const std::string& path, const platform::Context& ctx = platform::Context::Background());
  // Up to `count` connections whose transactions all hold the same snapshot,
  // opened as Open opens one. Proven by the data version of the first: read
  // before the others begin and again in its own transaction, begun after
  // theirs, it must not have changed. While writers commit in between, it
  // tries a few times and then gives one connection.
  static platform::Result<std::vector<std::shared_ptr<Connection>>> OpenSeveral(
      const std::string& path, int count, const platform::Context& ctx = platform::Context::Background());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Exclusive use of the connection for one read under `ctx`: reads from
  // several threads take turns, and a statement still running when `ctx`
  // ends is interrupted. Every use of the connection and of its statements,
  // their finalizing included, happens inside a Hold: the library's own
  // locking is off.
  class Hold {
   public:
    Hold(Connection& connection, const platform::Context& ctx);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    platform::Result<StatementHandle> Prepare(std::string_view sql) const;
    // True for a row, false when the statement is done.
    platform::Result<bool> Step(sqlite3_stmt* statement) const;
    // The failure behind the result code `rc` of the last call: the context's
    // error when it ended the statement, SQLite's message otherwise.
    platform::Error Failure(int rc) const;
    sqlite3* database() const { return connection.db; }

   private:
    static int interrupted(void* hold);
    // The wait for a writer: up to the busy timeout, in short sleeps, ending
    // early when `ctx` ends.
    static int busy(void* hold, int attempt);
    std::lock_guard<std::mutex> lock;
    Connection& connection;
    const platform::Context& ctx;
    platform::Context::Clock::time_point busySince;
  };

 private:
  explicit Connection(sqlite3* db) : db(db) {}
  // The file opened, outside any transaction.
  static platform::Result<std::shared_ptr<Connection>> openFile(const std::string& path);
  platform::Result<void> beginSnapshot(const std::string& path, const platform::Context& ctx);
  // PRAGMA data_version: changes whenever another connection has committed.
  platform::Result<std::int64_t> dataVersion(const std::string& path, const platform::Context& ctx);
  // Whether the last read failed on a rollback journal that looked hot.
  bool journalLookedHot() const;

  sqlite3* db;
  std::mutex mutex;
};

}  // namespace sqlitesource
