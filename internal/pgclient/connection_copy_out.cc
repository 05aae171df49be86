// Connection: reading rows by COPY TO in binary format.
#include <poll.h>

#include <string>
#include <vector>

#include "internal/pgclient/connection.h"
#include "internal/pgclient/copy_format.h"
#include "internal/pgclient/pq_error.h"

namespace pgclient {

// Finds the result column types of `query` without running it, by preparing it as the unnamed
// statement and describing that. The types are type OIDs in column order. No parameter types are
// passed.
platform::Result<std::vector<unsigned>> Connection::describe(const platform::Context& ctx, const std::string& query) {
  QARN_TRY(checkReady(query));
  if (auto err = ctx.err()) return platform::Fail(*err);
  if (PQsendPrepare(conn_.get(), "", query.c_str(), 0, nullptr) == 0) return platform::Fail(markBroken());
  QARN_TRY(flush(ctx));
  // libpq accepts no new command until the results of the previous one are read to the end, so the
  // prepare is drained before the describe is sent.
  QARN_TRY(drain(ctx, std::nullopt));
  if (PQsendDescribePrepared(conn_.get(), "") == 0) return platform::Fail(markBroken());
  QARN_TRY(flush(ctx));
  QARN_ASSIGN_OR_RETURN(ResultHandle described, nextResult(ctx));
  std::vector<unsigned> types;
  std::optional<platform::Error> error;
  if (!described || PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
    error = described ? PqError(conn_.get(), described.get()) : platform::Error("query was not described");
  } else {
    for (int i = 0; i < PQnfields(described.get()); ++i) types.push_back(PQftype(described.get(), i));
  }
  described.reset();
  QARN_TRY(drain(ctx, std::move(error)));
  return types;
}

// Returns the next COPY message, owned by the caller, with its size in `length`. An empty PqMemory
// is the normal end of the data, not a failure; the statement's own result is still to be read
// then.
platform::Result<PqMemory> Connection::nextCopyMessage(const platform::Context& ctx, int& length) {
  while (true) {
    char* message = nullptr;
    length = PQgetCopyData(conn_.get(), &message, 1);
    if (length > 0) return PqMemory(message);
    if (length == -1) return PqMemory();
    if (length == -2) return platform::Fail(markBroken());
    // Zero means no whole message has arrived. PQgetCopyData looks only at what libpq has already
    // buffered, so the socket must be read with PQconsumeInput before asking again.
    QARN_TRY(waitSocket(ctx, POLLIN));
    if (PQconsumeInput(conn_.get()) == 0) return platform::Fail(markBroken());
  }
}

platform::Result<std::int64_t> Connection::CopyTo(const platform::Context& ctx, std::string_view query,
                                                  const CopyRowSink& sink) {
  // The binary stream carries no column types, so they are fetched first by a separate statement.
  // Their number also tells the reader how many fields a row must have.
  QARN_ASSIGN_OR_RETURN(const std::vector<unsigned> types, describe(ctx, std::string(query)));
  // The query is placed inside parentheses, so it must be a single statement without a closing
  // semicolon.
  QARN_TRY(startCopy(ctx, "COPY (" + std::string(query) + ") TO STDOUT (FORMAT binary)", PGRES_COPY_OUT));

  // Ending early leaves rows unread: the statement is cancelled instead.
  const auto stop = [&](platform::Error error) {
    (void)abandon(ctx);
    return platform::Fail(std::move(error));
  };
  copyformat::RowReader reader(types.size());
  std::int64_t rows = 0;
  while (true) {
    int length = 0;
    QARN_ASSIGN_OR_RETURN(const PqMemory message, nextCopyMessage(ctx, length));
    if (!message) break;
    std::span<const CopyField> fields;
    if (!reader.Read(std::string_view(message.get(), static_cast<std::size_t>(length)), fields)) {
      return stop(platform::Error("malformed binary COPY data from the server"));
    }
    // Goes on instead of leaving the loop, so that nextCopyMessage gets to report the end of the
    // COPY and the final result can be read.
    if (fields.empty()) continue;  // the trailer
    // The fields point into `message`, which is released at the end of this pass, so the sink has
    // to use or copy the bytes before it returns.
    if (auto taken = sink(CopyRow{types, fields}); !taken) return stop(std::move(taken).error());
    ++rows;
  }
  // A query that fails midway also ends the data, and its error is found only here. The sink may
  // therefore have taken rows of a COPY that is then reported as failed.
  QARN_ASSIGN_OR_RETURN(ResultHandle result, nextResult(ctx));
  std::optional<platform::Error> error;
  if (!result) {
    error = platform::Error("COPY ended without a result");
  } else if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    error = PqError(conn_.get(), result.get());
  }
  result.reset();
  QARN_TRY(drain(ctx, std::move(error)));
  return rows;
}

}  // namespace pgclient
