/*
 * Compares the bytes CopyEncoder produces with hand-written binary COPY streams. An encoder is
 * built from a list of columns, takes rows through AddRow, which can refuse one, and gives up the
 * finished stream through Finish. Expected streams are put together from the shared header, the
 * field count, length-prefixed fields and the trailer. The refusal tests also check that a
 * rejected row leaves no trace in the stream, and the last test covers the column type names.
 */
#include "internal/pgclient/copy.h"

#include <gtest/gtest.h>

#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

using namespace std::string_literals;

// An 11-byte signature, then four bytes of flags and four of extension length, all zero. The s
// suffix keeps the NUL bytes, at the first of which a plain C string would end.
const std::string kHeader = "PGCOPY\n\xff\r\n\0"s "\0\0\0\0"s "\0\0\0\0"s;
// The trailer stands where a row's 16-bit field count would, with the value -1.
const std::string kTrailer = "\xff\xff";

// Streams are compared as hex so that a failure prints readable bytes.
std::string hex(const std::string& bytes) { return platform::HexBytes(bytes); }

// Columns are named c0, c1 and so on by position; the expected error texts and the Columns list
// depend on these names.
CopyEncoder encoderFor(std::initializer_list<ColumnType> types) {
  std::vector<CopyColumn> columns;
  int i = 0;
  for (ColumnType type : types) {
    std::string name = "c";
    name += std::to_string(i++);
    columns.push_back({std::move(name), type});
  }
  return CopyEncoder(std::move(columns));
}

TEST(CopyEncoder, EncodesEveryColumnTypeInBinaryForm) {
  CopyEncoder encoder = encoderFor({ColumnType::Text, ColumnType::Jsonb, ColumnType::Smallint, ColumnType::Bigint,
                                    ColumnType::DoublePrecision, ColumnType::Bytea, ColumnType::Uuid,
                                    ColumnType::Text});
  const Value row[] = {std::string("ab"),        std::string("{}"),
                       std::int16_t{7},          std::int32_t{-2},
                       1.5f,                     Bytes{"\0\x01"s},
                       std::string("00112233-4455-6677-8899-AABBCCDDeeff"), Null{}};
  ASSERT_TRUE(encoder.AddRow(row).has_value());
  // Finish is called on an rvalue and uses the encoder up, so anything needed from it, such as
  // rows(), has to be read first.
  CopyData data = std::move(encoder).Finish();
  // Lengths count the bytes that follow: jsonb "{}" has length 3 because of its version byte.
  // Narrower numbers are widened to the column, so the int32 -2 becomes eight bytes ending in fe,
  // and 1.5f becomes the double 3ff8 followed by zeros. Literals are split after an escape such as
  // \x02, which would otherwise swallow the "ab" as further hex digits.
  const std::string want = kHeader + "\0\x08"s +                        // field count
                           "\0\0\0\x02"s "ab" +                         // text
                           "\0\0\0\x03\x01"s "{}" +                     // jsonb: version 1, text
                           "\0\0\0\x02\0\x07"s +                        // smallint
                           "\0\0\0\x08\xff\xff\xff\xff\xff\xff\xff\xfe"s +  // bigint from int32
                           "\0\0\0\x08\x3f\xf8\0\0\0\0\0\0"s +         // double from float
                           "\0\0\0\x02\0\x01"s +                        // bytea
                           "\0\0\0\x10\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s +
                           "\xff\xff\xff\xff"s +  // NULL
                           kTrailer;
  EXPECT_EQ(hex(data.Bytes), hex(want));
  EXPECT_EQ(data.Rows, 1);
  EXPECT_EQ(data.Columns, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"}));
}

TEST(CopyEncoder, AcceptedKindsPerColumnType) {
  // Edges of what each type takes. An empty jsonb text still yields one byte, the version; -32768
  // and 32767 just fit a smallint whatever the integer kind; -0.0 keeps its sign bit; NULL is
  // length -1 with no bytes after it.
  static const struct Case {
    ColumnType type;
    Value value;
    std::string field;  // length and bytes
  } kCases[] = {
      {ColumnType::Text, std::string(""), "\0\0\0\0"s},
      {ColumnType::Text, Bytes{"x"}, "\0\0\0\x01x"s},
      {ColumnType::Jsonb, Bytes{"[1]"}, "\0\0\0\x04\x01[1]"s},
      {ColumnType::Jsonb, std::string(""), "\0\0\0\x01\x01"s},
      {ColumnType::Bytea, Bytes{""}, "\0\0\0\0"s},
      {ColumnType::Smallint, std::int32_t{-32768}, "\0\0\0\x02\x80\x00"s},
      {ColumnType::Smallint, std::int64_t{32767}, "\0\0\0\x02\x7f\xff"s},
      {ColumnType::Bigint, std::int16_t{-1}, "\0\0\0\x08\xff\xff\xff\xff\xff\xff\xff\xff"s},
      {ColumnType::Bigint, std::int64_t{INT64_MIN}, "\0\0\0\x08\x80\0\0\0\0\0\0\0"s},
      {ColumnType::DoublePrecision, -0.0, "\0\0\0\x08\x80\0\0\0\0\0\0\0"s},
      {ColumnType::Uuid, Null{}, "\xff\xff\xff\xff"s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ColumnTypeName(c.type) + std::string(" ") + KindName(c.value));
    CopyEncoder encoder = encoderFor({c.type});
    ASSERT_TRUE(encoder.AddRow(std::span(&c.value, 1)).has_value());
    EXPECT_EQ(hex(std::move(encoder).Finish().Bytes), hex(kHeader + "\0\x01"s + c.field + kTrailer));
  }
}

TEST(CopyEncoder, RefusesValuesBeforeAnythingIsWritten) {
  // The malformed UUIDs fail for different reasons: 35 or 37 characters, a missing dash, an
  // underscore in a dash's place, a non-hex digit. The braced one has the right 36 characters, so
  // a length check alone would let it through.
  static const struct Case {
    ColumnType type;
    Value value;
    const char* error;
  } kCases[] = {
      {ColumnType::Text, std::int64_t{1}, "COPY column \"c0\" of type text does not accept a int64 value"},
      {ColumnType::Jsonb, 1.0, "COPY column \"c0\" of type jsonb does not accept a float64 value"},
      {ColumnType::Bytea, std::string("x"), "COPY column \"c0\" of type bytea does not accept a text value"},
      {ColumnType::Smallint, 1.0f, "COPY column \"c0\" of type smallint does not accept a float32 value"},
      {ColumnType::Smallint, std::int32_t{32768}, "COPY column \"c0\": value 32768 is out of range for smallint"},
      {ColumnType::Smallint, std::int64_t{-32769}, "COPY column \"c0\": value -32769 is out of range for smallint"},
      {ColumnType::Bigint, std::string("1"), "COPY column \"c0\" of type bigint does not accept a text value"},
      {ColumnType::DoublePrecision, std::int64_t{1},
       "COPY column \"c0\" of type double precision does not accept a int64 value"},
      {ColumnType::Uuid, Bytes{"0123456789abcdef"}, "COPY column \"c0\" of type uuid does not accept a bytes value"},
      {ColumnType::Uuid, std::string("00112233-4455-6677-8899-aabbccddeef"),
       "invalid UUID text \"00112233-4455-6677-8899-aabbccddeef\""},
      {ColumnType::Uuid, std::string("00112233-4455-6677-8899-aabbccddeeff0"),
       "invalid UUID text \"00112233-4455-6677-8899-aabbccddeeff0\""},
      {ColumnType::Uuid, std::string("0011223344556677-8899-aabbccddeeff"),
       "invalid UUID text \"0011223344556677-8899-aabbccddeeff\""},
      {ColumnType::Uuid, std::string("00112233-4455-6677-8899_aabbccddeeff"),
       "invalid UUID text \"00112233-4455-6677-8899_aabbccddeeff\""},
      {ColumnType::Uuid, std::string("0011223g-4455-6677-8899-aabbccddeeff"),
       "invalid UUID text \"0011223g-4455-6677-8899-aabbccddeeff\""},
      {ColumnType::Uuid, std::string("{00112233-4455-6677-8899-aabbccddee}"),
       "invalid UUID text \"{00112233-4455-6677-8899-aabbccddee}\""},
      {ColumnType::Uuid, std::string(""), "invalid UUID text \"\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    // The value under test goes into the second column, behind a valid bigint. A row written field
    // by field would leave that bigint in the stream and fail the byte comparison below.
    CopyEncoder encoder = encoderFor({ColumnType::Bigint, c.type});
    // NULL fits every column type in the table, so one good row serves all cases.
    const Value good[] = {std::int64_t{1}, Null{}};
    ASSERT_TRUE(encoder.AddRow(good).has_value());
    const Value bad[] = {std::int64_t{2}, c.value};
    auto added = encoder.AddRow(bad);
    ASSERT_FALSE(added.has_value());
    // The table names the column c0, but here it is c1. Index 13 is where the name starts, right
    // after the opening quote; the UUID messages name no column and stay as they are.
    std::string want = c.error;
    if (want.starts_with("COPY column \"c0\"")) want.replace(13, 2, "c1");
    EXPECT_EQ(added.error().message(), want);
    // The refused row left nothing behind.
    EXPECT_EQ(encoder.rows(), 1);
    EXPECT_EQ(hex(std::move(encoder).Finish().Bytes),
              hex(kHeader + "\0\x02"s "\0\0\0\x08\0\0\0\0\0\0\0\x01"s "\xff\xff\xff\xff"s + kTrailer));
  }
}

TEST(CopyEncoder, RefusesARowOfAnotherLength) {
  CopyEncoder encoder = encoderFor({ColumnType::Text, ColumnType::Text});
  const Value row[] = {std::string("a")};
  auto added = encoder.AddRow(row);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message(), "COPY row has 1 values for 2 columns");
  // Not even the field count of the refused row is written: the trailer follows the header
  // directly.
  EXPECT_EQ(hex(std::move(encoder).Finish().Bytes), hex(kHeader + kTrailer));
}

TEST(ColumnTypes, NamesRoundTrip) {
  for (const char* name : {"text", "jsonb", "smallint", "bigint", "double precision", "bytea", "uuid"}) {
    auto type = ColumnTypeFromName(name);
    ASSERT_TRUE(type.has_value()) << name;
    EXPECT_STREQ(ColumnTypeName(*type), name);
  }
  // A real PostgreSQL type is refused too when it is not among the names above.
  auto refused = ColumnTypeFromName("integer");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported COPY column type \"integer\"");
}

}  // namespace
}  // namespace pgclient
