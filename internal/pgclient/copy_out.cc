/*
 * Streams the rows of a query to a callback through binary COPY. The query is first described to
 * learn its column types, then run inside a COPY whose messages are decoded one at a time and
 * handed over without copying the field bytes. After the last message the statement's final result
 * is read, and it decides whether the whole COPY succeeded. A libpq call that fails to send or
 * read sets broken_, while an error found in a server result does not. Malformed data or a refusal
 * by the callback abandons the statement.
 */
#include "internal/pgclient/copy_out.h"

#include <poll.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "internal/pgclient/connection.h"
#include "internal/pgclient/pq_error.h"

namespace pgclient {
namespace {

constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);

// Reads the binary COPY stream message by message: the server sends each row
// in a message of its own, the header along with the first.
class BinaryRowReader {
 public:
  explicit BinaryRowReader(std::size_t columns) : fields_(columns) {}

  // The fields of the row in `message`, or an empty span for the trailer.
  platform::Result<std::span<const CopyField>> Read(std::string_view message) {
    if (!headerSeen_) {
      QARN_TRY(skipHeader(message));
      // Set only after the whole header was taken. The first message goes on with its row, or with
      // the trailer when the query gave no rows.
      headerSeen_ = true;
    }
    std::int16_t count = 0;
    if (!take(message, count)) return platform::Fail(malformed());
    if (count == -1) return std::span<const CopyField>();
    // Also catches negative counts other than -1, since the cast makes them far larger than any
    // column count.
    if (static_cast<std::size_t>(count) != fields_.size()) return platform::Fail(malformed());
    for (CopyField& field : fields_) {
      // The length is read straight into the reused field, so it is checked before any use: below
      // -1 is malformed and -1 is NULL. For a two-column row of a NULL and the text "ab", the
      // message is 2 + 4 + 4 + 2 = 12 bytes.
      if (!take(message, field.length) || field.length < -1) return platform::Fail(malformed());
      if (field.length < 0) {
        // The array is reused from row to row, so the pointer left by the previous row must be
        // cleared.
        field.data = nullptr;
        continue;
      }
      if (message.size() < static_cast<std::size_t>(field.length)) return platform::Fail(malformed());
      field.data = message.data();
      message.remove_prefix(static_cast<std::size_t>(field.length));
    }
    // Bytes after the last field mean the message was not the one row expected, so it is refused
    // as a whole.
    if (!message.empty()) return platform::Fail(malformed());
    return std::span<const CopyField>(fields_);
  }

 private:
  template <class T>
  static bool take(std::string_view& message, T& value) {
    if (message.size() < sizeof value) return false;
    std::make_unsigned_t<T> raw;
    // Copied out with memcpy because the number may start at any offset in the message, where a
    // direct load could be misaligned.
    std::memcpy(&raw, message.data(), sizeof raw);
    if constexpr (std::endian::native == std::endian::little) raw = std::byteswap(raw);
    value = static_cast<T>(raw);
    message.remove_prefix(sizeof raw);
    return true;
  }

  static platform::Result<void> skipHeader(std::string_view& message) {
    if (!message.starts_with(kSignature)) return platform::Fail(malformed());
    message.remove_prefix(kSignature.size());
    std::int32_t flags = 0, extension = 0;
    // `extension` is compared with what is left after both numbers were taken, and only once it is
    // known not to be negative.
    if (!take(message, flags) || !take(message, extension) || extension < 0 ||
        message.size() < static_cast<std::size_t>(extension)) {
      return platform::Fail(malformed());
    }
    message.remove_prefix(static_cast<std::size_t>(extension));
    return {};
  }

  static platform::Error malformed() { return platform::Error("malformed binary COPY data from the server"); }

  std::vector<CopyField> fields_;
  bool headerSeen_ = false;
};

}  // namespace

platform::Result<std::vector<unsigned>> Connection::describe(const platform::Context& ctx, const std::string& query) {
  // Both checks come before anything is sent, so a failure here starts no statement.
  QARN_TRY(checkReady(query));
  if (auto err = ctx.err()) return platform::Fail(*err);
  if (PQsendPrepare(conn_.get(), "", query.c_str(), 0, nullptr) == 0) {
    broken_ = true;
    return platform::Fail(PqError(conn_.get(), nullptr));
  }
  QARN_TRY(flush(ctx));
  // Reads the prepare to its end first; the describe could not be sent while its results were
  // outstanding.
  QARN_TRY(drain(ctx, std::nullopt));
  if (PQsendDescribePrepared(conn_.get(), "") == 0) {
    broken_ = true;
    return platform::Fail(PqError(conn_.get(), nullptr));
  }
  QARN_TRY(flush(ctx));
  QARN_ASSIGN_OR_RETURN(ResultHandle described, nextResult(ctx));
  std::vector<unsigned> types;
  std::optional<platform::Error> error;
  if (!described || PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
    error = described ? PqError(conn_.get(), described.get()) : platform::Error("query was not described");
  } else {
    for (int i = 0; i < PQnfields(described.get()); ++i) types.push_back(PQftype(described.get(), i));
  }
  // The types were already copied into the vector, and the error was built from this result, so it
  // can be released before the connection is drained.
  described.reset();
  QARN_TRY(drain(ctx, std::move(error)));
  return types;
}

platform::Result<PqMemory> Connection::nextCopyMessage(const platform::Context& ctx, int& length) {
  while (true) {
    char* message = nullptr;
    // The last argument asks for no blocking, so that the waiting happens in waitSocket, which is
    // given the context. The answer is a size above zero, 0 for nothing complete yet, -1 for the
    // end or -2 for a failure.
    length = PQgetCopyData(conn_.get(), &message, 1);
    if (length > 0) return PqMemory(message);
    if (length == -1) return PqMemory();
    if (length == -2) {
      broken_ = true;
      return platform::Fail(PqError(conn_.get(), nullptr));
    }
    QARN_TRY(waitSocket(ctx, POLLIN));
    if (PQconsumeInput(conn_.get()) == 0) {
      broken_ = true;
      return platform::Fail(PqError(conn_.get(), nullptr));
    }
  }
}

platform::Result<std::int64_t> Connection::CopyTo(const platform::Context& ctx, std::string_view query,
                                                  const CopyRowSink& sink) {
  QARN_ASSIGN_OR_RETURN(const std::vector<unsigned> types, describe(ctx, std::string(query)));
  QARN_TRY(startCopy(ctx, "COPY (" + std::string(query) + ") TO STDOUT (FORMAT binary)", PGRES_COPY_OUT));

  // Ending early leaves rows unread: the statement is cancelled instead.
  const auto stop = [&](platform::Error error) {
    (void)abandon(ctx);
    return platform::Fail(std::move(error));
  };
  BinaryRowReader reader(types.size());
  std::int64_t rows = 0;
  while (true) {
    int length = 0;
    QARN_ASSIGN_OR_RETURN(const PqMemory message, nextCopyMessage(ctx, length));
    if (!message) break;
    // The fields point into `message` and the span into the reader, so both hold only until the
    // next pass of the loop.
    const auto fields = reader.Read(std::string_view(message.get(), static_cast<std::size_t>(length)));
    if (!fields) return stop(fields.error());
    if (fields->empty()) continue;  // the trailer
    if (auto taken = sink(CopyRow{types, *fields}); !taken) return stop(std::move(taken).error());
    // Counted after the sink has accepted the row, so the trailer and a refused row are left out.
    ++rows;
  }
  QARN_ASSIGN_OR_RETURN(ResultHandle result, nextResult(ctx));
  std::optional<platform::Error> error;
  if (!result) {
    error = platform::Error("COPY ended without a result");
  } else if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    // An error raised while the query was running arrives here, after the rows sent before it have
    // already reached the sink. The caller then gets the error and no row count.
    error = PqError(conn_.get(), result.get());
  }
  result.reset();
  QARN_TRY(drain(ctx, std::move(error)));
  return rows;
}

}  // namespace pgclient
