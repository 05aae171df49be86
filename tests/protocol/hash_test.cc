/*
 * Fixes the byte streams behind the table, page and value digests by building them by hand and
 * hashing them with plain SHA-256. NewTableHasher and NewPageHasher start a stream with a tag, the
 * table name and the column names; HashSQLiteValue or AppendValueBytes supplies the values, and
 * SumHex reads the digest without ending the hasher. HashPage does all of this for one page. A
 * change to a single byte of these formats changes the digests, so the expected streams are
 * spelled out here and not taken from the code under test.
 */
#include "internal/protocol/hash.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "internal/platform/base64.h"
#include "internal/platform/sha256.h"

namespace protocol {
namespace {

// Bytes from space-separated hexadecimal pairs.
std::string bytes(std::string_view hex) {
  std::string out;
  // Steps by one over a space and by two over a pair, so a pair must not be split by a space.
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // The base 16 is given, since stoi would otherwise read "10" as ten.
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The remaining fields keep their defaults; the header test further down shows that they do not
// matter to the digest.
Column column(std::int64_t cid, std::string name) {
  Column c;
  c.CID = cid;
  c.Name = std::move(name);
  return c;
}

// The table name is fixed to match kFrameT in the expected streams.
RowPage page(std::vector<std::string> columns, std::vector<Row> rows) {
  RowPage p;
  p.Table = "t";
  p.Columns = std::move(columns);
  p.Rows = std::move(rows);
  return p;
}

std::string digestOf(std::string_view stream) { return platform::DigestHex(platform::Sha256Of(stream)); }

// Starts from an empty hasher, so the digest covers the encoding of this one value without a
// header.
std::string valueDigest(const SQLiteValue& value) {
  Hasher hasher;
  EXPECT_TRUE(HashSQLiteValue(hasher, value).has_value()) << value.Type << " " << value.Value;
  return SumHex(hasher);
}

// A frame is the length as eight big-endian bytes, then the bytes themselves: 0d announces the 13
// that follow. The length keeps neighbouring names apart, so "ab" with "c" cannot give the same
// stream as "a" with "bc".
const std::string kTableTagFrame = bytes("00 00 00 00 00 00 00 0d 51 41 52 4e 2d 54 41 42 4c 45 2d 56 31");
// Pages have their own tag, so the same name, columns and values digest differently as a table and
// as a page.
const std::string kPageTagFrame = bytes("00 00 00 00 00 00 00 0c 51 41 52 4e 2d 50 41 47 45 2d 56 31");
const std::string kFrameT = bytes("00 00 00 00 00 00 00 01 74");
const std::string kFrameId = bytes("00 00 00 00 00 00 00 02 69 64");
const std::string kFrameV = bytes("00 00 00 00 00 00 00 01 76");
// A value begins with a byte for its kind. An integer then takes eight bytes without a length,
// here 1000 = 0x3e8.
const std::string kInteger1000 = bytes("01 00 00 00 00 00 00 03 e8");
// Text has its length in bytes between the kind and the content.
const std::string kTextHi = bytes("03 00 00 00 00 00 00 00 02 68 69");

const std::vector<Column> kColumns = {column(0, "id"), column(1, "v")};
const Row kRow = {{"integer", "1000"}, {"text", "hi"}};

TEST(TableHashTest, WorkedExampleStreamByteForByte) {
  Hasher hasher = NewTableHasher("t", kColumns);
  for (const SQLiteValue& value : kRow) ASSERT_TRUE(HashSQLiteValue(hasher, value).has_value());
  // Values follow the header directly: the stream has no count of columns or rows and no separator
  // between values.
  EXPECT_EQ(SumHex(hasher), digestOf(kTableTagFrame + kFrameT + kFrameId + kFrameV + kInteger1000 + kTextHi));
}

TEST(TableHashTest, HeaderListsNamesInCIDOrderWhateverTheListOrder) {
  // The list is out of order by CID, while the expected stream has "id" (0) before "v" (1).
  const std::vector<Column> reversed = {column(1, "v"), column(0, "id")};
  const std::vector<Column> before = reversed;
  const Hasher hasher = NewTableHasher("t", reversed);
  EXPECT_EQ(SumHex(hasher), digestOf(kTableTagFrame + kFrameT + kFrameId + kFrameV));
  EXPECT_EQ(reversed, before) << "the caller's list is not reordered";
}

TEST(TableHashTest, CIDsCompareAsSignedIntegersAndEqualCIDsKeepListOrder) {
  // Read as unsigned, -1 would be the largest CID and "m" would come last. The three columns with
  // CID 2 stay in the order c, a, b, which takes a stable sort.
  const std::vector<Column> columns = {
      column(2, "c"), column(-1, "m"), column(2, "a"), column(2, "b")};
  const auto frame = [](std::string_view name) { return bytes("00 00 00 00 00 00 00 01") + std::string(name); };
  EXPECT_EQ(SumHex(NewTableHasher("t", columns)),
            digestOf(kTableTagFrame + kFrameT + frame("m") + frame("c") + frame("a") + frame("b")));
}

TEST(TableHashTest, OnlyNamesOfColumnsEnterTheHeader) {
  // The CID decides the order of the names but is not written itself. Type, nullability, default,
  // key position and hidden state leave the digest as it is.
  std::vector<Column> decorated = kColumns;
  decorated[0].DeclaredType = "INTEGER";
  decorated[0].NotNull = true;
  decorated[0].DefaultValue = "1";
  decorated[0].PrimaryKey = 1;
  decorated[1].DeclaredType = "TEXT";
  decorated[1].Hidden = 2;
  EXPECT_EQ(SumHex(NewTableHasher("t", decorated)), SumHex(NewTableHasher("t", kColumns)));
}

TEST(TableHashTest, NoColumnsHashesTagAndTableNameOnly) {
  EXPECT_EQ(SumHex(NewTableHasher("t", {})), digestOf(kTableTagFrame + kFrameT));
}

TEST(TableHashTest, SumHexDoesNotEndTheHasher) {
  Hasher hasher = NewTableHasher("t", kColumns);
  // Kept to show that a digest already taken does not change when values are added afterwards.
  const std::string header = SumHex(hasher);
  EXPECT_EQ(SumHex(hasher), header);
  ASSERT_TRUE(HashSQLiteValue(hasher, kRow[0]).has_value());
  EXPECT_EQ(SumHex(hasher), digestOf(kTableTagFrame + kFrameT + kFrameId + kFrameV + kInteger1000));
  EXPECT_EQ(header, digestOf(kTableTagFrame + kFrameT + kFrameId + kFrameV));
}

TEST(PageHashTest, WorkedExamplePage) {
  RowPage withRow = page({"id", "v"}, {kRow});
  // Both fields are filled to show that they stay out of the stream.
  withRow.NextCursor = "next";
  withRow.PageSHA256 = "x";
  const auto digest = HashPage(withRow);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, digestOf(kPageTagFrame + kFrameT + kFrameId + kFrameV + kInteger1000 + kTextHi));
}

TEST(PageHashTest, EmptyPageHashesTagTableAndNames) {
  EXPECT_EQ(HashPage(page({"id", "v"}, {})).value(), digestOf(kPageTagFrame + kFrameT + kFrameId + kFrameV));
}

TEST(PageHashTest, NamesFollowThePageOrder) {
  // A page gives its columns as plain names without CIDs, so they are hashed in the order given
  // and not sorted as for a table.
  EXPECT_EQ(HashPage(page({"v", "id"}, {})).value(), digestOf(kPageTagFrame + kFrameT + kFrameV + kFrameId));
}

TEST(PageHashTest, RowsFormOneRunOfValues) {
  // One row of two values and two rows of one value give the same stream, because the end of a row
  // leaves no mark. The digest alone therefore does not tell the two shapes apart.
  EXPECT_EQ(HashPage(page({"id", "v"}, {kRow})).value(), HashPage(page({"id", "v"}, {{kRow[0]}, {kRow[1]}})).value());
}

TEST(PageHashTest, InPiecesItIsHashPageWhereverTheRowsAreSplit) {
  const std::vector<Row> rows = {kRow, {{"null", ""}, {"blob", "AAH/"}}, {{"real", "3ff0000000000000"}, {"text", ""}}};
  const RowPage whole = page({"id", "v"}, rows);
  // Runs from 0 to the row count inclusive, so that the first or the second part is empty at the
  // ends.
  for (std::size_t split = 0; split <= rows.size(); ++split) {
    std::string first, second;
    ASSERT_TRUE(AppendValueBytes(std::span(rows).first(split), first).has_value());
    ASSERT_TRUE(AppendValueBytes(std::span(rows).subspan(split), second).has_value());
    // Takes the header from the page but not its rows; otherwise the values written below would be
    // in the stream twice.
    Hasher hasher = NewPageHasher(whole);
    hasher.Write(first);
    hasher.Write(second);
    EXPECT_EQ(SumHex(hasher), HashPage(whole).value()) << "split after " << split << " rows";
  }
  std::string out;
  // The parser's error comes through unchanged, with no row or column added.
  const auto failed = AppendValueBytes(std::vector<Row>{{{"integer", " 5"}}}, out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "parse integer: parsing \" 5\": invalid syntax");
}

TEST(PageHashTest, OneBadTagFailsThePage) {
  // Type names are case-sensitive, and the valid first row does not save the page.
  const auto digest = HashPage(page({"id", "v"}, {kRow, {{"TEXT", "x"}, {"text", "y"}}}));
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().message(), "unsupported SQLite value type: TEXT");
}

TEST(PageHashTest, BadValueTextFailsWithTheParserError) {
  const auto digest = HashPage(page({"id"}, {{{"integer", " 5"}}}));
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().message(), "parse integer: parsing \" 5\": invalid syntax");
}

TEST(ValueHashTest, Encodings) {
  // The kinds run from 00 for null to 04 for blob. Null ignores its text. Integers are in two's
  // complement, so -1 is eight ff bytes, and reals are the bit pattern given in hexadecimal,
  // padded on the left to eight bytes. A blob's length counts the decoded bytes: "AAH/" has four
  // characters but stands for the three bytes 00 01 ff.
  static const struct Case {
    SQLiteValue value;
    const char* stream;
  } kCases[] = {
      {{"null", ""}, "00"},
      {{"null", "ignored"}, "00"},
      {{"integer", "1000"}, "01 00 00 00 00 00 00 03 e8"},
      {{"integer", "-1"}, "01 ff ff ff ff ff ff ff ff"},
      {{"integer", "9223372036854775807"}, "01 7f ff ff ff ff ff ff ff"},
      {{"integer", "-9223372036854775808"}, "01 80 00 00 00 00 00 00 00"},
      {{"real", "3ff8000000000000"}, "02 3f f8 00 00 00 00 00 00"},
      {{"real", "8000000000000000"}, "02 80 00 00 00 00 00 00 00"},
      {{"real", "0"}, "02 00 00 00 00 00 00 00 00"},
      {{"text", ""}, "03 00 00 00 00 00 00 00 00"},
      {{"text", "hi"}, "03 00 00 00 00 00 00 00 02 68 69"},
      {{"blob", "AAH/"}, "04 00 00 00 00 00 00 00 03 00 01 ff"},
      {{"blob", ""}, "04 00 00 00 00 00 00 00 00"},
      {{"blob", "AA=="}, "04 00 00 00 00 00 00 00 01 00"},
      {{"blob", "AAE="}, "04 00 00 00 00 00 00 00 02 00 01"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(valueDigest(c.value), digestOf(bytes(c.stream))) << c.value.Type << " " << c.value.Value;
  }
}

TEST(ValueHashTest, TextsOfOneValueDigestAlike) {
  // The parsed value is hashed, not its spelling, so signs, leading zeros, letter case and line
  // breaks within base64 do not show in the digest.
  static const struct Case {
    SQLiteValue a;
    SQLiteValue b;
  } kCases[] = {
      {{"integer", "5"}, {"integer", "+5"}},
      {{"integer", "5"}, {"integer", "05"}},
      {{"integer", "0"}, {"integer", "-0"}},
      {{"real", "3ff8000000000000"}, {"real", "3FF8000000000000"}},
      {{"real", "1"}, {"real", "00000000000000000000001"}},
      {{"blob", "AAH/"}, {"blob", "AA\r\nH/"}},
      {{"blob", "AAH/"}, {"blob", "\nAAH/\n"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(valueDigest(c.a), valueDigest(c.b)) << c.a.Value << " vs " << c.b.Value;
}

TEST(ValueHashTest, ZerosOfDifferentSignDiffer) {
  // As numbers the two zeros compare equal; their bits differ in the sign, and the bits are what
  // is hashed.
  EXPECT_NE(valueDigest({"real", "0"}), valueDigest({"real", "8000000000000000"}));
}

TEST(ValueHashTest, BlobHashesItsDecodedBytesAcrossManyPieces) {
  std::string raw;
  for (int i = 0; i < 5000; ++i) raw += static_cast<char>(i * 7);
  const std::string encoded = platform::EncodeBase64(raw);
  // The length goes before the data and must be that of the decoded bytes: 5000, not the 6668
  // characters of the base64 text.
  std::string frame = bytes("04 00 00 00 00 00 00 13 88") + raw;  // 5000 = 0x1388
  EXPECT_EQ(valueDigest({"blob", encoded}), digestOf(frame));
}

TEST(ValueHashTest, RefusedValues) {
  static const struct Case {
    SQLiteValue value;
    const char* error;
    // Tells whether the hasher has changed by the time the error returns. An unknown type is
    // refused before a byte is written, but the text of a known type is parsed after its kind byte
    // went in. After such a failure the hasher no longer stands for the values before it and
    // cannot be continued.
    bool kindWritten;
  } kCases[] = {
      {{"NULL", ""}, "unsupported SQLite value type: NULL", false},
      {{"", ""}, "unsupported SQLite value type: ", false},
      {{" text", "a"}, "unsupported SQLite value type:  text", false},
      {{"integer", " 5"}, "parse integer: parsing \" 5\": invalid syntax", true},
      {{"integer", ""}, "parse integer: parsing \"\": invalid syntax", true},
      {{"integer", "1_000"}, "parse integer: parsing \"1_000\": invalid syntax", true},
      {{"integer", "9223372036854775808"}, "parse integer: parsing \"9223372036854775808\": value out of range", true},
      {{"real", "0x1"}, "parse hexadecimal: parsing \"0x1\": invalid syntax", true},
      {{"real", "-1"}, "parse hexadecimal: parsing \"-1\": invalid syntax", true},
      {{"real", "10000000000000000"}, "parse hexadecimal: parsing \"10000000000000000\": value out of range", true},
      {{"blob", "AAH"}, "illegal base64 data at input byte 3", true},
      {{"blob", "AA=A"}, "illegal base64 data at input byte 3", true},
  };
  for (const Case& c : kCases) {
    Hasher hasher;
    // The digest of no input at all, as the hasher is new.
    const std::string before = SumHex(hasher);
    const auto result = HashSQLiteValue(hasher, c.value);
    ASSERT_FALSE(result.has_value()) << c.value.Type << " " << c.value.Value;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(SumHex(hasher) != before, c.kindWritten) << c.error;
  }
}

}  // namespace
}  // namespace protocol
