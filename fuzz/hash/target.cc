// The hashers. A page digest fails exactly when one of its values cannot be
// hashed; HashSQLiteValue of a value writes what the typed writer writes
// for its decoded content; every digest text is 64 lower-case hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_input.h"
#include "internal/pgstore/blob.h"
#include "internal/platform/numbers.h"
#include "internal/protocol/hash.h"

namespace {

// The input becomes a page of up to three columns and three rows, and each value is checked alone
// as it is added. checkValue runs HashSQLiteValue beside typedDigest, which decodes the content
// itself and calls the writer for that type. The finished page then goes to HashPage, whose
// success is compared with a second walk over the same values through a single table hasher.
bool isDigestText(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The typed writer's digest for the value's decoded content, when it decodes.
std::optional<std::string> typedDigest(const protocol::SQLiteValue& value) {
  protocol::Hasher hasher;
  if (value.Type == "null") {
    // A null's Value is not looked at, so a null that carries text must still hash.
    protocol::HashNull(hasher);
  } else if (value.Type == "integer") {
    const auto integer = platform::ParseInt(value.Value);
    // An empty result means that the content does not decode, and checkValue then expects
    // HashSQLiteValue to refuse the value too. Null and text have no such case.
    if (!integer) return std::nullopt;
    protocol::HashInteger(hasher, *integer);
  } else if (value.Type == "real") {
    // A real is held as the hexadecimal digits of its 64 bits: 1.0 is "3ff0000000000000".
    const auto bits = platform::ParseHexUint64(value.Value);
    if (!bits) return std::nullopt;
    protocol::HashReal(hasher, *bits);
  } else if (value.Type == "text") {
    protocol::HashText(hasher, value.Value);
  } else if (value.Type == "blob") {
    const auto bytes = pgstore::decodeBlob(value.Value);
    if (!bytes) return std::nullopt;
    protocol::HashBlob(hasher, *bytes);
  } else {
    return std::nullopt;
  }
  return protocol::SumHex(hasher);
}

void checkValue(const protocol::SQLiteValue& value) {
  protocol::Hasher hasher;
  const platform::Result<void> hashed = protocol::HashSQLiteValue(hasher, value);
  const std::optional<std::string> typed = typedDigest(value);
  FUZZ_CHECK(hashed.has_value() == typed.has_value(), "HashSQLiteValue accepts exactly the values that decode");
  // The check above has shown that both sides agree, so with typed set the hasher holds a
  // completely written value.
  if (typed) FUZZ_CHECK(protocol::SumHex(hasher) == *typed, "HashSQLiteValue writes what the typed writer writes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  protocol::RowPage page;
  page.Table = in.Text();
  std::vector<protocol::Column> columns(in.Byte() % 4);
  for (protocol::Column& column : columns) {
    column.CID = static_cast<std::int8_t>(in.Byte());
    column.Name = in.Text();
    // The page carries only the column names; the CIDs reach only NewTableHasher, through columns.
    page.Columns.push_back(column.Name);
  }
  // Running out of input stops new rows, but a row once begun gets a value for every column, so
  // all rows have the same width.
  for (int rows = in.Byte() % 4; rows > 0 && !in.empty(); --rows) {
    protocol::Row& row = page.Rows.emplace_back();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      row.push_back({in.Choice({"null", "integer", "real", "text", "blob"}), in.Text()});
      checkValue(row.back());
    }
  }

  const platform::Result<std::string> digest = protocol::HashPage(page);
  protocol::Hasher table = protocol::NewTableHasher(page.Table, columns);
  // This digest is taken before any row value is written to the table hasher.
  FUZZ_CHECK(isDigestText(protocol::SumHex(table)), "a table digest is 64 hexadecimal digits");
  bool everyValueHashes = true;
  for (const protocol::Row& row : page.Rows) {
    for (const protocol::SQLiteValue& value : row) {
      // After the first failure the && skips the remaining values, which is enough because only
      // the verdict is used. With no values it stays true, so HashPage must accept an empty page.
      everyValueHashes = everyValueHashes && protocol::HashSQLiteValue(table, value).has_value();
    }
  }
  FUZZ_CHECK(digest.has_value() == everyValueHashes, "a page digest fails exactly when one of its values cannot be hashed");
  if (digest) FUZZ_CHECK(isDigestText(*digest), "a page digest is 64 hexadecimal digits");
  return 0;
}
