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

class Connection {
 public:
  // "open SQLite database %q: %w" when the file cannot be opened read-only,
  // is not a database or cannot be read; never creates a file.
  static platform::Result<std::shared_ptr<Connection>> Open(const std::string& path);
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
    std::lock_guard<std::mutex> lock;
    Connection& connection;
    const platform::Context& ctx;
  };

 private:
  explicit Connection(sqlite3* db) : db(db) {}
  sqlite3* db;
  std::mutex mutex;
};

}  // namespace sqlitesource
