// The restore digest hashed a batch behind the reading is the digest of the
// rows hashed one by one as they come, over many batches; a field that does
// not hash fails with the error it gives on its own.
#include "internal/pgstore/restore_hashing.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/pgstore/projection.h"

namespace pgstore {
namespace {

using namespace std::string_literals;

// PostgreSQL type OIDs for the two columns; each test lists them in the order of kColumns.
constexpr unsigned kInt8 = 20;
constexpr unsigned kText = 25;

const std::vector<protocol::Column> kColumns = {{.CID = 0, .Name = "id", .DeclaredType = "INTEGER"},
                                                {.CID = 1, .Name = "note", .DeclaredType = "TEXT"}};

// Writes the eight bytes highest first: the shift falls from 56 to 0, so 258 becomes six zero
// bytes, then 1 and 2.
std::string bigint(std::int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
  return bytes;
}

std::vector<ColumnProjection> projections() {
  std::vector<ColumnProjection> out;
  for (const protocol::Column& column : kColumns) out.push_back(projectColumn("t", column).value());
  return out;
}

// Row i: its id, and a note of some hundred bytes, or NULL every seventh row.
std::vector<std::string> rowBytes(std::int64_t i) {
  return {bigint(i), i % 7 == 0 ? "NULL" : "note " + std::to_string(i) + std::string(100, 'x')};
}

// Borrows the bytes, so the string must outlive the field. The text NULL is a marker and gives a
// default field instead of four letters.
pgclient::CopyField fieldOf(const std::string& bytes) {
  if (bytes == "NULL") return {};
  return {bytes.data(), static_cast<std::int32_t>(bytes.size())};
}

TEST(RestoreHashing, GivesTheDigestOfTheRowsHashedOneByOne) {
  const std::vector<ColumnProjection> projected = projections();
  const std::vector<unsigned> types = {kInt8, kText};
  // No rows, a single row, and about two megabytes of rows; the empty run compares two digests
  // that took in no fields.
  for (const std::int64_t rows : {0, 1, 20'000}) {
    SCOPED_TRACE(rows);
    protocol::Hasher direct = protocol::NewTableHasher("t", kColumns);
    RestoreHashing batched("t", kColumns, projected);
    for (std::int64_t i = 0; i < rows; ++i) {
      // These buffers die at the end of each turn, so the digests can match only if the batch no
      // longer needs them once Add has returned.
      const std::vector<std::string> bytes = rowBytes(i);
      const std::vector<pgclient::CopyField> fields = {fieldOf(bytes[0]), fieldOf(bytes[1])};
      for (std::size_t c = 0; c < fields.size(); ++c) {
        ASSERT_TRUE(hashRestoredField(direct, "t", kColumns[c], projected[c], types[c], fields[c]).has_value());
      }
      ASSERT_TRUE(batched.Add(pgclient::CopyRow{types, fields}).has_value());
    }
    auto digest = batched.Finish();
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, protocol::SumHex(direct));
  }
}

TEST(RestoreHashing, AFieldThatDoesNotHashFailsWithItsOwnError) {
  const std::vector<ColumnProjection> projected = projections();
  const std::vector<unsigned> types = {kInt8, kText};
  // Two bytes where an int8 has eight. The s suffix keeps the leading NUL; a plain literal would
  // end there and give an empty string.
  const std::string shortInteger = "\0\x01"s;
  protocol::Hasher alone = protocol::NewTableHasher("t", kColumns);
  const auto expected = hashRestoredField(alone, "t", kColumns[0], projected[0], kInt8, fieldOf(shortInteger));
  ASSERT_FALSE(expected.has_value());
  for (const std::int64_t failing : {3, 15'000}) {
    SCOPED_TRACE(failing);
    RestoreHashing batched("t", kColumns, projected);
    std::optional<platform::Error> error;
    // Hashing runs behind the reading, so the error may come from the Add of a later row. The loop
    // stops at the first error, whichever call brings it.
    for (std::int64_t i = 0; i < 20'000 && !error; ++i) {
      std::vector<std::string> bytes = rowBytes(i);
      if (i == failing) bytes[0] = shortInteger;
      const std::vector<pgclient::CopyField> fields = {fieldOf(bytes[0]), fieldOf(bytes[1])};
      if (auto added = batched.Add(pgclient::CopyRow{types, fields}); !added) error = added.error();
    }
    // No Add reported the bad field, so Finish is the last call that can, and it has to fail.
    if (!error) {
      auto finished = batched.Finish();
      ASSERT_FALSE(finished.has_value());
      error = finished.error();
    }
    EXPECT_EQ(error->message(), expected.error().message());
  }
}

}  // namespace
}  // namespace pgstore
