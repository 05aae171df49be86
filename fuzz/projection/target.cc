// Value projection and restoration. A value that projects restores, and hashes
// like its source, except an integer in a "double precision" column, which
// restores as the nearest real. Any client value restores or is refused, and
// hashRestoredValue writes exactly what HashSQLiteValue writes for the restored
// value, or fails with the same error.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_input.h"
#include "internal/pgstore/projection.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/protocol/hash.h"

namespace {

using pgclient::Value;

// A table and column drawn from fixed lists give one projection, which both checks share.
// checkRestoreDigest takes a client value and compares two routes to a digest: restoring and then
// hashing, or hashing directly. checkProjection starts from a source value instead, projects it,
// restores it, and hands the projected value to checkRestoreDigest as well. Digests from digestOf,
// not field comparison, decide whether a restored value equals its source.
platform::Result<std::string> digestOf(const protocol::SQLiteValue& value) {
  protocol::Hasher hasher;
  QARN_TRY(protocol::HashSQLiteValue(hasher, value));
  return protocol::SumHex(hasher);
}

void checkRestoreDigest(std::string_view table, const protocol::Column& column,
                        const pgstore::ColumnProjection& projection, const Value& value) {
  const platform::Result<protocol::SQLiteValue> restored = pgstore::restoreSQLiteValue(table, column, projection, value);
  protocol::Hasher direct;
  // This runs even when restoring has failed, because the direct route must then fail with the
  // same message.
  const platform::Result<void> hashed = pgstore::hashRestoredValue(direct, table, column, projection, value);
  if (!restored) {
    FUZZ_CHECK(!hashed && hashed.error().message() == restored.error().message(),
               "hashRestoredValue fails as restoreSQLiteValue does: " + restored.error().message());
    return;
  }
  const platform::Result<std::string> digest = digestOf(*restored);
  // A value may restore and still not hash. Both routes must then fail, but here their messages
  // are not compared.
  FUZZ_CHECK(digest.has_value() == hashed.has_value(), "hashRestoredValue fails exactly when the restored value does not hash");
  if (digest) FUZZ_CHECK(protocol::SumHex(direct) == *digest, "hashRestoredValue writes what HashSQLiteValue writes");
}

void checkProjection(std::string_view table, const protocol::Column& column,
                     const pgstore::ColumnProjection& projection, const protocol::SQLiteValue& value) {
  const platform::Result<Value> projected = pgstore::convertValue(table, column, projection, value);
  // Refusing a source value is a valid outcome, so nothing more is asked of it.
  if (!projected) return;
  const std::string what = platform::Sprintf("%#v in %s.%s (%s)", {value, table, column.Name, column.DeclaredType});
  const platform::Result<protocol::SQLiteValue> restored =
      pgstore::restoreSQLiteValue(table, column, projection, *projected);
  FUZZ_CHECK(restored.has_value(), "a projected value restores: " + what);
  // Done before the special case below, so integers in "double precision" columns are covered too.
  checkRestoreDigest(table, column, projection, *projected);
  // "5" comes back as a real with the value "4014000000000000". Beyond 2^53 the cast rounds:
  // 9007199254740993 becomes 9007199254740992, so the source's digest cannot be expected.
  if (projection.Type == "double precision" && value.Type == "integer") {
    const auto integer = platform::ParseInt(value.Value);
    FUZZ_CHECK(integer.has_value() && restored->Type == "real" &&
                   restored->Value == platform::FormatHex(std::bit_cast<std::uint64_t>(static_cast<double>(*integer))),
               "an integer in a double precision column restores as the nearest real: " + what);
    return;
  }
  const platform::Result<std::string> source = digestOf(value);
  const platform::Result<std::string> back = digestOf(*restored);
  // Comparing digests allows another spelling of the same content: an integer "+7" may return as
  // "7".
  FUZZ_CHECK(source.has_value() && back.has_value() && *source == *back, "the restored value hashes like its source: " + what);
}

Value clientValue(fuzz::FuzzInput& in) {
  // The number is drawn before the type byte and in every case, so changing that byte alone keeps
  // the same bits.
  const std::uint64_t bits = in.Uint64();
  switch (in.Byte() % 8) {
    case 0: return pgclient::Null{};
    case 1: return in.Text();
    case 2: return pgclient::Bytes{in.Text()};
    case 3: return static_cast<std::int16_t>(bits);
    // Narrowing keeps the low bits: 0x18000 becomes -32768 as an int16_t.
    case 4: return static_cast<std::int32_t>(bits);
    case 5: return static_cast<std::int64_t>(bits);
    // Reinterpreting the bits, instead of converting the number, also reaches NaNs, infinities and
    // negative zero.
    case 6: return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    default: return std::bit_cast<double>(bits);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string table = in.Choice({"_params", "qarn_space_rooms", "sys_auth_api_clients", "another_table"});
  protocol::Column column;
  column.Name = in.Choice({"value", "rooms_height", "api_clients_scopes", "id"});
  column.DeclaredType = in.Choice({"JSON", "NUMERIC", "INTEGER", "TEXT", "BLOB", "REAL", "BOOLEAN", " json "});
  const platform::Result<pgstore::ColumnProjection> projection = pgstore::projectColumn(table, column);
  if (!projection) return 0;
  // The client value is drawn without regard to the column, so its type often does not suit the
  // projection. It must be drawn before in.Rest() below takes what is left.
  checkRestoreDigest(table, column, *projection, clientValue(in));
  protocol::SQLiteValue value;
  value.Type = in.Choice({"null", "integer", "real", "text", "blob"});
  value.Value = in.Rest();
  checkProjection(table, column, *projection, value);
  return 0;
}
