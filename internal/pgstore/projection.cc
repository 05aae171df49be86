/*
 * Converts SQLite exchange values into the client values of their PostgreSQL columns, and takes
 * values read back the other way, either into exchange form or straight into a digest.
 * projectColumn settles a column's mapped type and its params-JSON flag, and the conversions
 * branch on those two. On the way back, hashRestoredField hashes raw COPY fields in place where it
 * can and otherwise decodes them for hashRestoredValue, which goes through restoreSQLiteValue only
 * for enveloped values. A value has to give the same digest by whichever of these paths it takes,
 * so a change to one of them concerns the others.
 */
#include "internal/pgstore/projection.h"

#include <bit>
#include <cstdint>
#include <string>

#include "internal/pgclient/copy_format.h"
#include "internal/pgclient/decode.h"
#include "internal/pgstore/blob.h"
#include "internal/pgstore/envelope.h"
#include "internal/pgstore/mapping.h"
#include "internal/pgstore/types.h"
#include "internal/platform/base64.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/platform/text.h"
#include "internal/protocol/hash.h"

namespace pgstore {
namespace {

// A value counts as valid when it can be hashed, so the envelope code accepts just what the
// digests accept. The scratch digest itself is thrown away.
platform::Result<void> validate(const protocol::SQLiteValue& value) {
  protocol::Hasher scratch;
  return protocol::HashSQLiteValue(scratch, value);
}

// True when `rune` equals `upper` under simple case folding; for the letters of
// "JSON" only U+017F (long s) folds onto a letter besides the ASCII pair.
bool foldsTo(char32_t rune, char upper) {
  const auto lower = static_cast<char32_t>(upper - 'A' + 'a');
  return rune == static_cast<char32_t>(upper) || rune == lower || (upper == 'S' && rune == 0x17F);
}

bool equalFoldJSON(std::string_view text) {
  for (char letter : std::string_view("JSON")) {
    if (text.empty()) return false;
    // Goes by runes and not bytes because the long s takes two bytes in UTF-8: a five-byte text
    // can still match the four letters.
    const platform::Utf8Rune r = platform::DecodeUtf8(text);
    if (!foldsTo(r.rune, letter)) return false;
    text.remove_prefix(r.length);
  }
  // Leftover text means no match, so "JSONB" fails here with "B" remaining, while "JSO" has
  // already failed in the loop.
  return text.empty();
}

// Stores type and value together as JSON behind a fixed prefix, so that a text column can hold any
// non-null SQLite type and give the type back. Nulls do not get here, as convertValue returns
// before calling this.
platform::Result<pgclient::Value> envelope(std::string_view table, const protocol::Column& column,
                                           const protocol::SQLiteValue& value) {
  if (auto valid = validate(value); !valid) {
    return platform::Fail(platform::Errorf("invalid SQLite value for %s.%s: %w", {table, column.Name, valid.error()}));
  }
  auto json = encodeEnvelopeJSON(value);
  if (!json) {
    return platform::Fail(platform::Errorf("encode SQLite value for %s.%s: %w", {table, column.Name, json.error()}));
  }
  return pgclient::Value(std::string(kEnvelopePrefix) + *json);
}

// The reverse of envelope. The prefix is checked first, so that plain text in the column is
// reported as a missing envelope and not as broken JSON.
platform::Result<protocol::SQLiteValue> openEnvelope(std::string_view table, const protocol::Column& column,
                                                     std::string_view text) {
  if (!text.starts_with(kEnvelopePrefix)) {
    return platform::Fail(platform::Errorf("missing SQLite value envelope for %s.%s", {table, column.Name}));
  }
  auto decoded = decodeEnvelopeJSON(text.substr(kEnvelopePrefix.size()));
  if (!decoded) {
    return platform::Fail(
        platform::Errorf("decode SQLite value envelope for %s.%s: %w", {table, column.Name, decoded.error()}));
  }
  // convertValue writes a null as SQL NULL, outside any envelope, so an enveloped null cannot be
  // something it stored.
  if (decoded->Type == "null") {
    return platform::Fail(platform::Errorf("unexpected null SQLite value envelope for %s.%s", {table, column.Name}));
  }
  // Well-formed JSON may still carry a value that does not hash. Checking here reports it with the
  // table and column names.
  if (auto valid = validate(*decoded); !valid) {
    return platform::Fail(
        platform::Errorf("invalid SQLite value envelope for %s.%s: %w", {table, column.Name, valid.error()}));
  }
  return std::move(decoded).value();
}

// The content of a client value read back, by the kind restoration accepts
// for the column's mapped type.
platform::Result<std::string_view> restoredText(std::string_view table, const protocol::Column& column,
                                                const pgclient::Value& value) {
  // Both kinds are accepted because convertValue produces a string for text and Bytes for jsonb.
  // The view borrows from `value`, which must outlive its use.
  if (const auto* s = std::get_if<std::string>(&value)) return std::string_view(*s);
  if (const auto* b = std::get_if<pgclient::Bytes>(&value)) return std::string_view(b->data);
  return platform::Fail(platform::Errorf("unexpected PostgreSQL text value %T for %s.%s", {value, table, column.Name}));
}

platform::Result<std::string_view> restoredBytes(std::string_view table, const protocol::Column& column,
                                                 const pgclient::Value& value) {
  // Stricter than restoredText: a string is refused for a bytea column. This view borrows from
  // `value` too.
  if (const auto* b = std::get_if<pgclient::Bytes>(&value)) return std::string_view(b->data);
  return platform::Fail(
      platform::Errorf("unexpected PostgreSQL bytea value %T for %s.%s", {value, table, column.Name}));
}

platform::Result<std::int64_t> restoredInteger(std::string_view table, const protocol::Column& column,
                                               const pgclient::Value& value) {
  // The narrower integers widen without loss, so the digest and the decimal text do not depend on
  // the width that was read.
  if (const auto* i16 = std::get_if<std::int16_t>(&value)) return *i16;
  if (const auto* i32 = std::get_if<std::int32_t>(&value)) return *i32;
  if (const auto* i64 = std::get_if<std::int64_t>(&value)) return *i64;
  return platform::Fail(
      platform::Errorf("unexpected PostgreSQL integer value %T for %s.%s", {value, table, column.Name}));
}

// The IEEE-754 bits of the 64-bit float read back; a 32-bit float is widened exactly.
platform::Result<std::uint64_t> restoredRealBits(std::string_view table, const protocol::Column& column,
                                                 const pgclient::Value& value) {
  // Bits rather than a double, because 0.0 and -0.0 compare equal yet have different bits, and the
  // exchange form of a real is its bits.
  if (const auto* f64 = std::get_if<double>(&value)) return std::bit_cast<std::uint64_t>(*f64);
  if (const auto* f32 = std::get_if<float>(&value)) return std::bit_cast<std::uint64_t>(static_cast<double>(*f32));
  return platform::Fail(
      platform::Errorf("unexpected PostgreSQL real value %T for %s.%s", {value, table, column.Name}));
}

bool isTextType(const ColumnProjection& projection) {
  return projection.Type == kTypeText || projection.Type == kTypeJSONB;
}

bool isIntegerType(const ColumnProjection& projection) {
  return projection.Type == kTypeBigint || projection.Type == kTypeSmallint;
}

// Such a column also satisfies isTextType, so callers must test for the envelope before using the
// text as it stands. Otherwise the envelope's JSON would be taken for the value inside it.
bool holdsEnvelope(const ColumnProjection& projection) {
  return projection.Type == kTypeText && projection.ParamsJSON;
}

}  // namespace

platform::Error typeMismatch(std::string_view table, const protocol::Column& column,
                             const protocol::SQLiteValue& value) {
  return platform::Errorf("SQLite dynamic type %q is incompatible with projected column %s.%s (%s)",
                          {value.Type, table, column.Name, column.DeclaredType});
}

bool isParamsJSONValue(std::string_view table, const protocol::Column& column) {
  // Table and column names must match exactly, while the declared type is trimmed and compared
  // without regard to case: " json " qualifies.
  return table == "_params" && column.Name == "value" && equalFoldJSON(trimUnicodeSpace(column.DeclaredType));
}

platform::Result<ColumnProjection> projectColumn(std::string_view table, const protocol::Column& column) {
  QARN_ASSIGN_OR_RETURN(std::string mapped, postgresType(table, column));
  return ColumnProjection{.Type = std::move(mapped), .ParamsJSON = isParamsJSONValue(table, column)};
}

// Works out the projection anew at each call. Code that converts many rows should call
// projectColumn once per column and use the overload below.
platform::Result<pgclient::Value> convertValue(std::string_view table, const protocol::Column& column,
                                               const protocol::SQLiteValue& value) {
  QARN_ASSIGN_OR_RETURN(const ColumnProjection projection, projectColumn(table, column));
  return convertValue(table, column, projection, value);
}

platform::Result<pgclient::Value> convertValue(std::string_view table, const protocol::Column& column,
                                               const ColumnProjection& projection,
                                               const protocol::SQLiteValue& value) {
  const std::string& mapped = projection.Type;
  // Comes before the params-JSON test, so that a null is SQL NULL in that column as in the others.
  if (value.Type == "null") return pgclient::Value(pgclient::Null{});
  // Comes before the choice by mapped type, because this column takes integers, reals and blobs as
  // well as text.
  if (projection.ParamsJSON) return envelope(table, column, value);

  const std::string& kind = value.Type;
  if (mapped == kTypeText) {
    if (kind == "text") return pgclient::Value(value.Value);
  } else if (mapped == kTypeJSONB) {
    // The JSON text is passed on unparsed, so malformed JSON is not noticed here.
    if (kind == "text") return pgclient::Value(pgclient::Bytes{value.Value});
  } else if (mapped == kTypeBigint) {
    if (kind == "integer") {
      QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value, 64));
      return pgclient::Value(number);
    }
  } else if (mapped == kTypeSmallint) {
    if (kind == "integer") {
      // Width 16 is what keeps the cast below exact: a number such as 40000 has to fail in the
      // parse, since int16_t ends at 32767.
      QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value, 16));
      return pgclient::Value(static_cast<std::int16_t>(number));
    }
  } else if (mapped == kTypeDouble) {
    if (kind == "integer") {
      // An integer in a double column does not come back as one: "3" is stored as 3.0 and restored
      // as a real with the bits 4008000000000000. Above 2^53 the number may be rounded too, as
      // 9007199254740993 becomes 9007199254740992.
      QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value, 64));
      return pgclient::Value(static_cast<double>(number));  // nearest, ties to even
    }
    if (kind == "real") {
      // A real travels as the hexadecimal digits of its IEEE-754 bits, so 3ff8000000000000 is 1.5
      // and no decimal rounding comes in.
      QARN_ASSIGN_OR_RETURN(const std::uint64_t bits, platform::ParseHexUint64(value.Value));
      return pgclient::Value(std::bit_cast<double>(bits));
    }
  } else if (mapped == kTypeBytea) {
    if (kind == "blob") {
      QARN_ASSIGN_OR_RETURN(std::string bytes, decodeBlob(value.Value));
      return pgclient::Value(pgclient::Bytes{std::move(bytes)});
    }
  } else {
    // Reached only when the mapped type is none of the six above. A known type with the wrong kind
    // of value drops out of its branch to the mismatch error below.
    return platform::Fail("unreachable PostgreSQL type");
  }
  return platform::Fail(typeMismatch(table, column, value));
}

platform::Result<protocol::SQLiteValue> restoreSQLiteValue(std::string_view table, const protocol::Column& column,
                                                           const pgclient::Value& value) {
  // Answered before the column is projected, so a null is restored even where projectColumn would
  // fail.
  if (std::holds_alternative<pgclient::Null>(value)) return protocol::SQLiteValue{"null", ""};
  QARN_ASSIGN_OR_RETURN(const ColumnProjection projection, projectColumn(table, column));
  return restoreSQLiteValue(table, column, projection, value);
}

platform::Result<protocol::SQLiteValue> restoreSQLiteValue(std::string_view table, const protocol::Column& column,
                                                           const ColumnProjection& projection,
                                                           const pgclient::Value& value) {
  // Repeated because callers holding a projection enter here directly, and the helpers below
  // reject a Null.
  if (std::holds_alternative<pgclient::Null>(value)) return protocol::SQLiteValue{"null", ""};
  if (isTextType(projection)) {
    QARN_ASSIGN_OR_RETURN(const std::string_view text, restoredText(table, column, value));
    if (holdsEnvelope(projection)) return openEnvelope(table, column, text);
    // For jsonb this text may differ from the source's, since jsonb keeps neither spacing, key
    // order nor duplicate keys.
    return protocol::SQLiteValue{"text", std::string(text)};
  }
  if (projection.Type == kTypeBytea) {
    QARN_ASSIGN_OR_RETURN(const std::string_view bytes, restoredBytes(table, column, value));
    return protocol::SQLiteValue{"blob", platform::EncodeBase64(bytes)};
  }
  if (isIntegerType(projection)) {
    QARN_ASSIGN_OR_RETURN(const std::int64_t number, restoredInteger(table, column, value));
    return protocol::SQLiteValue{"integer", std::to_string(number)};
  }
  if (projection.Type == kTypeDouble) {
    QARN_ASSIGN_OR_RETURN(const std::uint64_t bits, restoredRealBits(table, column, value));
    return protocol::SQLiteValue{"real", platform::FormatHex(bits)};
  }
  return platform::Fail("unreachable PostgreSQL restore type");
}

// Hashes the content directly, sparing the base64, decimal or hexadecimal text that
// restoreSQLiteValue would build. A value of the wrong kind is refused before anything is written
// to `dst`.
platform::Result<void> hashRestoredValue(protocol::Hasher& dst, std::string_view table,
                                         const protocol::Column& column, const ColumnProjection& projection,
                                         const pgclient::Value& value) {
  if (std::holds_alternative<pgclient::Null>(value)) {
    protocol::HashNull(dst);
  } else if (holdsEnvelope(projection)) {
    // The SQLite type is known only from inside the envelope, so here the exchange value has to be
    // rebuilt first.
    QARN_ASSIGN_OR_RETURN(const protocol::SQLiteValue restored, restoreSQLiteValue(table, column, projection, value));
    return protocol::HashSQLiteValue(dst, restored);
  } else if (isTextType(projection)) {
    QARN_ASSIGN_OR_RETURN(const std::string_view text, restoredText(table, column, value));
    protocol::HashText(dst, text);
  } else if (projection.Type == kTypeBytea) {
    QARN_ASSIGN_OR_RETURN(const std::string_view bytes, restoredBytes(table, column, value));
    protocol::HashBlob(dst, bytes);
  } else if (isIntegerType(projection)) {
    QARN_ASSIGN_OR_RETURN(const std::int64_t number, restoredInteger(table, column, value));
    protocol::HashInteger(dst, number);
  } else if (projection.Type == kTypeDouble) {
    QARN_ASSIGN_OR_RETURN(const std::uint64_t bits, restoredRealBits(table, column, value));
    protocol::HashReal(dst, bits);
  } else {
    return platform::Fail("unreachable PostgreSQL restore type");
  }
  return {};
}

}  // namespace pgstore

namespace pgstore {

// `oid` is the type the field arrived with, which need not be the column's mapped type. The raw
// bytes are hashed only when the two fit together; other combinations go to the decoder.
platform::Result<void> hashRestoredField(protocol::Hasher& dst, std::string_view table,
                                         const protocol::Column& column, const ColumnProjection& projection,
                                         unsigned oid, const pgclient::CopyField& field) {
  if (!field.IsNull() && !holdsEnvelope(projection)) {
    // A jsonb column qualifies only when its field arrives as text. In jsonb's own binary form a
    // version byte precedes the text and would end up in the digest.
    if (isTextType(projection) && oid == pgclient::typeoid::kText) {
      protocol::HashText(dst, field.Bytes());
      return {};
    }
    if (projection.Type == kTypeBytea && oid == pgclient::typeoid::kBytea) {
      protocol::HashBlob(dst, field.Bytes());
      return {};
    }
    // The numbers of their own column types, read in place; a field of
    // another size takes the decoder's path and gets its error.
    std::int64_t bigint = 0;
    std::int16_t smallint = 0;
    // Read as an unsigned integer because the digest takes the bits, with no double in between.
    std::uint64_t realBits = 0;
    if (projection.Type == kTypeBigint && oid == pgclient::typeoid::kInt8 &&
        pgclient::copyformat::GetFixed(field.Bytes(), bigint)) {
      protocol::HashInteger(dst, bigint);
      return {};
    }
    if (projection.Type == kTypeSmallint && oid == pgclient::typeoid::kInt2 &&
        pgclient::copyformat::GetFixed(field.Bytes(), smallint)) {
      protocol::HashInteger(dst, smallint);
      return {};
    }
    if (projection.Type == kTypeDouble && oid == pgclient::typeoid::kFloat8 &&
        pgclient::copyformat::GetFixed(field.Bytes(), realBits)) {
      protocol::HashReal(dst, realBits);
      return {};
    }
  }
  // A NULL field skips the decoder and leaves this as constructed. The code relies on a default
  // Value holding Null, which hashRestoredValue then hashes as a null.
  pgclient::Value value;
  if (!field.IsNull()) {
    QARN_ASSIGN_OR_RETURN(value, pgclient::DecodeValue(oid, field.data, field.length));
  }
  return hashRestoredValue(dst, table, column, projection, value);
}

}  // namespace pgstore
