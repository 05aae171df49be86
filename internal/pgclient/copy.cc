#include "internal/pgclient/copy.h"

#include <poll.h>

#include <bit>
#include <cstring>
#include <limits>

#include "internal/pgclient/connection.h"
#include "internal/pgclient/identifier.h"
#include "internal/pgclient/pq_error.h"
#include "internal/platform/defer.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
constexpr char kJsonbVersion = 1;
// The size of the COPY data messages: measured against larger and smaller
// ones (bench/copy_message_bench.cc): 1 MiB was at least as fast as 8 KiB to
// 256 KiB on a local server.
constexpr std::size_t kMessageBytes = 1 << 20;

struct TypeName {
  ColumnType type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {ColumnType::Text, "text"},     {ColumnType::Jsonb, "jsonb"},
    {ColumnType::Smallint, "smallint"}, {ColumnType::Bigint, "bigint"},
    {ColumnType::DoublePrecision, "double precision"}, {ColumnType::Bytea, "bytea"},
    {ColumnType::Uuid, "uuid"},
};

template <class T>
void putBigEndian(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  U raw = static_cast<U>(value);
  if constexpr (std::endian::native == std::endian::little) raw = std::byteswap(raw);
  char bytes[sizeof raw];
  std::memcpy(bytes, &raw, sizeof raw);
  out.append(bytes, sizeof raw);
}

// The value as a 64-bit integer, when it is of an integer kind.
std::optional<std::int64_t> integerOf(const Value& value) {
  if (auto* v = std::get_if<std::int16_t>(&value)) return *v;
  if (auto* v = std::get_if<std::int32_t>(&value)) return *v;
  if (auto* v = std::get_if<std::int64_t>(&value)) return *v;
  return std::nullopt;
}

// The text or byte string a value holds, when it is of one of those kinds.
const std::string* textOf(const Value& value) {
  if (auto* text = std::get_if<std::string>(&value)) return text;
  if (auto* bytes = std::get_if<Bytes>(&value)) return &bytes->data;
  return nullptr;
}

}  // namespace

platform::Result<ColumnType> ColumnTypeFromName(std::string_view name) {
  for (const auto& entry : kTypeNames) {
    if (name == entry.name) return entry.type;
  }
  return platform::Fail(platform::Sprintf("unsupported COPY column type %q", {name}));
}

const char* ColumnTypeName(ColumnType type) {
  for (const auto& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "unknown";
}

platform::Result<UuidBytes> ParseUuid(std::string_view text) {
  const auto bad = [&] { return platform::Fail(platform::Sprintf("invalid UUID text %q", {text})); };
  if (text.size() != 36) return bad();
  UuidBytes out{};
  std::size_t filled = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      ++i;
      continue;
    }
    const int high = platform::HexDigitValue(text[i]);
    const int low = platform::HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return bad();
    out[filled++] = static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

namespace copyformat {

void AppendHeader(std::string& out) {
  out.append(kSignature);
  putBigEndian<std::int32_t>(out, 0);  // flags
  putBigEndian<std::int32_t>(out, 0);  // header extension length
}

void AppendTrailer(std::string& out) { putBigEndian<std::int16_t>(out, -1); }

void AppendRowStart(std::string& out, std::int16_t fields) { putBigEndian<std::int16_t>(out, fields); }

void AppendNull(std::string& out) { putBigEndian<std::int32_t>(out, -1); }

void AppendLength(std::string& out, std::size_t size) { putBigEndian<std::int32_t>(out, static_cast<std::int32_t>(size)); }

void AppendBytes(std::string& out, std::string_view bytes) {
  AppendLength(out, bytes.size());
  out.append(bytes);
}

void AppendJsonb(std::string& out, std::string_view text) {
  AppendLength(out, text.size() + 1);
  out += kJsonbVersion;
  out.append(text);
}

void AppendSmallint(std::string& out, std::int16_t value) {
  AppendLength(out, sizeof value);
  putBigEndian<std::int16_t>(out, value);
}

void AppendBigint(std::string& out, std::int64_t value) {
  AppendLength(out, sizeof value);
  putBigEndian<std::int64_t>(out, value);
}

void AppendDouble(std::string& out, double value) { AppendBigint(out, std::bit_cast<std::int64_t>(value)); }

}  // namespace copyformat

CopyEncoder::CopyEncoder(std::vector<CopyColumn> columns) : columns_(std::move(columns)) {
  copyformat::AppendHeader(buffer_);
}

platform::Result<void> CopyEncoder::AddRow(std::span<const Value> row) {
  if (row.size() != columns_.size()) {
    return platform::Fail(
        platform::Sprintf("COPY row has %d values for %d columns", {row.size(), columns_.size()}));
  }
  const std::size_t start = buffer_.size();
  copyformat::AppendRowStart(buffer_, static_cast<std::int16_t>(columns_.size()));
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (auto added = addField(i, row[i]); !added) {
      buffer_.resize(start);
      return added;
    }
  }
  ++rows_;
  return {};
}

platform::Result<void> CopyEncoder::addField(std::size_t column, const Value& value) {
  if (std::holds_alternative<Null>(value)) {
    copyformat::AppendNull(buffer_);
    return {};
  }
  const ColumnType type = columns_[column].Type;
  const auto refuse = [&] {
    return platform::Fail(platform::Sprintf("COPY column %q of type %s does not accept a %s value",
                                            {columns_[column].Name, ColumnTypeName(type), KindName(value)}));
  };
  switch (type) {
    case ColumnType::Text: {
      const std::string* text = textOf(value);
      if (text == nullptr) return refuse();
      copyformat::AppendBytes(buffer_, *text);
      return {};
    }
    case ColumnType::Jsonb: {
      const std::string* text = textOf(value);
      if (text == nullptr) return refuse();
      copyformat::AppendJsonb(buffer_, *text);
      return {};
    }
    case ColumnType::Bytea: {
      const auto* bytes = std::get_if<Bytes>(&value);
      if (bytes == nullptr) return refuse();
      copyformat::AppendBytes(buffer_, bytes->data);
      return {};
    }
    case ColumnType::Smallint: {
      const auto number = integerOf(value);
      if (!number) return refuse();
      if (*number < std::numeric_limits<std::int16_t>::min() || *number > std::numeric_limits<std::int16_t>::max()) {
        return platform::Fail(
            platform::Sprintf("COPY column %q: value %d is out of range for smallint", {columns_[column].Name, *number}));
      }
      copyformat::AppendSmallint(buffer_, static_cast<std::int16_t>(*number));
      return {};
    }
    case ColumnType::Bigint: {
      const auto number = integerOf(value);
      if (!number) return refuse();
      copyformat::AppendBigint(buffer_, *number);
      return {};
    }
    case ColumnType::DoublePrecision: {
      double number = 0;
      if (auto* d = std::get_if<double>(&value)) {
        number = *d;
      } else if (auto* f = std::get_if<float>(&value)) {
        number = *f;
      } else {
        return refuse();
      }
      copyformat::AppendDouble(buffer_, number);
      return {};
    }
    case ColumnType::Uuid: {
      const auto* text = std::get_if<std::string>(&value);
      if (text == nullptr) return refuse();
      QARN_ASSIGN_OR_RETURN(const UuidBytes bytes, ParseUuid(*text));
      copyformat::AppendBytes(buffer_, std::string_view(bytes.data(), bytes.size()));
      return {};
    }
  }
  return refuse();
}

CopyData CopyEncoder::Finish() && {
  copyformat::AppendTrailer(buffer_);
  CopyData data;
  data.Columns.reserve(columns_.size());
  for (auto& column : columns_) data.Columns.push_back(std::move(column.Name));
  data.Bytes = std::move(buffer_);
  data.Rows = rows_;
  return data;
}

platform::Result<void> Connection::startCopy(const platform::Context& ctx, const std::string& sql, int expected) {
  QARN_TRY(startStatement(ctx, sql, {}, Send::TextResult));
  QARN_ASSIGN_OR_RETURN(ResultHandle started, nextResult(ctx));
  if (!started) return platform::Fail("COPY did not start");
  if (PQresultStatus(started.get()) != expected) {
    std::optional<platform::Error> error = PqError(conn_.get(), started.get());
    started.reset();
    QARN_TRY(drain(ctx, std::move(error)));
    return platform::Fail("COPY did not start");
  }
  return {};
}

platform::Result<std::int64_t> Connection::CopyFrom(const platform::Context& ctx, std::string_view schema,
                                                    std::string_view table, const CopyData& data) {
  const std::string_view whole = data.Bytes;
  return CopyFrom(ctx, schema, table, data.Columns, std::span(&whole, 1));
}

platform::Result<std::int64_t> Connection::CopyFrom(const platform::Context& ctx, std::string_view schema,
                                                    std::string_view table, std::span<const std::string> columns,
                                                    std::span<const std::string_view> pieces) {
  std::string sql = "COPY " + QuoteQualified(schema, table);
  if (!columns.empty()) {
    sql += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) sql += ',';
      sql += QuoteIdentifier(columns[i]);
    }
    sql += ')';
  }
  sql += " FROM STDIN (FORMAT binary)";
  QARN_TRY(startCopy(ctx, sql, PGRES_COPY_IN));

  // Until the stream is complete, every way out ends the COPY with an error,
  // so that the server discards what it received.
  bool complete = false;
  platform::Defer endOnExit([&] {
    if (!complete) PQputCopyEnd(conn_.get(), "COPY abandoned by the client");
  });

  for (std::string_view rest : pieces) {
    while (!rest.empty()) {
      const std::string_view message = rest.substr(0, kMessageBytes);
      const int put = PQputCopyData(conn_.get(), message.data(), static_cast<int>(message.size()));
      if (put < 0) {
        broken_ = true;
        return platform::Fail(PqError(conn_.get(), nullptr));
      }
      if (put == 0) {
        QARN_TRY(waitSocket(ctx, POLLOUT));
        continue;
      }
      rest.remove_prefix(message.size());
      QARN_TRY(flush(ctx));
    }
  }
  while (true) {
    const int ended = PQputCopyEnd(conn_.get(), nullptr);
    if (ended < 0) {
      broken_ = true;
      return platform::Fail(PqError(conn_.get(), nullptr));
    }
    if (ended == 1) break;
    QARN_TRY(waitSocket(ctx, POLLOUT));
  }
  complete = true;
  QARN_TRY(flush(ctx));

  QARN_ASSIGN_OR_RETURN(ResultHandle result, nextResult(ctx));
  std::optional<platform::Error> error;
  std::int64_t copied = 0;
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
