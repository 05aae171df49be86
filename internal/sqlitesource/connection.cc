#include "internal/sqlitesource/connection.h"

#include <cstdio>

#include "internal/platform/format.h"

namespace sqlitesource {

namespace {

// How long a read waits for a writer that is committing in rollback-journal
// mode before it gives up with "database is locked".
constexpr int kBusyTimeoutMilliseconds = 10'000;
// Virtual-machine steps between two looks at the context.
constexpr int kProgressSteps = 10'000;

// The URI of `path` opened read-only. The library treats names that begin
// with "file:" as URIs, so every path goes through the URI form, escaped.
std::string readOnlyURI(const std::string& path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  return uri + "?mode=ro";
}

platform::Error openFailure(const std::string& path, std::string_view why) {
  return platform::Errorf("open SQLite database %q: %w", {path, platform::Error(std::string(why))});
}

}  // namespace

platform::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(readOnlyURI(path).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::shared_ptr<Connection> connection(new Connection(raw));
  if (rc != SQLITE_OK) return platform::Fail(openFailure(path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, kBusyTimeoutMilliseconds);

  // The transaction starts with its first read: from then on the snapshot holds.
  const auto ctx = platform::Context::Background();
  Hold hold(*connection, ctx);
  if (const int begin = sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr); begin != SQLITE_OK)
    return platform::Fail(openFailure(path, hold.Failure(begin).message()));
  auto statement = hold.Prepare("SELECT count(*) FROM main.sqlite_schema");
  if (!statement) return platform::Fail(openFailure(path, statement.error().message()));
  if (auto read = hold.Step(statement->get()); !read) return platform::Fail(openFailure(path, read.error().message()));
  return connection;
}

Connection::~Connection() {
  if (db == nullptr) return;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

Connection::Hold::Hold(Connection& connection, const platform::Context& ctx)
    : lock(connection.mutex), connection(connection), ctx(ctx) {
  sqlite3_progress_handler(connection.db, kProgressSteps, &Hold::interrupted, this);
}

Connection::Hold::~Hold() { sqlite3_progress_handler(connection.db, 0, nullptr, nullptr); }

int Connection::Hold::interrupted(void* hold) { return static_cast<Hold*>(hold)->ctx.done() ? 1 : 0; }

platform::Result<StatementHandle> Connection::Hold::Prepare(std::string_view sql) const {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(connection.db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  StatementHandle statement(raw);
  if (rc != SQLITE_OK) return platform::Fail(Failure(rc));
  return statement;
}

platform::Result<bool> Connection::Hold::Step(sqlite3_stmt* statement) const {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return platform::Fail(Failure(rc));
}

platform::Error Connection::Hold::Failure(int rc) const {
  if ((rc & 0xFF) == SQLITE_INTERRUPT) {
    if (auto err = ctx.err()) return *err;
  }
  return platform::Error(sqlite3_errmsg(connection.db));
}

}  // namespace sqlitesource
