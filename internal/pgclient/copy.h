// An encoder of PostgreSQL's binary COPY format (copy_format.h) that writes
// rows of client values straight into one buffer, checked against the target
// column types before anything is sent.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgclient/copy_format.h"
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

}  // namespace pgclient
