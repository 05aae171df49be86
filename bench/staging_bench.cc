// End-to-end staging benchmark against the server named by
// QARN_SYNC_TEST_PG_DSN (run it under scripts/with-postgres):
//
//   staging_bench [--rows=N] [--page-rows=N] [--rounds=N] [--at-once=1,2,4] [--raw-message=BYTES]
//
// Defaults: 1,000,000 rows, pages of 5,000, 5 rounds, 1, 2 and 4 at once,
// raw COPY messages of 1 MiB (as the client sends them; see
// copy_message_bench). Pinned to two cores, server included:
//
//   taskset -c 0,1 scripts/with-postgres build/release/staging_bench
//
// Stages a table of mixed columns (bigint, text, double precision, smallint,
// bytea, jsonb) with StageTable and compares it with the raw limit on the
// same rows: each page's binary COPY bytes encoded before the clock starts
// and sent with plain libpq calls (one COPY per page, in messages of
// --raw-message bytes), then `COPY (SELECT ... ORDER BY ordinal) TO STDOUT
// (FORMAT binary)` read and discarded. Both include the CREATE TABLE.
//
// The page source of StageTable builds each page when it is asked for, with
// the staging's clock stopped: the time spent inside the page source is
// measured and left out, so building pages is timed on neither side while
// memory stays that of a real staging (one page from the source at a time).
//
// With K at once, K stagings run on one store (a pool of K connections, all
// opened before the clock) against K raw loads on K plain connections, each
// into its own table; a round's time is the slowest of its K. Raw and staging
// rounds alternate (the order flips each round); medians are reported, with
// the median of the per-round ratios. Every run is a child process of its
// own, so that peak memory is each run's own: it is compared between a run
// of all the rows and one of a tenth of them (at least two full pages).

#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/projection.h"
#include "internal/pgstore/store.h"
#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"
#include "internal/protocol/hash.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kTable = "sys_auth_api_clients";  // its api_clients_scopes column is jsonb
constexpr const char* kSnapshot = "00000000-0000-0000-0000-0000000000b1";
constexpr const char* kSchema = "qarn_backup";
constexpr const char* kCreateColumns =
    " (id bigint NOT NULL,note text,amount double precision,active smallint,payload bytea,"
    "api_clients_scopes jsonb,_zem_backup_snapshot_id uuid NOT NULL,"
    "_zem_backup_source_ordinal bigint NOT NULL,PRIMARY KEY (id))";
constexpr const char* kCopyColumns =
    " (id,note,amount,active,payload,api_clients_scopes,_zem_backup_snapshot_id,_zem_backup_source_ordinal)";
constexpr const char* kReadBackColumns = "id,note,amount,active,payload,api_clients_scopes::text";

struct Options {
  std::int64_t rows = 1'000'000;
  std::int64_t pageRows = 5'000;
  int rounds = 5;
  std::vector<int> atOnce = {1, 2, 4};
  std::size_t rawMessage = 1 << 20;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

const std::vector<protocol::Column>& benchColumns() {
  static const std::vector<protocol::Column> columns = {
      {.CID = 0, .Name = "id", .DeclaredType = "INTEGER", .NotNull = true},
      {.CID = 1, .Name = "note", .DeclaredType = "TEXT"},
      {.CID = 2, .Name = "amount", .DeclaredType = "REAL"},
      {.CID = 3, .Name = "active", .DeclaredType = "BOOLEAN"},
      {.CID = 4, .Name = "payload", .DeclaredType = "BLOB"},
      {.CID = 5, .Name = "api_clients_scopes", .DeclaredType = "JSON"},
  };
  return columns;
}

protocol::Row benchRow(std::int64_t i) {
  const std::string n = std::to_string(i);
  std::string payload(12, '\0');
  for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<char>((i >> (b % 8)) + b);
  return {
      {"integer", n},
      {"text", "customer note " + n + " with some ordinary words in it"},
      {"real", platform::FormatHex(std::bit_cast<std::uint64_t>(static_cast<double>(i) * 0.25))},
      {"integer", i % 2 == 0 ? "0" : "1"},
      {"blob", platform::EncodeBase64(payload)},
      {"text", R"({"scopes":["backup","schema:read"],"n":)" + n + "}"},
  };
}

std::int64_t pageCount(const Options& o) { return std::max<std::int64_t>(1, (o.rows + o.pageRows - 1) / o.pageRows); }

// Page `index` of the table; the digest is left to the caller.
protocol::RowPage benchPage(std::int64_t index, const Options& o) {
  protocol::RowPage page{.Table = kTable};
  for (const protocol::Column& column : benchColumns()) page.Columns.push_back(column.Name);
  const std::int64_t first = index * o.pageRows;
  const std::int64_t last = std::min(o.rows, first + o.pageRows);
  page.Rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, last - first)));
  for (std::int64_t i = first; i < last; ++i) page.Rows.push_back(benchRow(i));
  if (index + 1 < pageCount(o)) page.NextCursor = std::to_string(index + 1);
  return page;
}

// What the upstream computes before sending: every page digest and the table digest.
struct SourceDigests {
  std::vector<std::string> pages;
  std::string content;
};

SourceDigests sourceDigests(const Options& o) {
  SourceDigests digests;
  protocol::Hasher table = protocol::NewTableHasher(kTable, benchColumns());
  for (std::int64_t index = 0; index < pageCount(o); ++index) {
    const protocol::RowPage page = benchPage(index, o);
    digests.pages.push_back(protocol::HashPage(page).value());
    for (const protocol::Row& row : page.Rows) {
      for (const protocol::SQLiteValue& value : row) (void)protocol::HashSQLiteValue(table, value);
    }
  }
  digests.content = protocol::SumHex(table);
  return digests;
}

const char* dsn() {
  const char* text = std::getenv("QARN_SYNC_TEST_PG_DSN");
  if (text == nullptr || *text == '\0') die("QARN_SYNC_TEST_PG_DSN is not set (run under scripts/with-postgres)");
  return text;
}

// ---------------------------------------------------------------- StageTable

struct Timing {
  double seconds = 0;   // of the slowest of the runs at once, page sources left out
  double excluded = 0;  // time spent in that run's page source
};

std::unique_ptr<pgstore::Store> openStore(int connections) {
  config::Config cfg;
  cfg.TargetDatabaseDSN = dsn();
  cfg.TargetSchema = kSchema;
  cfg.TargetPGMaxConns = connections;
  cfg.TargetPGConnectTimeout = 5s;
  auto store = pgstore::Open(platform::Context::Background(), cfg);
  if (!store) die(store.error().message());
  // Open every connection before the clock starts.
  std::vector<pgclient::PooledConn> held;
  for (int i = 0; i < connections; ++i) {
    auto conn = (*store)->Pool().Acquire(platform::Context::Background());
    if (!conn) die(conn.error().message());
    held.push_back(std::move(*conn));
  }
  return std::move(*store);
}

Timing stageOnce(pgstore::Store& store, const Options& o, const SourceDigests& digests) {
  protocol::TableManifest manifest{.Name = kTable, .ObjectType = "table", .Columns = benchColumns()};
  manifest.PrimaryKey = {"id"};
  manifest.RowCount = o.rows;
  manifest.ContentSHA256 = digests.content;
  Clock::duration inSource{};
  auto fetch = [&](const std::string& cursor) -> platform::Result<protocol::RowPage> {
    const auto entered = Clock::now();
    const std::int64_t index = cursor.empty() ? 0 : std::stoll(cursor);
    protocol::RowPage page = benchPage(index, o);
    page.PageSHA256 = digests.pages[static_cast<std::size_t>(index)];
    inSource += Clock::now() - entered;
    return page;
  };
  const auto start = Clock::now();
  auto staged = store.StageTable(platform::Context::Background(), kSnapshot, manifest, fetch);
  const auto elapsed = Clock::now() - start;
  if (!staged) die(staged.error().message());
  store.DropStages(platform::Context::Background(), std::span(&*staged, 1), std::nullopt);
  return {Seconds(elapsed - inSource).count(), Seconds(inSource).count()};
}

Timing stageAtOnce(int atOnce, const Options& o) {
  const SourceDigests digests = sourceDigests(o);
  auto store = openStore(atOnce);
  std::vector<Timing> timings(static_cast<std::size_t>(atOnce));
  std::vector<std::thread> threads;
  for (int i = 0; i < atOnce; ++i) {
    threads.emplace_back([&, i] { timings[static_cast<std::size_t>(i)] = stageOnce(*store, o, digests); });
  }
  for (std::thread& thread : threads) thread.join();
  store->Close();
  return *std::max_element(timings.begin(), timings.end(),
                           [](const Timing& a, const Timing& b) { return a.seconds < b.seconds; });
}

// ----------------------------------------------------------------- raw limit

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

PgResult exec(PGconn* conn, const std::string& sql, ExecStatusType want) {
  PgResult result(PQexec(conn, sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != want) die(sql + ": " + PQerrorMessage(conn));
  return result;
}

void expectCommandOk(PGconn* conn) {
  PgResult result(PQgetResult(conn), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) die(std::string("COPY: ") + PQerrorMessage(conn));
  while (PGresult* more = PQgetResult(conn)) PQclear(more);
}

// Every page's COPY stream, encoded by the client's encoder from the
// converted values: exactly the rows StageTable sends.
std::vector<std::string> encodePages(const Options& o) {
  const std::vector<protocol::Column>& columns = benchColumns();
  std::vector<pgclient::CopyColumn> copyColumns;
  std::vector<pgstore::ColumnProjection> projections;
  for (const protocol::Column& column : columns) {
    projections.push_back(pgstore::projectColumn(kTable, column).value());
    copyColumns.push_back({column.Name, pgclient::ColumnTypeFromName(projections.back().Type).value()});
  }
  copyColumns.push_back({"_zem_backup_snapshot_id", pgclient::ColumnType::Uuid});
  copyColumns.push_back({"_zem_backup_source_ordinal", pgclient::ColumnType::Bigint});
  std::vector<std::string> pages;
  std::vector<pgclient::Value> row(columns.size() + 2);
  row[columns.size()] = std::string(kSnapshot);
  std::int64_t ordinal = 0;
  for (std::int64_t index = 0; index < pageCount(o); ++index) {
    const protocol::RowPage page = benchPage(index, o);
    pgclient::CopyEncoder encoder(copyColumns);
    for (const protocol::Row& values : page.Rows) {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        row[j] = pgstore::convertValue(kTable, columns[j], projections[j], values[j]).value();
      }
      row[columns.size() + 1] = ordinal++;
      if (auto added = encoder.AddRow(row); !added) die(added.error().message());
    }
    if (!page.Rows.empty()) pages.push_back(std::move(encoder).Finish().Bytes);
  }
  return pages;
}

double rawOnce(PGconn* conn, const std::string& table, const std::vector<std::string>& pages, const Options& o) {
  const auto start = Clock::now();
  exec(conn, "CREATE TABLE " + table + kCreateColumns, PGRES_COMMAND_OK);
  const std::string copyIn = "COPY " + table + kCopyColumns + " FROM STDIN (FORMAT binary)";
  for (const std::string& bytes : pages) {
    exec(conn, copyIn, PGRES_COPY_IN);
    for (std::size_t at = 0; at < bytes.size(); at += o.rawMessage) {
      const std::size_t size = std::min(o.rawMessage, bytes.size() - at);
      if (PQputCopyData(conn, bytes.data() + at, static_cast<int>(size)) != 1) die(PQerrorMessage(conn));
    }
    if (PQputCopyEnd(conn, nullptr) != 1) die(PQerrorMessage(conn));
    expectCommandOk(conn);
  }
  exec(conn,
       std::string("COPY (SELECT ") + kReadBackColumns + " FROM " + table +
           " ORDER BY _zem_backup_source_ordinal) TO STDOUT (FORMAT binary)",
       PGRES_COPY_OUT);
  std::int64_t messages = 0;
  char* row = nullptr;
  int got = 0;
  while ((got = PQgetCopyData(conn, &row, 0)) > 0) {
    ++messages;
    PQfreemem(row);
  }
  if (got != -1) die(PQerrorMessage(conn));
  expectCommandOk(conn);
  const double seconds = Seconds(Clock::now() - start).count();
  // One message per row, the first one also holding the header, and the trailer.
  if (messages != o.rows + 1) die("raw read-back: " + std::to_string(messages) + " messages");
  exec(conn, "DROP TABLE " + table, PGRES_COMMAND_OK);
  return seconds;
}

Timing rawAtOnce(int atOnce, const Options& o) {
  const std::vector<std::string> pages = encodePages(o);
  std::vector<PgConn> conns;
  std::vector<std::string> tables;
  for (int i = 0; i < atOnce; ++i) {
    conns.emplace_back(PQconnectdb(dsn()), &PQfinish);
    if (PQstatus(conns.back().get()) != CONNECTION_OK) die(PQerrorMessage(conns.back().get()));
    tables.push_back(pgstore::QuoteQualified(kSchema, pgstore::stageName("table")));
  }
  std::vector<double> seconds(static_cast<std::size_t>(atOnce));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    threads.emplace_back([&, i] { seconds[i] = rawOnce(conns[i].get(), tables[i], pages, o); });
  }
  for (std::thread& thread : threads) thread.join();
  return {*std::max_element(seconds.begin(), seconds.end()), 0};
}

// ------------------------------------------------------------- measurement

enum class Kind { Raw, Stage };

struct Measurement {
  Timing timing;
  long peakKiB = 0;
};

// Runs one measurement in a child process and reads back its times and peak
// resident memory.
Measurement measure(Kind kind, int atOnce, const Options& o) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) die("pipe failed");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    Measurement m{kind == Kind::Raw ? rawAtOnce(atOnce, o) : stageAtOnce(atOnce, o)};
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    m.peakKiB = usage.ru_maxrss;
    if (write(pipeFds[1], &m, sizeof m) != sizeof m) _exit(1);
    _exit(0);
  }
  close(pipeFds[1]);
  Measurement m{};
  const bool complete = read(pipeFds[0], &m, sizeof m) == sizeof m;
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("measurement failed");
  return m;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void compare(int atOnce, const Options& o) {
  std::vector<double> raw, staged, ratios, excluded;
  long peak = 0;
  for (int round = 0; round < o.rounds; ++round) {
    Measurement r, s;
    if (round % 2 == 0) {
      r = measure(Kind::Raw, atOnce, o);
      s = measure(Kind::Stage, atOnce, o);
    } else {
      s = measure(Kind::Stage, atOnce, o);
      r = measure(Kind::Raw, atOnce, o);
    }
    raw.push_back(r.timing.seconds);
    staged.push_back(s.timing.seconds);
    ratios.push_back(s.timing.seconds / r.timing.seconds);
    excluded.push_back(s.timing.excluded);
    peak = std::max(peak, s.peakKiB);
    std::printf("  round %d: raw %.3f s, StageTable %.3f s (+%.3f s in the page source), ratio %.3f\n", round + 1,
                r.timing.seconds, s.timing.seconds, s.timing.excluded, ratios.back());
    std::fflush(stdout);
  }
  const double rows = static_cast<double>(o.rows);
  std::printf("%d at once: raw limit %.3f s (%.0f rows/s each), StageTable %.3f s (%.0f rows/s each)\n", atOnce,
              median(raw), rows / median(raw), median(staged), rows / median(staged));
  std::printf("%d at once: ratio %.3f (median of rounds; %.3f to %.3f), peak memory %ld KiB\n\n", atOnce,
              median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()), peak);
}

// The memory one page takes as the page source builds it, and its COPY bytes.
void describePage(const Options& o) {
  const protocol::RowPage page = benchPage(0, o);
  std::size_t bytes = sizeof page + page.Rows.capacity() * sizeof(protocol::Row);
  const auto heap = [](const std::string& s) { return s.capacity() > 15 ? (s.capacity() + 1 + 15) / 16 * 16 : 0; };
  for (const protocol::Row& row : page.Rows) {
    bytes += row.capacity() * sizeof(protocol::SQLiteValue);
    for (const protocol::SQLiteValue& value : row) bytes += heap(value.Type) + heap(value.Value);
  }
  std::printf("one page: %zu KiB as built by the page source\n", bytes / 1024);
}

void compareMemory(const Options& o) {
  Options small = o;
  small.rows = std::max(o.rows / 10, 2 * o.pageRows);
  small.rows = (small.rows + o.pageRows - 1) / o.pageRows * o.pageRows;
  if (small.rows >= o.rows) {
    std::printf("memory: %lld rows are too few pages to compare\n", static_cast<long long>(o.rows));
    return;
  }
  const Measurement few = measure(Kind::Stage, 1, small);
  const Measurement all = measure(Kind::Stage, 1, o);
  describePage(o);
  std::printf("peak memory of StageTable: %ld KiB at %lld rows, %ld KiB at %lld rows (%+.1f%%)\n", few.peakKiB,
              static_cast<long long>(small.rows), all.peakKiB, static_cast<long long>(o.rows),
              100.0 * (static_cast<double>(all.peakKiB) / static_cast<double>(few.peakKiB) - 1.0));
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) return false;
    const std::string_view key = arg.substr(2, eq - 2);
    const std::string value(arg.substr(eq + 1));
    if (key == "rows") {
      o.rows = std::atoll(value.c_str());
    } else if (key == "page-rows") {
      o.pageRows = std::atoll(value.c_str());
    } else if (key == "rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (key == "raw-message") {
      o.rawMessage = static_cast<std::size_t>(std::atoll(value.c_str()));
    } else if (key == "at-once") {
      o.atOnce.clear();
      for (std::size_t at = 0; at < value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        o.atOnce.push_back(std::atoi(value.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      return false;
    }
  }
  return o.rows >= 1 && o.pageRows >= 1 && o.rounds >= 1 && o.rawMessage >= 1 && !o.atOnce.empty() &&
         std::all_of(o.atOnce.begin(), o.atOnce.end(), [](int n) { return n >= 1; });
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: staging_bench [--rows=N] [--page-rows=N] [--rounds=N] [--at-once=1,2,4] "
                 "[--raw-message=BYTES]\n");
    return 2;
  }
  cpu_set_t cpus;
  const int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("%lld rows, pages of %lld, %d rounds, %d cores usable, raw COPY messages of %zu bytes\n",
              static_cast<long long>(o.rows), static_cast<long long>(o.pageRows), o.rounds, cores, o.rawMessage);
  std::printf("pages are built by the page source on demand; its time is measured and left out\n\n");
  for (const int atOnce : o.atOnce) compare(atOnce, o);
  compareMemory(o);
  return 0;
}
