// PostgreSQL's binary COPY format: an encoder that writes rows straight into
// one buffer (signature header, per row a field count and per field its
// length and binary form, trailer), checked against the target column types
// before anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgclient/value.h"
#include "internal/platform/error.h"

namespace pgclient {

// The column types a COPY can write, and the values each accepts (NULL always):
//   text: text, bytes (taken as text)      jsonb: text, bytes
//   smallint: int16; int32, int64 in range  bigint: int16, int32, int64
//   double precision: float64, float32     bytea: bytes
//   uuid: text of 36 characters, 8-4-4-4-12 hexadecimal digits
enum class ColumnType { Text, Jsonb, Smallint, Bigint, DoublePrecision, Bytea, Uuid };

// The type named as PostgreSQL writes it ("text", "double precision", ...).
platform::Result<ColumnType> ColumnTypeFromName(std::string_view name);
const char* ColumnTypeName(ColumnType type);

struct CopyColumn {
  std::string Name;  // unquoted
  ColumnType Type;
};

// A finished COPY stream and what it was encoded for.
struct CopyData {
  std::vector<std::string> Columns;  // the column list, unquoted
  std::string Bytes;                 // header, rows, trailer
  std::int64_t Rows = 0;
};

class CopyEncoder {
 public:
  explicit CopyEncoder(std::vector<CopyColumn> columns);

  // Appends one row holding one value per column. On error the buffer is as
  // it was before the call.
  platform::Result<void> AddRow(std::span<const Value> row);
  std::int64_t rows() const { return rows_; }

  // Appends the trailer and hands over the stream.
  CopyData Finish() &&;

 private:
  platform::Result<void> addField(std::size_t column, const Value& value);

  std::vector<CopyColumn> columns_;
  std::string buffer_;
  std::int64_t rows_ = 0;
};

using UuidBytes = std::array<char, 16>;

// The 16 bytes of a UUID in its 36-character text form.
platform::Result<UuidBytes> ParseUuid(std::string_view text);

// The pieces of a binary COPY stream, appended to `out`: what CopyEncoder
// writes, for writers that encode straight from their own values.
namespace copyformat {

void AppendHeader(std::string& out);
void AppendTrailer(std::string& out);
// Opens a row of `fields` fields.
void AppendRowStart(std::string& out, std::int16_t fields);
void AppendNull(std::string& out);
// A text, bytea or uuid field: the length, then the bytes.
void AppendBytes(std::string& out, std::string_view bytes);
// A jsonb field: the length, the format version, then the document text.
void AppendJsonb(std::string& out, std::string_view text);
void AppendSmallint(std::string& out, std::int16_t value);
void AppendBigint(std::string& out, std::int64_t value);
void AppendDouble(std::string& out, double value);
// The length of a field whose `size` bytes the caller appends next.
void AppendLength(std::string& out, std::size_t size);

}  // namespace copyformat

}  // namespace pgclient
