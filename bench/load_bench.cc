// End-to-end load benchmark of qarn-stage against the server named by
// QARN_SYNC_TEST_PG_DSN (run it under scripts/with-postgres):
//
//   load_bench [--rows=N] [--rounds=N] [--only=one,four,many,wide,blobs,publish,plan] [--stage=PATH]
//              [--baseline=PATH] [--stage-args=A,B]
//
// --baseline runs another build of qarn-stage in every round as well (next
// to the first, the order flipping with the rounds' order) and reports its
// ratio and the per-round ratio of the two: on a machine whose speed drifts,
// two builds are compared within the same minutes.
//
// Writes SQLite files of five shapes (and the keyed pair of `publish`), then runs each shape kRounds times,
// qarn-stage and its raw limits alternating (the order flips each round),
// and reports medians with their ranges and the per-round ratios:
//   one    one table of --rows rows (default 1,000,000) of the staging
//          benchmark's columns (bigint, text, double precision, smallint,
//          bytea, jsonb), qarn-stage --jobs 1;
//   four   four tables of rows/4 rows each, qarn-stage --jobs 4 against four
//          raw loads at once;
//   many   1,000 tables of 100 rows, qarn-stage --jobs 1 against the raw
//          loads one after another;
//   wide   one table of 200 columns (integer, text, real, blob in turn) and
//          rows/10 rows, qarn-stage --jobs 1;
//   blobs  one table of 1,000 rows of a 1 MB blob each, qarn-stage --jobs 1.
//   publish  qarn-stage --jobs 1 --publish of a keyed pair of tables (orders
//          of --rows rows with a foreign key to users of rows/10): the load,
//          and of it the publish step as the report gives it (two booleans, a
//          numeric(12,2) and a timestamp proven and converted, the
//          identities, the key checked); no raw limit.
//   plan   the catalog pass alone: qarn-stage --plan on the table of `one`
//          (content digest and the counts of each column's kinds, integer
//          range and unfit texts) against the same rows read and digested
//          with no counting.
// qarn-stage runs with --drop --quiet (catalog pass, staging, read-back,
// restore digest, drop); its peak memory is the child's VmHWM, looked at
// every 10 ms (the kernel's maximum resident set of a spawned child counts
// the parent's memory it shared until exec).
//
// Two raw limits, both into tables of the layout of the stage tables that a
// first, untimed run of qarn-stage keeps (CREATE TABLE ... (LIKE ... INCLUDING
// ALL): its carriers, NOT NULLs and primary key), with the stage's
// binary COPY, one COPY per 5,000 rows, then `COPY (SELECT ... ORDER BY
// ordinal) TO STDOUT (FORMAT binary)` read and discarded, the CREATE TABLE
// included, no digest and no check:
//   with SQLite read   the rows are read from the SQLite file and encoded
//                      inside the clock;
//   COPY only          the COPY bytes are encoded before the clock starts.
// Everything goes into a schema of the benchmark's own, dropped at the end.

#include <sqlite3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pgclient/copy.h"
#include "internal/pgclient/copy_format.h"
#include "internal/pgclient/pool.h"
#include "internal/pgclient/settings.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/staging.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/values.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace copyformat = pgclient::copyformat;

constexpr std::int64_t kPageRows = 5000;
constexpr const char* kSnapshot = "00000000-0000-0000-0000-0000000000b2";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "load_bench: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  std::int64_t rows = 1'000'000;
  int rounds = 3;
  std::vector<std::string> only = {"one", "four", "many", "wide", "blobs", "publish", "plan"};
  std::string stage = QARN_STAGE_BINARY;
  std::string baseline;  // another build of qarn-stage, run in every round beside `stage`
  std::vector<std::string> stageArgs;
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (arg.rfind(name + "=", 0) != 0) return std::nullopt;
      return arg.substr(name.size() + 1);
    };
    if (auto v = value("--rows")) {
      options.rows = std::atoll(v->c_str());
    } else if (auto v = value("--rounds")) {
      options.rounds = std::atoi(v->c_str());
    } else if (auto v = value("--only")) {
      options.only = splitList(*v);
    } else if (auto v = value("--stage")) {
      options.stage = *v;
    } else if (auto v = value("--baseline")) {
      options.baseline = *v;
    } else if (auto v = value("--stage-args")) {
      options.stageArgs = splitList(*v);
    } else {
      die("usage: load_bench [--rows=N] [--rounds=N] [--only=one,four,many,wide,blobs,publish,plan] [--stage=PATH] "
          "[--baseline=PATH] [--stage-args=A,B]");
    }
  }
  if (options.rows < 40 || options.rounds < 1) die("--rows must be at least 40 and --rounds at least 1");
  return options;
}

// ---------------------------------------------------------------------------
// The SQLite files.

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) die(sql + ": " + message);
}

// A table's declared columns and how its row `i` is bound.
struct TableShape {
  std::string columns;  // the column list of CREATE TABLE
  int width = 0;
  std::function<void(sqlite3_stmt*, std::int64_t)> bind;
};

TableShape stagingShape() {
  TableShape shape{"(id INTEGER PRIMARY KEY NOT NULL, note TEXT, amount REAL, active BOOLEAN, payload BLOB, "
                   "api_clients_scopes JSON)",
                   6, nullptr};
  shape.bind = [](sqlite3_stmt* insert, std::int64_t i) {
    const std::string n = std::to_string(i);
    const std::string note = "customer note " + n + " with some ordinary words in it";
    std::string payload(12, '\0');
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<char>((i >> (b % 8)) + b);
    const std::string scopes = R"({"scopes":["backup","schema:read"],"n":)" + n + "}";
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, note.data(), static_cast<int>(note.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 3, static_cast<double>(i) * 0.25 + 0.125);
    sqlite3_bind_int64(insert, 4, i % 2);
    sqlite3_bind_blob(insert, 5, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, scopes.data(), static_cast<int>(scopes.size()), SQLITE_TRANSIENT);
  };
  return shape;
}

constexpr int kWideColumns = 200;
const char* const kWideTypes[] = {"INTEGER", "TEXT", "REAL", "BLOB"};

TableShape wideShape() {
  TableShape shape{"(", kWideColumns, nullptr};
  for (int c = 0; c < kWideColumns; ++c) {
    shape.columns += (c == 0 ? "" : ", ") + std::string("c") + std::to_string(c) + " " + kWideTypes[c % 4];
  }
  shape.columns += ")";
  shape.bind = [](sqlite3_stmt* insert, std::int64_t i) {
    for (int c = 0; c < kWideColumns; ++c) {
      const std::string text = "v" + std::to_string(i * kWideColumns + c);
      switch (c % 4) {
        case 0:
          sqlite3_bind_int64(insert, c + 1, i * kWideColumns + c);
          break;
        case 1:
          sqlite3_bind_text(insert, c + 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
          break;
        case 2:
          sqlite3_bind_double(insert, c + 1, static_cast<double>(i) / (c + 1));
          break;
        default:
          sqlite3_bind_blob(insert, c + 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
    }
  };
  return shape;
}

constexpr std::int64_t kBlobBytes = 1'000'000;

TableShape blobShape() {
  TableShape shape{"(id INTEGER PRIMARY KEY, payload BLOB)", 2, nullptr};
  shape.bind = [](sqlite3_stmt* insert, std::int64_t i) {
    std::string payload(kBlobBytes, static_cast<char>(i));
    for (std::size_t b = 0; b < payload.size(); b += 4096) payload[b] = static_cast<char>(b >> 12);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_blob(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
  };
  return shape;
}

void writeDatabase(const std::string& path, const std::vector<std::string>& tables, std::int64_t rows,
                   const TableShape& shape) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  exec(db, "BEGIN");
  std::string placeholders = "?";
  for (int c = 1; c < shape.width; ++c) placeholders += ", ?";
  for (const std::string& table : tables) {
    exec(db, "CREATE TABLE " + table + " " + shape.columns);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (" + placeholders + ")").c_str(), -1, &insert, nullptr);
    for (std::int64_t i = 0; i < rows; ++i) {
      shape.bind(insert, i);
      if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Users of rows/10 and orders of `rows`, as an application keeps them.
void writeKeyedDatabase(const std::string& path, std::int64_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  exec(db, "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, active BOOLEAN NOT NULL)");
  exec(db, "CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users (id), "
           "total REAL NOT NULL, paid BOOLEAN NOT NULL, placed DATETIME NOT NULL)");
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO users VALUES (?, ?, ?)", -1, &insert, nullptr);
  const std::int64_t users = std::max<std::int64_t>(1, rows / 10);
  for (std::int64_t i = 1; i <= users; ++i) {
    const std::string email = "user" + std::to_string(i) + "@example.com";
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, i % 3 == 0 ? 0 : 1);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_prepare_v2(db, "INSERT INTO orders VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
  for (std::int64_t i = 1; i <= rows; ++i) {
    char placed[32];
    std::snprintf(placed, sizeof placed, "2024-%02d-%02d %02d:%02d:%02d", static_cast<int>(1 + i % 12),
                  static_cast<int>(1 + i % 28), static_cast<int>(i % 24), static_cast<int>(i % 60),
                  static_cast<int>(i / 60 % 60));
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_int64(insert, 2, 1 + i % users);
    sqlite3_bind_double(insert, 3, static_cast<double>(i % 100000) / 100.0);
    sqlite3_bind_int64(insert, 4, i % 2);
    sqlite3_bind_text(insert, 5, placed, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// ---------------------------------------------------------------------------
// qarn-stage as a child process: its wall time and peak resident memory.

struct StageRun {
  double seconds = 0;
  double peakMB = 0;
};

// qarn-stage run with `args` (its output discarded): its wall time and, with
// `watchMemory`, its peak memory, looked at every 10 ms; without, the wait
// for its end adds nothing to the time. `failure` is the message when it
// does not exit 0.
StageRun spawnStage(const Options& options, std::vector<std::string> args, bool watchMemory,
                    const std::string& failure) {
  args.insert(args.begin(), options.stage);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, options.stage.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + options.stage);
  }
  int status = 0;
  double peakKB = 0;
  const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
  while (watchMemory && waitpid(pid, &status, WNOHANG) == 0) {
    std::ifstream in(statusFile);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peakKB = std::max(peakKB, std::atof(line.c_str() + 6));
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!watchMemory) waitpid(pid, &status, 0);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(failure);
  return {elapsed.count(), peakKB / 1024.0};
}

StageRun runStage(const Options& options, const std::string& schema, int jobs, const std::string& database,
                  const std::vector<std::string>& extra = {"--drop"}) {
  std::vector<std::string> args{"--quiet", "--schema", schema, "--jobs", std::to_string(jobs)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), options.stageArgs.begin(), options.stageArgs.end());
  args.push_back(database);
  return spawnStage(options, std::move(args), true, "qarn-stage failed on " + database);
}

// ---------------------------------------------------------------------------
// The raw limits.

// A source table as qarn-stage stages it: the layout of a stage table that
// qarn-stage created and kept, which every raw load copies (CREATE TABLE ...
// (LIKE ... INCLUDING ALL): the same carriers, NOT NULLs and primary key).
struct RawTable {
  std::string source;
  std::string createColumns;  // the column list of the raw load's CREATE TABLE
  std::vector<pgclient::ColumnType> types;
  std::vector<std::string> copyColumns;
  std::string readBack;  // the read-back's select list
};

RawTable rawTable(pgclient::Pool& pool, const std::string& schema, const std::string& table,
                  const std::string& keptStage) {
  const std::string kept = pgstore::QuoteQualified(schema, keptStage);
  RawTable raw{table, "(LIKE " + kept + " INCLUDING ALL)", {}, {}, ""};
  auto columns = pool.Query(platform::Context::Background(),
                            "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                            "$1::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum",
                            {kept});
  if (!columns) die(columns.error().message());
  while (columns->Next()) {
    const std::string name = std::get<std::string>(columns->Values()[0]);
    const std::string type = std::get<std::string>(columns->Values()[1]);
    raw.copyColumns.push_back(name);
    if (name == pgstore::kSnapshotColumn || name == pgstore::kOrdinalColumn) continue;
    const std::string quoted = pgstore::QuoteIdentifier(name);
    auto copyType = pgclient::ColumnTypeFromName(type);
    if (!copyType) die(copyType.error().message());
    raw.types.push_back(*copyType);
    raw.readBack += (raw.readBack.empty() ? "" : ",") + quoted + (type == "jsonb" ? "::text" : "");
  }
  if (auto read = columns->Err(); !read) die(read.error().message());
  if (raw.copyColumns.size() != raw.types.size() + 2) die("kept stage " + keptStage + " has no system columns last");
  return raw;
}

// The pages of a table as COPY streams, read from SQLite and encoded with no check.
class PageEncoding {
 public:
  PageEncoding(sqlite3* db, const RawTable& table) : table_(table) {
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table.source + "\" ORDER BY rowid").c_str(), -1, &select_, nullptr);
    snapshot_ = pgclient::ParseUuid(kSnapshot).value();
  }
  ~PageEncoding() { sqlite3_finalize(select_); }

  // The next page's stream; false after the last.
  bool next(std::string& out) {
    out.clear();
    copyformat::PutHeader(out);
    const auto fields = static_cast<std::int16_t>(table_.types.size() + 2);
    std::int64_t rows = 0;
    // A statement stepped again after its last row starts over.
    while (!done_ && rows < kPageRows) {
      if (sqlite3_step(select_) != SQLITE_ROW) {
        done_ = true;
        break;
      }
      copyformat::PutFieldCount(out, fields);
      for (std::size_t c = 0; c < table_.types.size(); ++c) appendField(static_cast<int>(c), table_.types[c], out);
      copyformat::PutBytes(out, std::string_view(snapshot_.data(), snapshot_.size()));
      copyformat::PutBigint(out, ordinal_++);
      ++rows;
    }
    copyformat::PutTrailer(out);
    return rows > 0;
  }

 private:
  void appendField(int c, pgclient::ColumnType type, std::string& out) {
    if (sqlite3_column_type(select_, c) == SQLITE_NULL) return copyformat::PutNull(out);
    const auto bytes = [&] {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(select_, c));
      return std::string_view(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(select_, c)));
    };
    switch (type) {
      case pgclient::ColumnType::Bigint:
        return copyformat::PutBigint(out, sqlite3_column_int64(select_, c));
      case pgclient::ColumnType::Smallint:
        return copyformat::PutSmallint(out, static_cast<std::int16_t>(sqlite3_column_int(select_, c)));
      case pgclient::ColumnType::DoublePrecision:
        return copyformat::PutDouble(out, sqlite3_column_double(select_, c));
      case pgclient::ColumnType::Jsonb:
        return copyformat::PutJsonb(out, bytes());
      default:
        return copyformat::PutBytes(out, bytes());
    }
  }

  const RawTable& table_;
  sqlite3_stmt* select_ = nullptr;
  pgclient::UuidBytes snapshot_{};
  std::int64_t ordinal_ = 0;
  bool done_ = false;
};

std::unique_ptr<pgclient::Pool> openPool(int connections) {
  const char* dsn = std::getenv("QARN_SYNC_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') die("QARN_SYNC_TEST_PG_DSN is not set (run under scripts/with-postgres)");
  auto settings = pgclient::ParseSettings(dsn);
  if (!settings) die("QARN_SYNC_TEST_PG_DSN cannot be parsed");
  settings->MaxConns = connections;
  settings->ConnectTimeout = 10s;
  auto pool = pgclient::Pool::New(platform::Context::Background(), std::move(*settings));
  if (!pool) die(pool.error().message());
  return std::move(*pool);
}

// One raw load of a table: CREATE TABLE, one COPY per page, the read-back.
// `pages` gives each page's stream (false after the last).
template <class Pages>
void rawLoad(pgclient::Pool& pool, const std::string& schema, const RawTable& table, Pages&& pages) {
  const platform::Context ctx = platform::Context::Background();
  const std::string stage = pgstore::stageName("table");
  const std::string qualified = pgstore::QuoteQualified(schema, stage);
  if (auto created = pool.Exec(ctx, "CREATE TABLE " + qualified + " " + table.createColumns); !created) {
    die(created.error().message());
  }
  std::string bytes;
  while (const std::string* page = pages(bytes)) {
    const std::string_view piece = *page;
    if (auto copied = pool.CopyFrom(ctx, schema, stage, table.copyColumns, std::span(&piece, 1)); !copied) {
      die(copied.error().message());
    }
  }
  std::int64_t rows = 0;
  if (auto read = pool.CopyTo(ctx,
                              "SELECT " + table.readBack + " FROM " + qualified +
                                  " ORDER BY _zem_backup_source_ordinal",
                              [&](const pgclient::CopyRow&) -> platform::Result<void> {
                                ++rows;
                                return {};
                              });
      !read) {
    die(read.error().message());
  }
  (void)pool.Exec(ctx, "DROP TABLE " + qualified);
}

// The raw load with the SQLite read inside the clock.
void rawWithRead(pgclient::Pool& pool, const std::string& schema, sqlite3* db, const RawTable& table) {
  PageEncoding encoding(db, table);
  rawLoad(pool, schema, table, [&](std::string& bytes) -> const std::string* {
    return encoding.next(bytes) ? &bytes : nullptr;
  });
}

// Every page's stream of a table, encoded before the clock.
std::vector<std::string> encodeAll(sqlite3* db, const RawTable& table) {
  PageEncoding encoding(db, table);
  std::vector<std::string> pages;
  for (std::string bytes; encoding.next(bytes);) pages.push_back(bytes);
  return pages;
}

void rawCopyOnly(pgclient::Pool& pool, const std::string& schema, const RawTable& table,
                 const std::vector<std::string>& pages) {
  std::size_t next = 0;
  rawLoad(pool, schema, table, [&](std::string&) -> const std::string* {
    return next < pages.size() ? &pages[next++] : nullptr;
  });
}

sqlite3* openReadOnly(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("cannot open " + path);
  return db;
}

std::vector<std::string> tablesOf(sqlite3* db) {
  std::vector<std::string> tables;
  sqlite3_stmt* list = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name", -1, &list, nullptr);
  while (sqlite3_step(list) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  sqlite3_finalize(list);
  return tables;
}

// The raw limits of a database: its tables loaded `atOnce` at a time (each
// on its own connection, the round's time that of all), with the SQLite read
// or from streams encoded beforehand.
class RawLimits {
 public:
  // `kept`: the stage table qarn-stage kept of each source table.
  RawLimits(const std::string& path, int atOnce, const std::string& schema,
            const std::map<std::string, std::string>& kept)
      : path_(path), atOnce_(atOnce), pool_(openPool(atOnce)) {
    sqlite3* db = openReadOnly(path);
    for (const std::string& name : tablesOf(db)) {
      const auto stage = kept.find(name);
      if (stage == kept.end()) die("qarn-stage kept no stage table of " + name);
      tables_.push_back(rawTable(*pool_, schema, name, stage->second));
    }
    sqlite3_close(db);
  }

  double withRead(const std::string& schema) {
    return timed([&](std::size_t t, sqlite3* db) { rawWithRead(*pool_, schema, db, tables_[t]); });
  }

  double copyOnly(const std::string& schema) {
    std::vector<std::vector<std::string>> encoded(tables_.size());
    sqlite3* db = openReadOnly(path_);
    for (std::size_t t = 0; t < tables_.size(); ++t) encoded[t] = encodeAll(db, tables_[t]);
    sqlite3_close(db);
    return timed([&](std::size_t t, sqlite3*) { rawCopyOnly(*pool_, schema, tables_[t], encoded[t]); });
  }

  void close() { pool_->Close(); }

 private:
  // Loads table t for t = 0, 1, ... on `atOnce` threads, each with its own SQLite connection.
  template <class Load>
  double timed(Load&& load) {
    std::atomic<std::size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::jthread> threads;
    for (int w = 0; w < atOnce_; ++w) {
      threads.emplace_back([&] {
        sqlite3* db = openReadOnly(path_);
        for (std::size_t t = next++; t < tables_.size(); t = next++) load(t, db);
        sqlite3_close(db);
      });
    }
    threads.clear();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return elapsed.count();
  }

  std::string path_;
  int atOnce_;
  std::unique_ptr<pgclient::Pool> pool_;
  std::vector<RawTable> tables_;
};

// ---------------------------------------------------------------------------
// Rounds and figures.

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

double loadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Shape {
  std::string name;
  std::string describe;
  std::string path;
  int jobs;
  double target;  // of qarn-stage over the raw limit without the SQLite read
};

// One run of qarn-stage that keeps its stage tables (their layout is the raw
// limits'): the stage table of each source table, from the run's report.
std::map<std::string, std::string> keepStages(const Options& options, const std::string& schema, const Shape& shape) {
  const std::string report = shape.path + ".report.json";
  runStage(options, schema, shape.jobs, shape.path, {"--report", report});
  std::ifstream in(report);
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc["tables"].is_array()) die("the report of " + shape.path + " has no tables");
  std::map<std::string, std::string> stages;
  for (const nlohmann::json& table : doc["tables"]) {
    stages[table["name"].get<std::string>()] = table["stage"].get<std::string>();
  }
  return stages;
}

// The baseline's run of a round, when there is a baseline.
std::optional<StageRun> runBaseline(const Options& options, const std::string& schema, const Shape& shape) {
  if (options.baseline.empty()) return std::nullopt;
  Options baseline = options;
  baseline.stage = options.baseline;
  return runStage(baseline, schema, shape.jobs, shape.path);
}

void runShape(const Options& options, const Shape& shape, const std::string& schema) {
  RawLimits raw(shape.path, shape.jobs, schema, keepStages(options, schema, shape));
  Series stage, peak, withRead, copyOnly, ratioWithRead, ratioCopyOnly, load, baseline, baselineRatio, overBaseline;
  for (int round = 0; round < options.rounds; ++round) {
    load.add(loadAverage());
    StageRun staged{};
    std::optional<StageRun> base;
    double read = 0, copy = 0;
    if (round % 2 == 0) {
      staged = runStage(options, schema, shape.jobs, shape.path);
      base = runBaseline(options, schema, shape);
      read = raw.withRead(schema);
      copy = raw.copyOnly(schema);
    } else {
      copy = raw.copyOnly(schema);
      read = raw.withRead(schema);
      base = runBaseline(options, schema, shape);
      staged = runStage(options, schema, shape.jobs, shape.path);
    }
    if (base) {
      baseline.add(base->seconds);
      baselineRatio.add(base->seconds / copy);
      overBaseline.add(staged.seconds / base->seconds);
    }
    stage.add(staged.seconds);
    peak.add(staged.peakMB);
    withRead.add(read);
    copyOnly.add(copy);
    ratioWithRead.add(staged.seconds / read);
    ratioCopyOnly.add(staged.seconds / copy);
    std::printf("  %s round %d: qarn-stage %.2f s (%.0f MB), raw with SQLite read %.2f s, COPY only %.2f s\n",
                shape.name.c_str(), round + 1, staged.seconds, staged.peakMB, read, copy);
    std::fflush(stdout);
  }
  raw.close();
  const auto range = [](const Series& s, const char* format) {
    char text[128];
    std::snprintf(text, sizeof text, format, s.median(), s.min(), s.max());
    return std::string(text);
  };
  std::printf("%s (%s), qarn-stage --jobs %d, %d rounds, load %.1f to %.1f\n", shape.name.c_str(),
              shape.describe.c_str(), shape.jobs, options.rounds, load.min(), load.max());
  std::printf("  qarn-stage                      %s\n", range(stage, "%.2f s (%.2f-%.2f)").c_str());
  std::printf("  peak memory                     %s\n", range(peak, "%.0f MB (%.0f-%.0f)").c_str());
  std::printf("  raw limit with SQLite read      %s\n", range(withRead, "%.2f s (%.2f-%.2f)").c_str());
  std::printf("  raw limit, COPY only            %s\n", range(copyOnly, "%.2f s (%.2f-%.2f)").c_str());
  std::printf("  ratio to raw with SQLite read   %s\n", range(ratioWithRead, "%.3f (%.3f-%.3f)").c_str());
  std::printf("  ratio to raw COPY only          %s  (target at most %.2f)\n",
              range(ratioCopyOnly, "%.3f (%.3f-%.3f)").c_str(), shape.target);
  if (!baseline.values.empty()) {
    std::printf("  baseline qarn-stage             %s\n", range(baseline, "%.2f s (%.2f-%.2f)").c_str());
    std::printf("  baseline ratio to COPY only     %s\n", range(baselineRatio, "%.3f (%.3f-%.3f)").c_str());
    std::printf("  qarn-stage / baseline           %s\n", range(overBaseline, "%.3f (%.3f-%.3f)").c_str());
  }
  std::fflush(stdout);
}

// The catalog pass before the column counts: every row read in row id order
// and every value written into the table digest, nothing counted.
double runDigestPass(const std::string& database, const std::string& table) {
  const auto start = Clock::now();
  sqlite3* db = openReadOnly(database);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, ("SELECT rowid, * FROM " + table + " ORDER BY rowid").c_str(), -1, &select, nullptr);
  protocol::Hasher hasher;
  std::int64_t bytes = 0;
  const int columns = sqlite3_column_count(select);
  while (sqlite3_step(select) == SQLITE_ROW) {
    for (int i = 1; i < columns; ++i) bytes += sqlitesource::HashColumnValue(hasher, select, i);
  }
  const std::string digest = protocol::SumHex(hasher);
  sqlite3_finalize(select);
  sqlite3_close(db);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (digest.size() != 64 || bytes == 0) die("digest pass read nothing");
  return elapsed.count();
}

// qarn-stage --plan against the digest pass alone, alternating.
void runPlanShape(const Options& options, const std::string& path) {
  Series planned, digested, ratio, load;
  for (int round = 0; round < options.rounds; ++round) {
    load.add(loadAverage());
    const double plan = spawnStage(options, {"--plan", path}, false, "qarn-stage --plan failed").seconds;
    const double digest = runDigestPass(path, "sys_auth_api_clients");
    planned.add(plan);
    digested.add(digest);
    ratio.add(plan / digest);
  }
  std::printf("plan (the catalog pass of one), %d rounds, load %.1f to %.1f\n", options.rounds, load.min(), load.max());
  std::printf("  qarn-stage --plan               %.2f s (%.2f-%.2f)\n", planned.median(), planned.min(), planned.max());
  std::printf("  digest pass alone               %.2f s (%.2f-%.2f)\n", digested.median(), digested.min(),
              digested.max());
  std::printf("  ratio                           %.3f (%.3f-%.3f)\n", ratio.median(), ratio.min(), ratio.max());
  std::fflush(stdout);
}

// Loads and publishes the keyed tables `rounds` times; the published tables
// and their records are removed again, so that each round publishes anew.
void runPublishShape(const Options& options, const std::string& path, const std::string& schema,
                     const std::string& report) {
  auto pool = openPool(1);
  Series total, publish, load;
  for (int round = 0; round < options.rounds; ++round) {
    load.add(loadAverage());
    total.add(runStage(options, schema, 1, path,
                       {"--publish", "--bootstrap", "--type", "orders.total=numeric(12,2)", "--report", report})
                  .seconds);
    std::ifstream in(report);
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object() || !doc.contains("publish_seconds")) die("the report has no publish_seconds");
    publish.add(doc["publish_seconds"].get<double>());
    const auto q = [&](const char* table) { return pgstore::QuoteQualified(schema, table); };
    if (auto done = pool->Exec(platform::Context::Background(), "DROP TABLE " + q("orders") + ", " + q("users") +
                                                                    "; DELETE FROM " + q("_zem_backup_sync_state"));
        !done) {
      die(done.error().message());
    }
  }
  pool->Close();
  std::printf("publish (keyed tables of %lld + %lld rows), qarn-stage --jobs 1 --publish, %d rounds, load %.1f to %.1f\n",
              static_cast<long long>(options.rows), static_cast<long long>(std::max<std::int64_t>(1, options.rows / 10)),
              options.rounds, load.min(), load.max());
  std::printf("  load and publish                %.2f s (%.2f-%.2f)\n", total.median(), total.min(), total.max());
  std::printf("  of it the publish step          %.2f s (%.2f-%.2f)\n", publish.median(), publish.min(), publish.max());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qarn-load-bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto wanted = [&](const std::string& name) {
    return std::find(options.only.begin(), options.only.end(), name) != options.only.end();
  };
  const std::string rows = std::to_string(options.rows);
  std::vector<Shape> shapes;
  if (wanted("one") || wanted("plan")) {
    shapes.push_back({"one", "1 table of " + rows + " rows", (dir / "one.db").string(), 1, 1.25});
    writeDatabase(shapes.back().path, {"sys_auth_api_clients"}, options.rows, stagingShape());
  }
  if (wanted("four")) {
    shapes.push_back({"four", "4 tables of " + std::to_string(options.rows / 4) + " rows", (dir / "four.db").string(),
                      4, 1.3});
    writeDatabase(shapes.back().path, {"load_1", "load_2", "load_3", "load_4"}, options.rows / 4, stagingShape());
  }
  if (wanted("many")) {
    shapes.push_back({"many", "1000 tables of 100 rows", (dir / "many.db").string(), 1, 1.5});
    std::vector<std::string> names;
    for (int t = 0; t < 1000; ++t) names.push_back("t" + std::to_string(1000 + t));
    writeDatabase(shapes.back().path, names, 100, stagingShape());
  }
  if (wanted("wide")) {
    shapes.push_back({"wide", "200 columns x " + std::to_string(options.rows / 10) + " rows",
                      (dir / "wide.db").string(), 1, 1.2});
    writeDatabase(shapes.back().path, {"wide"}, options.rows / 10, wideShape());
  }
  if (wanted("blobs")) {
    shapes.push_back({"blobs", "1000 rows of a 1 MB blob", (dir / "blobs.db").string(), 1, 1.2});
    writeDatabase(shapes.back().path, {"blobs"}, 1000, blobShape());
  }

  const std::string keyed = (dir / "keyed.db").string();
  if (wanted("publish")) writeKeyedDatabase(keyed, options.rows);

  auto pool = openPool(1);
  const std::string schema = "qarn_load_bench_" + std::to_string(getpid());
  if (auto made = pool->Exec(platform::Context::Background(), "CREATE SCHEMA " + schema); !made) {
    die(made.error().message());
  }
  std::printf("load_bench: %u cores, qarn-stage %s\n", std::thread::hardware_concurrency(), options.stage.c_str());
  for (const Shape& shape : shapes) {
    if (shape.name != "one" || wanted("one")) runShape(options, shape, schema);
  }
  if (wanted("plan")) runPlanShape(options, (dir / "one.db").string());
  if (wanted("publish")) runPublishShape(options, keyed, schema, (dir / "report.json").string());
  (void)pool->Exec(platform::Context::Background(), "DROP SCHEMA " + schema + " CASCADE");
  pool->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
