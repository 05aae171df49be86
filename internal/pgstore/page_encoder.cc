/*
 * Turns rows of source values into tuples of PostgreSQL's binary COPY format, appended to the
 * caller's buffer. The constructor fixes one encoding per column, so a value needs only a switch
 * on it. Rows come either as exchange values, whose numbers are text to be parsed, or as a typed
 * page, whose numbers are already binary; both paths write the same layout, the source columns
 * followed by snapshot and ordinal. Columns with the Converted encoding go through convertValue on
 * either path.
 */
#include "internal/pgstore/page_encoder.h"

#include <bit>
#include <limits>

#include "internal/pgstore/types.h"
#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"

namespace pgstore {
namespace {

namespace copyformat = pgclient::copyformat;

// About how many COPY bytes rows [first, last) of a typed page take: each
// field's length word, 8 bytes a number, the text and blob bytes (and the
// jsonb version byte), the row's field count and its two system columns.
// Reserved up front (a buffer keeps its room from page to page), so that the
// buffer of a page of large values is not grown, and copied, by doubling.
std::size_t encodedSizeHint(const TypedPage& page, std::size_t first, std::size_t last) {
  if (first == last) return 0;
  // Field count 2, snapshot 4 + 16, ordinal 4 + 8: 34 bytes. A row of one integer and a 10-byte
  // text is then put at 34 + 12 + 15 = 61.
  constexpr std::size_t kRowFixed = 2 + (4 + 16) + (4 + 8);
  const TypedValue* begin = page.Row(first).data();
  // The values are walked as one array, which needs the rows of a page to lie one after the other
  // in memory. The empty range has returned above, since last - 1 names no row of it.
  const TypedValue* end = page.Row(last - 1).data() + page.Row(last - 1).size();
  std::size_t bytes = (last - first) * kRowFixed;
  for (const TypedValue* value = begin; value != end; ++value) {
    const bool hasBytes = value->kind() == ValueKind::Text || value->kind() == ValueKind::Blob;
    bytes += 4 + (hasBytes ? value->size() + 1 : 8);
  }
  return bytes;
}

// Room in `out` for `size` more bytes, and an eighth more for the pages after
// it. Not by out.reserve, which gives a buffer that has room already at
// least twice that room.
void makeRoom(std::string& out, std::size_t size) {
  if (out.capacity() >= out.size() + size) return;
  std::string larger;
  // With 1000 bytes held and 800 more wanted, this asks for 1000 + 800 + 100 = 1900.
  larger.reserve(out.size() + size + size / 8);
  larger.append(out);
  out.swap(larger);
}

}  // namespace

PageEncoder::Encoding PageEncoder::encodingOf(const ColumnProjection& projection) {
  // Tested first, because Type alone could choose a direct encoding and leave out the envelope.
  if (projection.ParamsJSON) return Encoding::Converted;
  if (projection.Type == kTypeText) return Encoding::Text;
  if (projection.Type == kTypeJSONB) return Encoding::Jsonb;
  if (projection.Type == kTypeBigint) return Encoding::Bigint;
  if (projection.Type == kTypeSmallint) return Encoding::Smallint;
  if (projection.Type == kTypeDouble) return Encoding::Double;
  if (projection.Type == kTypeBytea) return Encoding::Bytea;
  return Encoding::Converted;
}

PageEncoder::PageEncoder(std::string_view table, const std::vector<protocol::Column>& columns,
                         const std::vector<ColumnProjection>& projections)
    : table_(table) {
  targets_.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Keeps pointers into both vectors, so they must outlive the encoder and not be resized;
    // projections needs an entry for each column.
    targets_.push_back({&columns[i], &projections[i], encodingOf(projections[i])});
  }
}

// On failure the buffer keeps what was appended so far, possibly a row cut short, so the caller
// must not send it as a whole page.
platform::Result<void> PageEncoder::AppendRows(std::span<const protocol::Row> rows, std::int64_t firstOrdinal,
                                               const pgclient::UuidBytes& snapshot, std::string& out) const {
  const std::size_t width = targets_.size();
  // The source columns plus snapshot and ordinal. The format's count is 16 bits wide, enough for
  // PostgreSQL's limit of 1600 columns in a table.
  const auto fields = static_cast<std::int16_t>(width + 2);
  const std::string_view snapshotBytes(snapshot.data(), snapshot.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const protocol::Row& values = rows[i];
    if (values.size() != width) return platform::Fail("row value count mismatch");
    copyformat::PutFieldCount(out, fields);
    // Fields carry no names: the COPY's column list must have the source columns in this order,
    // then snapshot and ordinal.
    for (std::size_t j = 0; j < width; ++j) QARN_TRY(appendValue(targets_[j], values[j], out));
    copyformat::PutBytes(out, snapshotBytes);
    copyformat::PutBigint(out, firstOrdinal + static_cast<std::int64_t>(i));
  }
  return {};
}

platform::Result<void> PageEncoder::AppendRows(const TypedPage& page, std::size_t first, std::size_t last,
                                               std::int64_t firstOrdinal, const pgclient::UuidBytes& snapshot,
                                               std::string& out) const {
  const std::size_t width = targets_.size();
  const auto fields = static_cast<std::int16_t>(width + 2);
  const std::string_view snapshotBytes(snapshot.data(), snapshot.size());
  makeRoom(out, encodedSizeHint(page, first, last));
  for (std::size_t i = first; i < last; ++i) {
    const std::span<const TypedValue> values = page.Row(i);
    if (values.size() != width) return platform::Fail("row value count mismatch");
    copyformat::PutFieldCount(out, fields);
    for (std::size_t j = 0; j < width; ++j) QARN_TRY(appendTyped(targets_[j], page, values[j], out));
    copyformat::PutBytes(out, snapshotBytes);
    // Counted from first, not from the page's start: with first 100 and firstOrdinal 500, row 102
    // gets 502.
    copyformat::PutBigint(out, firstOrdinal + static_cast<std::int64_t>(i - first));
  }
  return {};
}

platform::Result<void> PageEncoder::appendTyped(const Target& target, const TypedPage& page, const TypedValue& value,
                                                std::string& out) const {
  const ValueKind kind = value.kind();
  // Null comes before the switch, as it fits every encoding; in a Converted column it stays an SQL
  // NULL and gets no envelope.
  if (kind == ValueKind::Null) {
    copyformat::PutNull(out);
    return {};
  }
  // A case that does not accept the kind breaks out to the mismatch error below, before anything
  // of the field is written.
  switch (target.encoding) {
    case Encoding::Text:
      if (kind != ValueKind::Text) break;
      copyformat::PutBytes(out, page.Bytes(value));
      return {};
    case Encoding::Jsonb:
      if (kind != ValueKind::Text) break;
      copyformat::PutJsonb(out, page.Bytes(value));
      return {};
    case Encoding::Bigint:
      if (kind != ValueKind::Integer) break;
      copyformat::PutBigint(out, value.integer());
      return {};
    case Encoding::Smallint: {
      if (kind != ValueKind::Integer) break;
      const std::int64_t number = value.integer();
      // Checked before the cast, which would wrap: 40000 would become -25536.
      if (number < std::numeric_limits<std::int16_t>::min() || number > std::numeric_limits<std::int16_t>::max()) {
        // The parser's own range error, as for the value's decimal text.
        return platform::Fail(platform::ParseInt(std::to_string(number), 16).error());
      }
      copyformat::PutSmallint(out, static_cast<std::int16_t>(number));
      return {};
    }
    case Encoding::Double:
      if (kind == ValueKind::Integer) {
        copyformat::PutDouble(out, static_cast<double>(value.integer()));  // nearest, ties to even
        return {};
      }
      if (kind != ValueKind::Real) break;
      copyformat::PutDouble(out, value.real());
      return {};
    case Encoding::Bytea:
      if (kind != ValueKind::Blob) break;
      copyformat::PutBytes(out, page.Bytes(value));
      return {};
    case Encoding::Converted:
      return appendConverted(target, ExchangeValue(page, value), out);
  }
  return platform::Fail(typeMismatch(table_, *target.column, ExchangeValue(page, value)));
}

platform::Result<void> PageEncoder::appendValue(const Target& target, const protocol::SQLiteValue& value,
                                                std::string& out) const {
  const std::string& kind = value.Type;
  if (kind == "null") {
    copyformat::PutNull(out);
    return {};
  }
  switch (target.encoding) {
    case Encoding::Text:
      if (kind != "text") break;
      copyformat::PutBytes(out, value.Value);
      return {};
    case Encoding::Jsonb:
      if (kind != "text") break;
      copyformat::PutJsonb(out, value.Value);
      return {};
    case Encoding::Bigint: {
      if (kind != "integer") break;
      // The text must parse as a signed 64-bit integer; a failure returns before the field is
      // begun.
      QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value, 64));
      copyformat::PutBigint(out, number);
      return {};
    }
    case Encoding::Smallint: {
      if (kind != "integer") break;
      QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value, 16));
      copyformat::PutSmallint(out, static_cast<std::int16_t>(number));
      return {};
    }
    case Encoding::Double:
      if (kind == "integer") {
        QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value, 64));
        // Integers beyond 2^53 may change in their last digits: 9007199254740993 becomes
        // 9007199254740992.
        copyformat::PutDouble(out, static_cast<double>(number));  // nearest, ties to even
        return {};
      }
      if (kind == "real") {
        // The digits are the bits of the double, not a number to convert: 3ff8000000000000 gives
        // 1.5. Copying the bits also keeps the sign of a negative zero.
        QARN_ASSIGN_OR_RETURN(const std::uint64_t bits, platform::ParseHexUint64(value.Value));
        copyformat::PutDouble(out, std::bit_cast<double>(bits));
        return {};
      }
      break;
    case Encoding::Bytea: {
      if (kind != "blob") break;
      // The length word goes before the bytes, so the decoded size is worked out first, and a
      // failure there returns before the field is begun. The decoded bytes then go straight into
      // the buffer, with no string between.
      QARN_ASSIGN_OR_RETURN(const std::size_t size, platform::DecodedBase64Size(value.Value));
      copyformat::PutLength(out, size);
      platform::DecodeCheckedBase64(value.Value, [&](std::string_view bytes) { out.append(bytes); });
      return {};
    }
    case Encoding::Converted:
      return appendConverted(target, value, out);
  }
  return platform::Fail(typeMismatch(table_, *target.column, value));
}

platform::Result<void> PageEncoder::appendConverted(const Target& target, const protocol::SQLiteValue& value,
                                                    std::string& out) const {
  QARN_ASSIGN_OR_RETURN(const pgclient::Value converted,
                        convertValue(table_, *target.column, *target.projection, value));
  // The envelope is text; projection gives nothing else for these columns.
  const auto* text = std::get_if<std::string>(&converted);
  if (text == nullptr) return platform::Fail("unreachable PostgreSQL type");
  copyformat::PutBytes(out, *text);
  return {};
}

}  // namespace pgstore
