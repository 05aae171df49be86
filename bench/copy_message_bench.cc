// Which size of COPY data message loads fastest, against the server named by
// QARN_SYNC_TEST_PG_DSN (run it under scripts/with-postgres):
//
//   copy_message_bench [--rows=N] [--page-rows=N] [--rounds=N]
//
// Defaults: 200,000 rows, pages of 5,000, 7 rounds. The staging benchmark's
// pages are encoded once; then every round loads all of them into a fresh
// table once per message size, the sizes in a rotating order, sent the way
// the client sends them (non-blocking, each message flushed before the next
// one is queued). Reports the median time per size and its ratio to the best.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgclient/copy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each size is an upper bound, since the last message of a page carries only what is left. A
// size's index here is also its index in `times` and `medians` in main.
constexpr std::size_t kSizes[] = {8 << 10, 32 << 10, 64 << 10, 256 << 10, 1 << 20};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Rows of the same widths as the staging benchmark's converted rows.
std::vector<std::string> encodePages(std::int64_t rows, std::int64_t pageRows) {
  using pgclient::ColumnType;
  const std::vector<pgclient::CopyColumn> columns = {
      {"id", ColumnType::Bigint},      {"note", ColumnType::Text},  {"amount", ColumnType::DoublePrecision},
      {"active", ColumnType::Smallint}, {"payload", ColumnType::Bytea}, {"doc", ColumnType::Jsonb},
      {"snapshot", ColumnType::Uuid},  {"ordinal", ColumnType::Bigint}};
  std::vector<std::string> pages;
  // The last page may be short: 12 rows in pages of 5 give rows 0 to 4, 5 to 9, then 10 and 11.
  for (std::int64_t first = 0; first < rows; first += pageRows) {
    pgclient::CopyEncoder encoder(columns);
    for (std::int64_t i = first; i < std::min(rows, first + pageRows); ++i) {
      const std::string n = std::to_string(i);
      const pgclient::Value row[] = {i,
                                     "customer note " + n + " with some ordinary words in it",
                                     static_cast<double>(i) * 0.25,
                                     static_cast<std::int16_t>(i % 2),
                                     pgclient::Bytes{std::string(12, static_cast<char>(i))},
                                     R"({"scopes":["backup","schema:read"],"n":)" + n + "}",
                                     std::string("00000000-0000-0000-0000-0000000000b1"),
                                     i};
      if (auto added = encoder.AddRow(row); !added) die(added.error().message());
    }
    // Finish consumes the encoder, so each page gets a new one and is a complete stream that load
    // can send in a COPY of its own.
    pages.push_back(std::move(encoder).Finish().Bytes);
  }
  return pages;
}

// Returns once libpq's output buffer is empty. While output is pending it also waits for and
// consumes input: a server blocked on sending to us may stop reading, and then neither side would
// move on.
void flush(PGconn* conn) {
  while (true) {
    const int pending = PQflush(conn);
    if (pending == 0) return;
    if (pending < 0) die(PQerrorMessage(conn));
    pollfd fd{PQsocket(conn), POLLIN | POLLOUT, 0};
    ::poll(&fd, 1, -1);
    if (PQconsumeInput(conn) == 0) die(PQerrorMessage(conn));
  }
}

// Collects the answer to the command in progress. It flushes first, because a command still
// sitting in the output buffer would never be answered. The caller owns the result, which is null
// if there was none.
PGresult* lastResult(PGconn* conn) {
  flush(conn);
  PGresult* last = nullptr;
  while (true) {
    // PQgetResult would block while the connection is busy, so the waiting is done in poll.
    while (PQisBusy(conn) != 0) {
      pollfd fd{PQsocket(conn), POLLIN, 0};
      ::poll(&fd, 1, -1);
      if (PQconsumeInput(conn) == 0) die(PQerrorMessage(conn));
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) return last;
    if (last != nullptr) PQclear(last);
    last = result;
    // In COPY IN state PQgetResult would keep returning this status and never null, so the loop
    // must stop here for the caller to send its data.
    if (PQresultStatus(result) == PGRES_COPY_IN) return last;
  }
}

// Runs one statement and exits unless its last result has status `want`. With PGRES_COPY_IN it
// leaves the connection in the middle of a COPY, which load then feeds and ends.
void run(PGconn* conn, const std::string& sql, ExecStatusType want) {
  if (PQsendQuery(conn, sql.c_str()) == 0) die(PQerrorMessage(conn));
  PGresult* result = lastResult(conn);
  const bool ok = result != nullptr && PQresultStatus(result) == want;
  PQclear(result);
  if (!ok) die(sql + ": " + PQerrorMessage(conn));
}

double load(PGconn* conn, const std::vector<std::string>& pages, std::size_t message) {
  run(conn,
      "CREATE TABLE message_bench (id bigint PRIMARY KEY,note text,amount double precision,active smallint,"
      "payload bytea,doc jsonb,snapshot uuid NOT NULL,ordinal bigint NOT NULL)",
      PGRES_COMMAND_OK);
  // The clock covers only the COPY commands, one per page, with their start and end; CREATE TABLE
  // and DROP TABLE stay outside.
  const auto start = Clock::now();
  for (const std::string& page : pages) {
    run(conn, "COPY message_bench FROM STDIN (FORMAT binary)", PGRES_COPY_IN);
    // Cuts the page without regard to row borders, as COPY data messages may. A page of 150,000
    // bytes with 65,536-byte messages goes out as 65,536, 65,536 and 18,928 bytes.
    for (std::string_view rest = page; !rest.empty();) {
      const std::string_view piece = rest.substr(0, message);
      const int put = PQputCopyData(conn, piece.data(), static_cast<int>(piece.size()));
      if (put < 0) die(PQerrorMessage(conn));
      // Zero means that nothing was queued because the buffer is full. `rest` is left as it is, so
      // the same piece is tried again after the flush.
      if (put == 0) {
        flush(conn);
        continue;
      }
      rest.remove_prefix(piece.size());
      flush(conn);
    }
    while (PQputCopyEnd(conn, nullptr) == 0) flush(conn);
    // Rows the server rejects show up only here, as the result of the whole COPY.
    PGresult* result = lastResult(conn);
    const bool ok = result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) die(std::string("COPY: ") + PQerrorMessage(conn));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run(conn, "DROP TABLE message_bench", PGRES_COMMAND_OK);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = 200'000, pageRows = 5'000;
  int rounds = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The offsets 7, 12 and 9 are the lengths of the option prefixes, so parsing starts just after
    // the equals sign.
    if (arg.starts_with("--rows=")) rows = std::atoll(argv[i] + 7);
    else if (arg.starts_with("--page-rows=")) pageRows = std::atoll(argv[i] + 12);
    else if (arg.starts_with("--rounds=")) rounds = std::atoi(argv[i] + 9);
    else die("usage: copy_message_bench [--rows=N] [--page-rows=N] [--rounds=N]");
  }
  const char* dsn = std::getenv("QARN_SYNC_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') die("QARN_SYNC_TEST_PG_DSN is not set (run under scripts/with-postgres)");
  PGconn* conn = PQconnectdb(dsn);
  if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
  // From here PQputCopyData may return 0 instead of blocking, which is what the retry in load
  // relies on.
  PQsetnonblocking(conn, 1);
  // load names its table without a schema, so this decides where it goes. The schema must exist
  // already: SET accepts a missing one, but CREATE TABLE would then fail.
  run(conn, "SET search_path TO qarn_backup", PGRES_COMMAND_OK);
  const std::vector<std::string> pages = encodePages(rows, pageRows);

  constexpr std::size_t kCount = std::size(kSizes);
  std::vector<std::vector<double>> times(kCount);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < kCount; ++k) {
      // Round 0 runs sizes 0, 1, 2, 3, 4 and round 2 runs 2, 3, 4, 0, 1, so a drift in server
      // speed within a round does not keep hitting the same size.
      const std::size_t size = (k + static_cast<std::size_t>(round)) % kCount;
      times[size].push_back(load(conn, pages, kSizes[size]));
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& t : times) {
    std::sort(t.begin(), t.end());
    // With 7 rounds this is the fourth smallest time; with an even number it is the upper of the
    // two middle ones.
    medians.push_back(t[t.size() / 2]);
  }
  const double best = *std::min_element(medians.begin(), medians.end());
  std::printf("%lld rows, pages of %lld, %d rounds\n", static_cast<long long>(rows), static_cast<long long>(pageRows),
              rounds);
  for (std::size_t k = 0; k < kCount; ++k) {
    std::printf("messages of %7zu bytes: median %.3f s, %.3f x the best\n", kSizes[k], medians[k], medians[k] / best);
  }
  PQfinish(conn);
  return 0;
}
