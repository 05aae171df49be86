// End-to-end staging benchmark against the server named by
// QARN_SYNC_TEST_PG_DSN (run it under scripts/with-postgres):
//
//   staging_bench [rows] [page_rows]      defaults: 1000000 rows, pages of 5000
//
// Stages a table of mixed columns (bigint, text, double precision, smallint,
// bytea, jsonb) with StageTable, loads the same rows by a plain binary COPY
// with no verification followed by a plain read-back, and reports rows/s of
// both and their ratio. The two are run alternately, kRounds times each, and
// the fastest run of each counts, so that a passing load on the machine
// weighs on neither. Peak memory of StageTable is measured at a tenth of the
// rows and at all of them. Every run is a child process of its own, so the
// peaks do not mix.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

constexpr const char* kTable = "sys_auth_api_clients";  // its api_clients_scopes column is jsonb
constexpr const char* kSnapshot = "00000000-0000-0000-0000-0000000000b1";
constexpr int kRounds = 3;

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

// Page `index` of a table of `total` rows; the digest is left to the caller.
protocol::RowPage benchPage(std::int64_t index, std::int64_t pageRows, std::int64_t total) {
  protocol::RowPage page{.Table = kTable};
  for (const protocol::Column& column : benchColumns()) page.Columns.push_back(column.Name);
  const std::int64_t first = index * pageRows;
  const std::int64_t last = std::min(total, first + pageRows);
  page.Rows.reserve(static_cast<std::size_t>(last - first));
  for (std::int64_t i = first; i < last; ++i) page.Rows.push_back(benchRow(i));
  if (last < total) page.NextCursor = std::to_string(index + 1);
  return page;
}

struct SourceDigests {
  std::vector<std::string> pages;
  std::string content;
};

// What the upstream computes before sending: every page digest and the table digest.
SourceDigests sourceDigests(std::int64_t total, std::int64_t pageRows) {
  SourceDigests digests;
  protocol::Hasher table = protocol::NewTableHasher(kTable, benchColumns());
  for (std::int64_t index = 0; index * pageRows < total || index == 0; ++index) {
    const protocol::RowPage page = benchPage(index, pageRows, total);
    digests.pages.push_back(protocol::HashPage(page).value());
    for (const protocol::Row& row : page.Rows) {
      for (const protocol::SQLiteValue& value : row) (void)protocol::HashSQLiteValue(table, value);
    }
  }
  digests.content = protocol::SumHex(table);
  return digests;
}

std::unique_ptr<pgstore::Store> openStore() {
  const char* dsn = std::getenv("QARN_SYNC_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::fprintf(stderr, "QARN_SYNC_TEST_PG_DSN is not set (run under scripts/with-postgres)\n");
    std::exit(2);
  }
  config::Config cfg;
  cfg.TargetDatabaseDSN = dsn;
  cfg.TargetSchema = "qarn_backup";
  cfg.TargetPGMaxConns = 2;
  cfg.TargetPGConnectTimeout = 5s;
  auto store = pgstore::Open(platform::Context::Background(), cfg);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

[[noreturn]] void die(const platform::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  std::exit(1);
}

double runStageTable(pgstore::Store& store, std::int64_t total, std::int64_t pageRows) {
  const SourceDigests digests = sourceDigests(total, pageRows);
  protocol::TableManifest manifest{.Name = kTable, .ObjectType = "table", .Columns = benchColumns()};
  manifest.PrimaryKey = {"id"};
  manifest.RowCount = total;
  manifest.ContentSHA256 = digests.content;
  auto fetch = [&](const std::string& cursor) -> platform::Result<protocol::RowPage> {
    const std::int64_t index = cursor.empty() ? 0 : std::stoll(cursor);
    protocol::RowPage page = benchPage(index, pageRows, total);
    page.PageSHA256 = digests.pages[static_cast<std::size_t>(index)];
    return page;
  };
  const auto start = Clock::now();
  auto staged = store.StageTable(platform::Context::Background(), kSnapshot, manifest, fetch);
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (!staged) die(staged.error());
  store.DropStages(platform::Context::Background(), std::span(&*staged, 1), std::nullopt);
  return elapsed.count();
}

// The same rows moved without verification: converted and copied page by
// page, then read back in source order without restoring or hashing.
double runPlainCopy(pgstore::Store& store, std::int64_t total, std::int64_t pageRows) {
  const platform::Context ctx = platform::Context::Background();
  const std::string table = pgstore::stageName("table");
  const std::vector<protocol::Column>& columns = benchColumns();
  std::vector<pgclient::CopyColumn> copyColumns;
  const pgclient::ColumnType types[] = {pgclient::ColumnType::Bigint,   pgclient::ColumnType::Text,
                                        pgclient::ColumnType::DoublePrecision, pgclient::ColumnType::Smallint,
                                        pgclient::ColumnType::Bytea,    pgclient::ColumnType::Jsonb};
  std::vector<pgstore::ColumnProjection> projections;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    copyColumns.push_back({columns[i].Name, types[i]});
    projections.push_back(pgstore::projectColumn(kTable, columns[i]).value());
  }
  copyColumns.push_back({"_zem_backup_snapshot_id", pgclient::ColumnType::Uuid});
  copyColumns.push_back({"_zem_backup_source_ordinal", pgclient::ColumnType::Bigint});

  const auto start = Clock::now();
  if (auto created = store.Pool().Exec(
          ctx, "CREATE TABLE " + store.q(table) +
                   " (id bigint NOT NULL,note text,amount double precision,active smallint,payload bytea,"
                   "api_clients_scopes jsonb,_zem_backup_snapshot_id uuid NOT NULL,"
                   "_zem_backup_source_ordinal bigint NOT NULL,PRIMARY KEY (id))");
      !created) {
    die(created.error());
  }
  std::vector<pgclient::Value> row(columns.size() + 2);
  row[columns.size()] = std::string(kSnapshot);
  std::int64_t ordinal = 0;
  for (std::int64_t index = 0; index * pageRows < total; ++index) {
    const protocol::RowPage page = benchPage(index, pageRows, total);
    pgclient::CopyEncoder encoder(copyColumns);
    for (const protocol::Row& values : page.Rows) {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        row[j] = pgstore::convertValue(kTable, columns[j], projections[j], values[j]).value();
      }
      row[columns.size() + 1] = ordinal++;
      if (auto added = encoder.AddRow(row); !added) die(added.error());
    }
    if (auto copied = store.Pool().CopyFrom(ctx, "qarn_backup", table, std::move(encoder).Finish()); !copied) {
      die(copied.error());
    }
  }
  auto rows = store.Pool().Query(ctx, "SELECT id,note,amount,active,payload,api_clients_scopes::text FROM " +
                                          store.q(table) + " ORDER BY _zem_backup_source_ordinal");
  if (!rows) die(rows.error());
  std::size_t values = 0;
  while (rows->Next()) values += rows->Values().size();
  if (auto err = rows->Err(); !err) die(err.error());
  rows->Close();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  (void)store.Pool().Exec(ctx, "DROP TABLE " + store.q(table));
  if (values != static_cast<std::size_t>(total) * columns.size()) {
    std::fprintf(stderr, "read back %zu values\n", values);
    std::exit(1);
  }
  return elapsed.count();
}

struct Measurement {
  double seconds;
  long peakKiB;
};

// Runs one measurement in a child process and reads back its time and peak
// resident memory.
Measurement measure(bool stage, std::int64_t total, std::int64_t pageRows) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    auto store = openStore();
    Measurement m{stage ? runStageTable(*store, total, pageRows) : runPlainCopy(*store, total, pageRows), 0};
    store->Close();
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
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "measurement failed\n");
    std::exit(1);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t total = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const std::int64_t pageRows = argc > 2 ? std::atoll(argv[2]) : 5'000;
  if (total < 10 || pageRows < 1) {
    std::fprintf(stderr, "usage: staging_bench [rows >= 10] [page_rows >= 1]\n");
    return 2;
  }
  const Measurement small = measure(true, total / 10, pageRows);
  Measurement staged = measure(true, total, pageRows);
  Measurement plain = measure(false, total, pageRows);
  for (int round = 1; round < kRounds; ++round) {
    const Measurement stagedAgain = measure(true, total, pageRows);
    const Measurement plainAgain = measure(false, total, pageRows);
    staged.seconds = std::min(staged.seconds, stagedAgain.seconds);
    staged.peakKiB = std::max(staged.peakKiB, stagedAgain.peakKiB);
    plain.seconds = std::min(plain.seconds, plainAgain.seconds);
  }
  const double stagedRate = static_cast<double>(total) / staged.seconds;
  const double plainRate = static_cast<double>(total) / plain.seconds;
  std::printf("rows %lld, pages of %lld, fastest of %d runs each\n", static_cast<long long>(total),
              static_cast<long long>(pageRows), kRounds);
  std::printf("StageTable            %10.0f rows/s  (%.2f s)\n", stagedRate, staged.seconds);
  std::printf("plain COPY + read     %10.0f rows/s  (%.2f s)\n", plainRate, plain.seconds);
  std::printf("ratio (time)          %10.3f  (target <= 1.15)\n", staged.seconds / plain.seconds);
  std::printf("peak memory %lld rows  %8ld KiB\n", static_cast<long long>(total / 10), small.peakKiB);
  std::printf("peak memory %lld rows  %8ld KiB  (%+.1f%%, target within 20%%)\n", static_cast<long long>(total),
              staged.peakKiB, 100.0 * (static_cast<double>(staged.peakKiB) / small.peakKiB - 1.0));
  return 0;
}
