#include "internal/sqlitesource/connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/format.h"

namespace sqlitesource {

namespace {

// How long a read waits for a writer that is committing in rollback-journal
// mode before it gives up with "database is locked".
constexpr int kBusyTimeoutMilliseconds = 10'000;
// How often several connections try to begin on one snapshot while writers
// commit, before the source makes do with one connection.
constexpr int kSnapshotAttempts = 5;
// Virtual-machine steps between two looks at the context.
constexpr int kProgressSteps = 10'000;

// How long a wait for a writer sleeps between two looks at the context.
constexpr std::chrono::milliseconds kBusyStep{10};
// The header bytes that give the file format's write and read versions: 2 for WAL.
constexpr std::size_t kFormatVersionsAt = 18;
constexpr char kWALFormat = 2;

// SQLite counts every allocation of the process under one mutex unless told
// not to before its first use: with several connections reading at once, that
// mutex took turns for them all (counting 1,000,000 rows on twelve
// connections took 0.15 s with it, 0.065 s without). Nothing here reads the
// counts. Too late once the library is in use (SQLITE_MISUSE): it then keeps
// counting, which changes no result.
void stopMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The URI of `path` opened read-only. The library treats names that begin
// with "file:" as URIs, so every path goes through the URI form, escaped.
std::string readOnlyURI(const std::string& path, bool immutable) {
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
  return uri + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

// Why a file of this kind cannot be a database, or nothing for a regular file.
std::optional<std::string> notAFile(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

bool walFormat(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char versions[2] = {};
  in.seekg(static_cast<std::streamoff>(kFormatVersionsAt));
  return in.read(versions, 2) && versions[0] == kWALFormat && versions[1] == kWALFormat;
}

platform::Error openFailure(const std::string& path, std::string_view why) {
  return platform::Errorf("open SQLite database %q: %w", {path, platform::Error(std::string(why))});
}

// A read-only connection that takes its first read lock while a writer
// commits in rollback-journal mode can find the writer's journal looking like
// that of a crashed writer, which it may not roll back
// (SQLITE_READONLY_ROLLBACK), and keeps failing so. A fresh connection, a
// moment later, reads; for this long, before the journal is taken to be one.
constexpr std::chrono::milliseconds kHotJournalWait{2'000};

}  // namespace

bool ReadsImmutable(const std::string& path) {
  const std::filesystem::path file(path);
  const std::filesystem::path directory = file.has_parent_path() ? file.parent_path() : ".";
  std::error_code ignored;
  return walFormat(path) && ::access(directory.c_str(), W_OK) != 0 &&
         !std::filesystem::exists(path + "-wal", ignored);
}

platform::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& path, const platform::Context& ctx) {
  const auto since = platform::Context::Clock::now();
  for (;;) {
    QARN_ASSIGN_OR_RETURN(auto connection, openFile(path));
    auto begun = connection->beginSnapshot(path, ctx);
    if (begun) return connection;
    if (!connection->journalLookedHot() || ctx.done() || platform::Context::Clock::now() - since >= kHotJournalWait) {
      return platform::Fail(std::move(begun).error());
    }
    std::this_thread::sleep_for(kBusyStep);
  }
}

platform::Result<std::vector<std::shared_ptr<Connection>>> Connection::OpenSeveral(const std::string& path,
                                                                                  int count,
                                                                                  const platform::Context& ctx) {
  for (int attempt = 0; count > 1 && attempt < kSnapshotAttempts; ++attempt) {
    QARN_ASSIGN_OR_RETURN(auto first, openFile(path));
    auto version = first->dataVersion(path, ctx);
    if (!version && first->journalLookedHot()) {
      std::this_thread::sleep_for(kBusyStep);
      continue;
    }
    QARN_ASSIGN_OR_RETURN(const std::int64_t before, std::move(version));
    std::vector<std::shared_ptr<Connection>> all{first};
    for (int i = 1; i < count; ++i) {
      QARN_ASSIGN_OR_RETURN(auto other, Open(path, ctx));
      all.push_back(std::move(other));
    }
    if (auto begun = first->beginSnapshot(path, ctx); !begun) {
      if (!first->journalLookedHot()) return platform::Fail(std::move(begun).error());
      std::this_thread::sleep_for(kBusyStep);
      continue;
    }
    // The first connection's data version is that of its snapshot now: the
    // same number means that nothing was committed between its two reads,
    // and so that every other snapshot, taken between them, is the same.
    QARN_ASSIGN_OR_RETURN(const std::int64_t after, first->dataVersion(path, ctx));
    if (after == before) return all;
  }
  QARN_ASSIGN_OR_RETURN(auto one, Open(path, ctx));
  return std::vector<std::shared_ptr<Connection>>{std::move(one)};
}

platform::Result<std::shared_ptr<Connection>> Connection::openFile(const std::string& path) {
  // Looked at before the library opens it: opening a FIFO would wait for a writer.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    if (auto why = notAFile(st.st_mode)) return platform::Fail(openFailure(path, *why));
  }
  stopMemoryStatistics();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(readOnlyURI(path, ReadsImmutable(path)).c_str(), &raw,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::shared_ptr<Connection> connection(new Connection(raw));
  if (rc != SQLITE_OK) return platform::Fail(openFailure(path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  return connection;
}

platform::Result<void> Connection::beginSnapshot(const std::string& path, const platform::Context& ctx) {
  // The transaction starts with its first read: from then on the snapshot holds.
  Hold hold(*this, ctx);
  if (const int begin = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); begin != SQLITE_OK)
    return platform::Fail(openFailure(path, hold.Failure(begin).message()));
  auto statement = hold.Prepare("SELECT count(*) FROM main.sqlite_schema");
  if (!statement) return platform::Fail(openFailure(path, statement.error().message()));
  if (auto read = hold.Step(statement->get()); !read) return platform::Fail(openFailure(path, read.error().message()));
  return {};
}

platform::Result<std::int64_t> Connection::dataVersion(const std::string& path, const platform::Context& ctx) {
  Hold hold(*this, ctx);
  auto statement = hold.Prepare("PRAGMA main.data_version");
  if (!statement) return platform::Fail(openFailure(path, statement.error().message()));
  auto row = hold.Step(statement->get());
  if (!row) return platform::Fail(openFailure(path, row.error().message()));
  return sqlite3_column_int64(statement->get(), 0);
}

bool Connection::journalLookedHot() const { return sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK; }

Connection::~Connection() {
  if (db == nullptr) return;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

Connection::Hold::Hold(Connection& connection, const platform::Context& ctx)
    : lock(connection.mutex), connection(connection), ctx(ctx) {
  sqlite3_progress_handler(connection.db, kProgressSteps, &Hold::interrupted, this);
  sqlite3_busy_handler(connection.db, &Hold::busy, this);
}

Connection::Hold::~Hold() {
  sqlite3_busy_handler(connection.db, nullptr, nullptr);
  sqlite3_progress_handler(connection.db, 0, nullptr, nullptr);
}

int Connection::Hold::interrupted(void* hold) { return static_cast<Hold*>(hold)->ctx.done() ? 1 : 0; }

int Connection::Hold::busy(void* raw, int attempt) {
  Hold& hold = *static_cast<Hold*>(raw);
  const auto now = platform::Context::Clock::now();
  if (attempt == 0) hold.busySince = now;
  if (hold.ctx.done() || now - hold.busySince >= std::chrono::milliseconds(kBusyTimeoutMilliseconds)) return 0;
  std::this_thread::sleep_for(kBusyStep);
  return 1;
}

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
