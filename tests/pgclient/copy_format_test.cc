/*
 * Checks the binary COPY pieces from both sides: what the Put functions append to a string,
 * RowReader and the Get functions must take apart again, and malformed input must be refused. One
 * RowReader follows a whole stream message by message. It expects the header in front of the first
 * row and hands out each row as a span of fields, whose bytes the Get functions then decode.
 */
#include "internal/pgclient/copy_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pgclient::copyformat {
namespace {

using namespace std::string_literals;

// The fields of a reader's row as texts, NULL as nullopt.
std::vector<std::optional<std::string>> texts(std::span<const CopyField> row) {
  // NULL and an empty field have to stay apart here: the first becomes nullopt, the second an
  // empty string.
  std::vector<std::optional<std::string>> out;
  for (const CopyField& field : row) {
    out.push_back(field.IsNull() ? std::nullopt : std::optional<std::string>(std::string(field.Bytes())));
  }
  return out;
}

TEST(CopyFormat, WhatPutWritesGetReadsBack) {
  // A stream as the server sends it on COPY TO: the header with the first row,
  // a message per row, the trailer on its own.
  std::string first;
  PutHeader(first);
  PutFieldCount(first, 3);
  PutBytes(first, "ab\0c"s);
  PutNull(first);
  PutJsonb(first, R"({"k":1})");
  std::string second;
  PutFieldCount(second, 3);
  PutSmallint(second, -2);
  PutBigint(second, std::numeric_limits<std::int64_t>::min());
  PutDouble(second, -0.5);
  std::string end;
  PutTrailer(end);

  RowReader reader(3);
  std::span<const CopyField> row;
  ASSERT_TRUE(reader.Read(first, row));
  // The reader does not interpret fields, so the jsonb one still starts with its version byte 1.
  // GetJsonb below checks that byte and strips it.
  EXPECT_EQ(texts(row), (std::vector<std::optional<std::string>>{"ab\0c"s, std::nullopt, "\x01{\"k\":1}"s}));
  std::string_view jsonb;
  ASSERT_TRUE(GetJsonb(row[2].Bytes(), jsonb));
  EXPECT_EQ(jsonb, R"({"k":1})");

  ASSERT_TRUE(reader.Read(second, row));
  std::int16_t smallint = 0;
  std::int64_t bigint = 0;
  double real = 0;
  ASSERT_TRUE(GetFixed(row[0].Bytes(), smallint));
  ASSERT_TRUE(GetFixed(row[1].Bytes(), bigint));
  ASSERT_TRUE(GetFixed(row[2].Bytes(), real));
  EXPECT_EQ(smallint, -2);
  EXPECT_EQ(bigint, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(real, -0.5);

  // The trailer is a successful Read with an empty row. A caller tells the end of the data by
  // that, not by a false return.
  ASSERT_TRUE(reader.Read(end, row));
  EXPECT_TRUE(row.empty());
}

TEST(CopyFormat, GetRefusesWhatIsNotThePiece) {
  std::string header;
  PutHeader(header);
  std::string rowOfTwo;
  PutFieldCount(rowOfTwo, 2);
  PutBytes(rowOfTwo, "x");
  PutNull(rowOfTwo);
  // Each message breaks one rule. The full header has 19 bytes, so 14 of them end inside the
  // flags; a field announcing 5 bytes is followed by one; the length ff ff ff fe is -2, while -1
  // alone stands for NULL.
  static const struct Case {
    const char* what;
    std::string message;
  } kCases[] = {
      {"another signature", "PGCOPY\n\377\r\n\1"s "\0\0\0\0\0\0\0\0"s + rowOfTwo},
      {"a header cut short", header.substr(0, 14)},
      {"an extension longer than the message", "PGCOPY\n\377\r\n\0"s "\0\0\0\0\x7f\0\0\0"s + rowOfTwo},
      {"a row of another width", header + "\0\x01"s "\0\0\0\x01x"s},
      {"a field longer than the message", header + "\0\x02"s "\0\0\0\x05x"s},
      {"a length below -1", header + "\0\x02"s "\xff\xff\xff\xfe"s},
      {"bytes after the row", header + rowOfTwo + "!"},
  };
  for (const Case& c : kCases) {
    // A fresh reader per case, since the header is expected in a reader's first message.
    RowReader reader(2);
    std::span<const CopyField> row;
    EXPECT_FALSE(reader.Read(c.message, row)) << c.what;
  }
  // The unaltered header and row are accepted, so the refusals above come from the alterations.
  RowReader reader(2);
  std::span<const CopyField> row;
  EXPECT_TRUE(reader.Read(header + rowOfTwo, row));

  std::int32_t integer = 0;
  EXPECT_FALSE(GetFixed("\0\0\0"s, integer)) << "a field of another size";
  std::string_view text;
  EXPECT_FALSE(GetJsonb("\x02{}"s, text)) << "another jsonb version";
  EXPECT_FALSE(GetJsonb("", text)) << "no jsonb version";
  const std::string twoBytes = "\0\0"s;
  std::string_view cut = twoBytes;
  EXPECT_FALSE(GetBigEndian(cut, integer));
  EXPECT_EQ(cut.size(), 2u) << "a failed Get leaves its input";
}

}  // namespace
}  // namespace pgclient::copyformat
