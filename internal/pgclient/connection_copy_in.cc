// Connection: starting a COPY in either direction, and sending rows by COPY
// FROM in binary format.
#include <poll.h>

#include <string>

#include "internal/pgclient/connection.h"
#include "internal/pgclient/identifier.h"
#include "internal/pgclient/pq_error.h"
#include "internal/platform/defer.h"
#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

// The size of the COPY data messages: measured against larger and smaller
// ones (bench/copy_message_bench.cc): 1 MiB was at least as fast as 8 KiB to
// 256 KiB on a local server.
constexpr std::size_t kMessageBytes = 1 << 20;

}  // namespace

// Sends the statement and reads the server's first answer in one call. `expected` is the libpq
// status that means the COPY is open, such as PGRES_COPY_OUT for CopyTo. The binary COPY FROM path
// uses the two halves separately: BeginCopyFrom sends, SendCopyData awaits.
platform::Result<void> Connection::startCopy(const platform::Context& ctx, const std::string& sql, int expected) {
  QARN_TRY(startStatement(ctx, sql, {}, Send::TextResult));
  return awaitCopyStart(ctx, expected);
}

platform::Result<void> Connection::awaitCopyStart(const platform::Context& ctx, int expected) {
  QARN_ASSIGN_OR_RETURN(ResultHandle started, nextResult(ctx));
  if (!started) return platform::Fail("COPY did not start");
  if (PQresultStatus(started.get()) != expected) {
    // The error is built while the result still exists, since PqError reads from it. The result is
    // then released and the rest of the statement drained. The fixed message below covers a drain
    // that reports no error of its own.
    std::optional<platform::Error> error = PqError(conn_.get(), started.get());
    started.reset();
    QARN_TRY(drain(ctx, std::move(error)));
    return platform::Fail("COPY did not start");
  }
  return {};
}

platform::Result<std::int64_t> Connection::CopyFrom(const platform::Context& ctx, std::string_view schema,
                                                    std::string_view table, const CopyData& data) {
  // The stream becomes a span of one piece. The view points into `data`, which outlives the call
  // because the sending is finished when the inner CopyFrom returns.
  const std::string_view whole = data.Bytes;
  return CopyFrom(ctx, schema, table, data.Columns, std::span(&whole, 1));
}

platform::Result<std::int64_t> Connection::CopyFrom(const platform::Context& ctx, std::string_view schema,
                                                    std::string_view table, std::span<const std::string> columns,
                                                    std::span<const std::string_view> pieces) {
  QARN_TRY(BeginCopyFrom(ctx, schema, table, columns));
  return SendCopyData(ctx, pieces);
}

platform::Result<void> Connection::BeginCopyFrom(const platform::Context& ctx, std::string_view schema,
                                                 std::string_view table, std::span<const std::string> columns) {
  std::string sql = "COPY " + QuoteQualified(schema, table);
  // With no columns the list is left out altogether, which PostgreSQL takes as all columns of the
  // table in their declared order. An empty pair of parentheses would be a syntax error.
  if (!columns.empty()) {
    sql += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) sql += ',';
      sql += QuoteIdentifier(columns[i]);
    }
    sql += ')';
  }
  sql += " FROM STDIN (FORMAT binary)";
  QARN_TRY(startStatement(ctx, sql, {}, Send::TextResult));
  // Set only once the statement has gone out, so a failed start leaves SendCopyData refusing to
  // run. The server's answer has not been read yet at this point.
  copyBegun_ = true;
  return {};
}

platform::Result<std::int64_t> Connection::SendCopyData(const platform::Context& ctx,
                                                        std::span<const std::string_view> pieces) {
  if (!copyBegun_) return platform::Fail("no COPY has been begun on this connection");
  // Cleared before anything can fail, so one BeginCopyFrom permits one SendCopyData, whether that
  // succeeds or not.
  copyBegun_ = false;
  QARN_TRY(awaitCopyStart(ctx, PGRES_COPY_IN));

  // Until the stream is complete, every way out ends the COPY with an error,
  // so that the server discards what it received.
  platform::Defer endOnExit([&] { PQputCopyEnd(conn_.get(), "COPY abandoned by the client"); });

  for (std::string_view rest : pieces) {
    while (!rest.empty()) {
      // Pieces are cut by size alone, as COPY messages need not line up with rows. A piece of 2.5
      // MiB goes out as 1 MiB, 1 MiB and 0.5 MiB; an empty piece sends nothing.
      const std::string_view message = rest.substr(0, kMessageBytes);
      const int put = PQputCopyData(conn_.get(), message.data(), static_cast<int>(message.size()));
      if (put < 0) return platform::Fail(markBroken());
      // Zero means libpq could not queue the message without blocking. Nothing was taken, so
      // `rest` stays as it is and the same message is offered again once the socket is writable.
      if (put == 0) {
        QARN_TRY(waitSocket(ctx, POLLOUT));
        continue;
      }
      rest.remove_prefix(message.size());
      QARN_TRY(flush(ctx));
    }
  }
  // Ending the COPY can also find the output full, hence the same wait and retry. A null error
  // message asks for a normal end, where a text would make the server fail the COPY.
  while (true) {
    const int ended = PQputCopyEnd(conn_.get(), nullptr);
    if (ended < 0) return platform::Fail(markBroken());
    if (ended == 1) break;
    QARN_TRY(waitSocket(ctx, POLLOUT));
  }
  // The end is queued now. Dismissing before the flush keeps a failure there from ending the COPY
  // a second time.
  endOnExit.Dismiss();
  QARN_TRY(flush(ctx));

  QARN_ASSIGN_OR_RETURN(ResultHandle result, nextResult(ctx));
  std::optional<platform::Error> error;
  std::int64_t copied = 0;
  // The server checks rows as it loads them, so bad data or a violated constraint may show up only
  // in this final result. The count comes from its command tag: "COPY 3" gives 3.
  if (!result) {
    error = platform::Error("COPY ended without a result");
  } else if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    error = PqError(conn_.get(), result.get());
  } else if (auto count = platform::ParseInt(PQcmdTuples(result.get())); count) {
    copied = *count;
  } else {
    error = platform::Error("COPY reported no row count");
  }
  result.reset();
  QARN_TRY(drain(ctx, std::move(error)));
  return copied;
}

}  // namespace pgclient
