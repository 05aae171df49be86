/*
 * Turns rows of client values into a complete binary COPY stream held in one growing buffer. The
 * encoder writes the header when it is built, each accepted row goes behind it, and finishing adds
 * the trailer and moves the buffer out. Each value is matched against its column's type before its
 * field is written, and a refused value takes the whole row back out, so the buffer holds only
 * whole rows between calls. Values are converted only where the number is kept, as from a 32-bit
 * integer to bigint.
 */
#include "internal/pgclient/copy.h"

#include <limits>
#include <optional>

#include "internal/pgclient/copy_format.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

struct TypeName {
  ColumnType type;
  const char* name;
};
// Serves both directions of the name lookup. A type without an entry here could not be found by
// name and would be shown as "unknown" in error messages.
constexpr TypeName kTypeNames[] = {
    {ColumnType::Text, "text"},     {ColumnType::Jsonb, "jsonb"},
    {ColumnType::Smallint, "smallint"}, {ColumnType::Bigint, "bigint"},
    {ColumnType::DoublePrecision, "double precision"}, {ColumnType::Bytea, "bytea"},
    {ColumnType::Uuid, "uuid"},
};

// The value as a 64-bit integer, when it is of an integer kind.
std::optional<std::int64_t> integerOf(const Value& value) {
  if (auto* v = std::get_if<std::int16_t>(&value)) return *v;
  if (auto* v = std::get_if<std::int32_t>(&value)) return *v;
  if (auto* v = std::get_if<std::int64_t>(&value)) return *v;
  return std::nullopt;
}

// The text or byte string a value holds, when it is of one of those kinds.
const std::string* textOf(const Value& value) {
  // The pointer leads into `value` itself, so it is usable only as long as that value lives.
  if (auto* text = std::get_if<std::string>(&value)) return text;
  if (auto* bytes = std::get_if<Bytes>(&value)) return &bytes->data;
  return nullptr;
}

}  // namespace

platform::Result<ColumnType> ColumnTypeFromName(std::string_view name) {
  for (const auto& entry : kTypeNames) {
    // The match is exact, case included: "bigint" is found, while "BIGINT" and the alias "int8"
    // are refused.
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
  // The length check comes first because the loop below indexes all 36 characters without further
  // bounds checks.
  if (text.size() != 36) return bad();
  UuidBytes out{};
  std::size_t filled = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad();
      ++i;
      continue;
    }
    // Digits are read in pairs. Each group between hyphens has an even length, so `i + 1` never
    // lands on a hyphen's place or past the end; the last pair is at 34 and 35. The 32 digits fill
    // exactly 16 bytes: '4' and 'f' give 4 << 4 | 15, which is 0x4f.
    const int high = platform::HexDigitValue(text[i]);
    const int low = platform::HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return bad();
    out[filled++] = static_cast<char>(high << 4 | low);
    i += 2;
  }
  return out;
}

CopyEncoder::CopyEncoder(std::vector<CopyColumn> columns) : columns_(std::move(columns)) {
  copyformat::PutHeader(buffer_);
}

platform::Result<void> CopyEncoder::AddRow(std::span<const Value> row) {
  if (row.size() != columns_.size()) {
    return platform::Fail(
        platform::Sprintf("COPY row has %d values for %d columns", {row.size(), columns_.size()}));
  }
  // Remembers where the row begins, so that a refused field can undo the count and the fields
  // before it. If a smallint field was written and the second value fails, 2 + 4 + 2 = 8 bytes are
  // cut off again and the row is not counted.
  const std::size_t start = buffer_.size();
  copyformat::PutFieldCount(buffer_, static_cast<std::int16_t>(columns_.size()));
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
  // Handled before the column type is looked at, so NULL is accepted for every type. Whether the
  // column allows it is left to the server.
  if (std::holds_alternative<Null>(value)) {
    copyformat::PutNull(buffer_);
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
      copyformat::PutBytes(buffer_, *text);
      return {};
    }
    // Only the kind of the value is checked; whether the text is valid JSON is for the server to
    // find out.
    case ColumnType::Jsonb: {
      const std::string* text = textOf(value);
      if (text == nullptr) return refuse();
      copyformat::PutJsonb(buffer_, *text);
      return {};
    }
    case ColumnType::Bytea: {
      const auto* bytes = std::get_if<Bytes>(&value);
      if (bytes == nullptr) return refuse();
      copyformat::PutBytes(buffer_, bytes->data);
      return {};
    }
    case ColumnType::Smallint: {
      const auto number = integerOf(value);
      if (!number) return refuse();
      // Checked before the narrowing cast, which would otherwise store another number: 40000 would
      // become -25536.
      if (*number < std::numeric_limits<std::int16_t>::min() || *number > std::numeric_limits<std::int16_t>::max()) {
        return platform::Fail(
            platform::Sprintf("COPY column %q: value %d is out of range for smallint", {columns_[column].Name, *number}));
      }
      copyformat::PutSmallint(buffer_, static_cast<std::int16_t>(*number));
      return {};
    }
    case ColumnType::Bigint: {
      const auto number = integerOf(value);
      if (!number) return refuse();
      copyformat::PutBigint(buffer_, *number);
      return {};
    }
    // Integers are refused here, not converted. A float widens exactly, so 0.1f is stored as about
    // 0.10000000149, not as the double nearest to 0.1.
    case ColumnType::DoublePrecision: {
      double number = 0;
      if (auto* d = std::get_if<double>(&value)) {
        number = *d;
      } else if (auto* f = std::get_if<float>(&value)) {
        number = *f;
      } else {
        return refuse();
      }
      copyformat::PutDouble(buffer_, number);
      return {};
    }
    case ColumnType::Uuid: {
      const auto* text = std::get_if<std::string>(&value);
      if (text == nullptr) return refuse();
      // A string of the wrong form fails with ParseUuid's own message, which names the text but
      // not the column.
      QARN_ASSIGN_OR_RETURN(const UuidBytes bytes, ParseUuid(*text));
      copyformat::PutBytes(buffer_, std::string_view(bytes.data(), bytes.size()));
      return {};
    }
  }
  return refuse();
}

// Callable only on an rvalue, because it moves the column names and the buffer out and leaves the
// encoder used up. With no rows added, the stream is still complete: 19 bytes of header and 2 of
// trailer.
CopyData CopyEncoder::Finish() && {
  copyformat::PutTrailer(buffer_);
  CopyData data;
  data.Columns.reserve(columns_.size());
  for (auto& column : columns_) data.Columns.push_back(std::move(column.Name));
  data.Bytes = std::move(buffer_);
  data.Rows = rows_;
  return data;
}

}  // namespace pgclient
