// What the proof of a differing restore digest costs (no server needed):
//
//   restore_proof_bench [rows]      default 1000000
//
// Writes an SQLite file with one table of `rows` rows of the load benchmark's
// columns, named so that its JSON column is a jsonb column: every document
// comes back from PostgreSQL in another text. Then, alternately and kRounds times
// each: the plain limit, reading the table's pages once through the source
// (what any proof that reads the table again must at least do); and
// ProveRestore on the same table, given the restore digest PostgreSQL's forms
// give. Prints the median of each and the median of the per-round ratios.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/qarn-stage/restore_proof.h"
#include "internal/sqlitesource/source.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr std::int64_t kPageRows = 5000;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "restore_proof_bench: %s\n", message.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) die(sql + ": " + message);
}

void writeDatabase(const std::string& path, std::int64_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("cannot create " + path);
  exec(db,
       "CREATE TABLE sys_auth_api_clients (id INTEGER PRIMARY KEY NOT NULL, note TEXT, amount REAL, "
       "active BOOLEAN, payload BLOB, api_clients_scopes JSON)");
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO sys_auth_api_clients VALUES (?, ?, ?, ?, ?, ?)", -1, &insert, nullptr);
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const std::string note = "customer note " + n + " with some ordinary words in it";
    std::string payload(12, '\0');
    for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<char>((i >> (b % 8)) + b);
    const std::string scopes = R"({"scopes":["backup","schema:read"],"n":)" + n + R"(,"rate":12.50})";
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
  sqlite3_close(db);
}

// Calls `page` for every page of the table, in order.
template <class PageFn>
void readPages(sqlitesource::Source& source, const protocol::TableManifest& table, PageFn&& page) {
  auto reader = source.Pages(platform::Context::Background(), table, kPageRows);
  if (!reader) die(reader.error().message());
  for (std::string cursor;;) {
    auto next = (*reader)->FetchTyped(cursor);
    if (!next) die(next.error().message());
    page(*next);
    if (next->NextCursor.empty()) return;
    cursor = next->NextCursor;
  }
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  if (rows < 1) die("usage: restore_proof_bench [rows >= 1]");
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qarn-restore-proof-bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "forms.db").string();
  writeDatabase(path, rows);

  auto source = sqlitesource::Source::Open(path);
  if (!source) die(source.error().message());
  auto catalog = (*source)->ReadCatalog(platform::Context::Background());
  if (!catalog) die(catalog.error().message());
  const protocol::TableManifest table = catalog->Tables.at(0);
  qarnstage::RestoreForms forms(table);
  readPages(**source, table, [&](const pgstore::TypedPage& page) {
    if (auto refused = forms.Add(page)) die(refused->Text());
  });
  const std::string restored = forms.RestoredDigest();

  std::vector<double> read, proof, ratios;
  for (int round = 0; round < kRounds; ++round) {
    std::int64_t seen = 0;
    auto start = Clock::now();
    readPages(**source, table, [&](const pgstore::TypedPage& page) { seen += static_cast<std::int64_t>(page.RowCount()); });
    read.push_back(seconds(start));
    if (seen != rows) die("read " + std::to_string(seen) + " rows");
    start = Clock::now();
    auto proven = qarnstage::ProveRestore(platform::Context::Background(), **source, table, restored, kPageRows);
    proof.push_back(seconds(start));
    if (!proven) die(proven.error().Text());
    ratios.push_back(proof.back() / read.back());
  }
  std::filesystem::remove_all(dir);

  std::printf("rows %lld of six columns, one of them jsonb, median of %d interleaved rounds\n",
              static_cast<long long>(rows), kRounds);
  std::printf("read the pages once             %8.3f s\n", median(read));
  std::printf("ProveRestore                    %8.3f s  (%.0f rows/s)\n", median(proof),
              static_cast<double>(rows) / median(proof));
  std::printf("ratio (time)                    %8.3f\n", median(ratios));
  return 0;
}
