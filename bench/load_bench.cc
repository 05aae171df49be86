// End-to-end load benchmark of qarn-stage against the server named by
// QARN_SYNC_TEST_PG_DSN (run it under scripts/with-postgres):
//
//   load_bench [rows]      default 1000000
//
// Writes an SQLite file with one table of `rows` rows of the staging
// benchmark's columns (bigint, text, double precision, smallint, bytea,
// jsonb) and one with four tables of rows/4 rows each. Then, alternately and
// kRounds times each, the fastest run counting:
//   - qarn-stage --jobs 1 on the one table (catalog digest pass, staging,
//     read-back, restore digest; the stage table dropped at the end);
//   - the plain limit: the same rows read from SQLite straight into one binary
//     COPY per 5,000 rows of a table of the same layout, then read back in
//     source order, with no digest and no check;
//   - qarn-stage --jobs 1 and --jobs 4 on the four tables;
//   - qarn-stage --jobs 1 --publish of a keyed pair of tables (orders of
//     `rows` rows with a foreign key to users of rows/10): the load, and of it
//     the publish step as the report gives it (two booleans, a numeric(12,2)
//     and a timestamp proven and converted, the identities, the key checked);
//   - the catalog pass alone: qarn-stage --plan on the one table (content
//     digest and the counts of each column's kinds, integer range and unfit
//     texts) against the same rows read and digested with no counting.
// Everything goes into a schema of the benchmark's own, dropped at the end.

#include <sqlite3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/pgclient/copy.h"
#include "internal/pgclient/pool.h"
#include "internal/pgclient/settings.h"
#include "internal/pgstore/names.h"
#include "internal/protocol/hash.h"
#include "internal/sqlitesource/values.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr std::int64_t kPageRows = 5000;
constexpr const char* kSnapshot = "00000000-0000-0000-0000-0000000000b2";
constexpr const char* kColumns =
    "(id INTEGER PRIMARY KEY NOT NULL, note TEXT, amount REAL, active BOOLEAN, payload BLOB, "
    "api_clients_scopes JSON)";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "load_bench: %s\n", message.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) die(sql + ": " + message);
}

// `tables` tables of `rows` rows each, the rows as the staging benchmark makes them.
void writeDatabase(const std::string& path, const std::vector<std::string>& tables, std::int64_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  for (const std::string& table : tables) {
    exec(db, "CREATE TABLE " + table + " " + kColumns);
    exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?, ?)").c_str(), -1, &insert, nullptr);
    for (std::int64_t i = 0; i < rows; ++i) {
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
      if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
  }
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

// Runs qarn-stage with `args` (stdout to /dev/null); the seconds it took.
double runCommand(std::vector<std::string> args) {
  const std::string binary = args.front();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + binary);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("qarn-stage failed");
  return elapsed.count();
}

double runStage(const std::string& binary, const std::string& schema, int jobs, const std::string& database,
                const std::vector<std::string>& extra = {"--drop"}) {
  std::vector<std::string> args{binary, "--quiet", "--schema", schema, "--jobs", std::to_string(jobs)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(database);
  return runCommand(std::move(args));
}

// The catalog pass before the column counts: every row read in row id order
// and every value written into the table digest, nothing counted.
double runDigestPass(const std::string& database, const std::string& table) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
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

const std::vector<pgclient::CopyColumn>& copyColumns() {
  using pgclient::ColumnType;
  static const std::vector<pgclient::CopyColumn> columns = {
      {"id", ColumnType::Bigint},       {"note", ColumnType::Text},   {"amount", ColumnType::DoublePrecision},
      {"active", ColumnType::Smallint}, {"payload", ColumnType::Bytea}, {"api_clients_scopes", ColumnType::Jsonb},
      {"_zem_backup_snapshot_id", ColumnType::Uuid}, {"_zem_backup_source_ordinal", ColumnType::Bigint}};
  return columns;
}

void copyPage(pgclient::Pool& pool, const std::string& schema, const std::string& table,
              pgclient::CopyEncoder& encoder) {
  auto copied = pool.CopyFrom(platform::Context::Background(), schema, table, std::move(encoder).Finish());
  if (!copied) die(copied.error().message());
  encoder = pgclient::CopyEncoder(copyColumns());
}

struct PublishTimes {
  double Total = 1e300;
  double Publish = 1e300;
};

// One load and publish of the keyed tables; the published tables and their
// records removed again, so that the next round publishes them anew.
PublishTimes runPublish(pgclient::Pool& pool, const std::string& binary, const std::string& schema,
                        const std::string& database, const std::string& report) {
  PublishTimes times;
  times.Total = runStage(binary, schema, 1, database,
                         {"--publish", "--bootstrap", "--type", "orders.total=numeric(12,2)", "--report", report});
  std::FILE* file = std::fopen(report.c_str(), "r");
  if (file == nullptr) die("no report " + report);
  const nlohmann::json doc = nlohmann::json::parse(file, nullptr, false);
  std::fclose(file);
  if (!doc.is_object() || !doc.contains("publish_seconds")) die("the report has no publish_seconds");
  times.Publish = doc["publish_seconds"].get<double>();
  const auto q = [&](const char* table) { return pgstore::QuoteQualified(schema, table); };
  if (auto done = pool.Exec(platform::Context::Background(), "DROP TABLE " + q("orders") + ", " + q("users") +
                                                                 "; DELETE FROM " + q("_zem_backup_sync_state"));
      !done) {
    die(done.error().message());
  }
  return times;
}

// The same rows straight from SQLite into PostgreSQL and back, unverified.
double runPlain(pgclient::Pool& pool, const std::string& schema, const std::string& database,
                const std::string& source) {
  const platform::Context ctx = platform::Context::Background();
  const std::string table = pgstore::stageName("table");
  const std::string qualified = pgstore::QuoteQualified(schema, table);
  const auto start = Clock::now();
  if (auto created = pool.Exec(ctx, "CREATE TABLE " + qualified +
                                        " (id bigint NOT NULL,note text,amount double precision,active smallint,"
                                        "payload bytea,api_clients_scopes jsonb,_zem_backup_snapshot_id uuid NOT NULL,"
                                        "_zem_backup_source_ordinal bigint NOT NULL,PRIMARY KEY (id))");
      !created) {
    die(created.error().message());
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, ("SELECT * FROM " + source + " ORDER BY rowid").c_str(), -1, &select, nullptr);
  pgclient::CopyEncoder encoder(copyColumns());
  std::vector<pgclient::Value> row(8);
  row[6] = std::string(kSnapshot);
  std::int64_t ordinal = 0;
  const auto text = [&](int column) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, column)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select, column)));
  };
  while (sqlite3_step(select) == SQLITE_ROW) {
    row[0] = static_cast<std::int64_t>(sqlite3_column_int64(select, 0));
    row[1] = text(1);
    row[2] = sqlite3_column_double(select, 2);
    row[3] = static_cast<std::int16_t>(sqlite3_column_int(select, 3));
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(select, 4));
    row[4] = pgclient::Bytes{std::string(blob, static_cast<std::size_t>(sqlite3_column_bytes(select, 4)))};
    row[5] = pgclient::Bytes{text(5)};
    row[7] = ordinal++;
    if (auto added = encoder.AddRow(row); !added) die(added.error().message());
    if (encoder.rows() == kPageRows) copyPage(pool, schema, table, encoder);
  }
  if (encoder.rows() > 0) copyPage(pool, schema, table, encoder);
  sqlite3_finalize(select);
  sqlite3_close(db);
  auto rows = pool.Query(ctx, "SELECT id,note,amount,active,payload,api_clients_scopes::text FROM " + qualified +
                                  " ORDER BY _zem_backup_source_ordinal");
  if (!rows) die(rows.error().message());
  std::int64_t values = 0;
  while (rows->Next()) values += static_cast<std::int64_t>(rows->Values().size());
  if (auto err = rows->Err(); !err) die(err.error().message());
  rows->Close();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  (void)pool.Exec(ctx, "DROP TABLE " + qualified);
  if (values != ordinal * 6) die("read back " + std::to_string(values) + " values");
  return elapsed.count();
}

std::unique_ptr<pgclient::Pool> openPool() {
  const char* dsn = std::getenv("QARN_SYNC_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') die("QARN_SYNC_TEST_PG_DSN is not set (run under scripts/with-postgres)");
  auto settings = pgclient::ParseSettings(dsn);
  if (!settings) die("QARN_SYNC_TEST_PG_DSN cannot be parsed");
  settings->MaxConns = 2;
  settings->ConnectTimeout = 10s;
  auto pool = pgclient::Pool::New(platform::Context::Background(), std::move(*settings));
  if (!pool) die(pool.error().message());
  return std::move(*pool);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  if (rows < 4) die("usage: load_bench [rows >= 4]");
  const std::string binary = QARN_STAGE_BINARY;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qarn-load-bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string one = (dir / "one.db").string();
  const std::string four = (dir / "four.db").string();
  writeDatabase(one, {"sys_auth_api_clients"}, rows);
  writeDatabase(four, {"load_1", "load_2", "load_3", "load_4"}, rows / 4);
  const std::string keyed = (dir / "keyed.db").string();
  writeKeyedDatabase(keyed, rows);
  const std::string report = (dir / "report.json").string();

  auto pool = openPool();
  const std::string schema = "qarn_load_bench_" + std::to_string(getpid());
  if (auto made = pool->Exec(platform::Context::Background(), "CREATE SCHEMA " + schema); !made) {
    die(made.error().message());
  }
  double staged = 1e300, plain = 1e300, jobs1 = 1e300, jobs4 = 1e300, planned = 1e300, digested = 1e300;
  PublishTimes published;
  for (int round = 0; round < kRounds; ++round) {
    staged = std::min(staged, runStage(binary, schema, 1, one));
    plain = std::min(plain, runPlain(*pool, schema, one, "sys_auth_api_clients"));
    jobs1 = std::min(jobs1, runStage(binary, schema, 1, four));
    jobs4 = std::min(jobs4, runStage(binary, schema, 4, four));
    const PublishTimes times = runPublish(*pool, binary, schema, keyed, report);
    if (times.Total < published.Total) published = times;
    planned = std::min(planned, runCommand({binary, "--plan", one}));
    digested = std::min(digested, runDigestPass(one, "sys_auth_api_clients"));
  }
  (void)pool->Exec(platform::Context::Background(), "DROP SCHEMA " + schema + " CASCADE");
  pool->Close();
  std::filesystem::remove_all(dir);

  const auto rate = [&](double seconds) { return static_cast<double>(rows) / seconds; };
  std::printf("rows %lld, fastest of %d interleaved runs each\n", static_cast<long long>(rows), kRounds);
  std::printf("qarn-stage --jobs 1, one table    %10.0f rows/s  (%.2f s)\n", rate(staged), staged);
  std::printf("plain COPY in + read back         %10.0f rows/s  (%.2f s)\n", rate(plain), plain);
  std::printf("ratio (time)                      %10.3f  (target <= 1.3)\n", staged / plain);
  std::printf("four tables of %lld, --jobs 1     %10.0f rows/s  (%.2f s)\n", static_cast<long long>(rows / 4),
              rate(jobs1), jobs1);
  std::printf("four tables of %lld, --jobs 4     %10.0f rows/s  (%.2f s)\n", static_cast<long long>(rows / 4),
              rate(jobs4), jobs4);
  std::printf("speed-up --jobs 4 over --jobs 1   %10.2f\n", jobs1 / jobs4);
  std::printf("keyed tables of %lld + %lld rows, --jobs 1 --publish: %.2f s, of it the publish step %.2f s (%.0f%%)\n",
              static_cast<long long>(rows), static_cast<long long>(std::max<std::int64_t>(1, rows / 10)),
              published.Total, published.Publish, 100 * published.Publish / published.Total);
  std::printf("catalog pass, qarn-stage --plan   %10.0f rows/s  (%.2f s)\n", rate(planned), planned);
  std::printf("digest pass alone, no counting    %10.0f rows/s  (%.2f s)\n", rate(digested), digested);
  std::printf("ratio (time)                      %10.3f\n", planned / digested);
  return 0;
}
