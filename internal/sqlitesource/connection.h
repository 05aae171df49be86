// The one SQLite connection of a source: opened read-only, holding one read
// transaction from Open until it is destroyed, so that every read sees the
// same snapshot of the file whatever a writer commits meanwhile.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  sqlite3* db;
  std::mutex mutex;
};

}  // namespace sqlitesource
