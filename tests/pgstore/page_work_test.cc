// The page encoder and the page work shared out among threads, held to the
// one-pass reference: convertValue into pgclient::CopyEncoder, HashPage and
// HashSQLiteValue value by value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/pgstore/page_encoder.h"
#include "internal/pgstore/page_work.h"
#include "internal/pgstore/page_workers.h"
#include "internal/pgstore/projection.h"
#include "internal/platform/numbers.h"
#include "internal/protocol/hash.h"

namespace pgstore {
namespace {

using protocol::Column;
using protocol::Row;
using protocol::RowPage;
using protocol::SQLiteValue;

// Both encodings of the snapshot start from this one text: reference() gives it to the client
// encoder as a string, while snapshot() parses it to bytes for the page encoder. Two separate
// constants could drift apart and make every stream differ.
constexpr const char* kSnapshotText = "00112233-4455-6677-8899-aabbccddeeff";

// One column of every mapped type; api_clients_scopes is a jsonb column.
const std::vector<Column> kColumns = {
    {.CID = 0, .Name = "id", .DeclaredType = "INTEGER"},
    {.CID = 1, .Name = "note", .DeclaredType = "TEXT"},
    {.CID = 2, .Name = "amount", .DeclaredType = "REAL"},
    {.CID = 3, .Name = "active", .DeclaredType = "BOOLEAN"},
    {.CID = 4, .Name = "payload", .DeclaredType = "BLOB"},
    {.CID = 5, .Name = "api_clients_scopes", .DeclaredType = "JSON"},
};
// The table name takes part in the projection: api_clients_scopes becomes jsonb for this table and
// column together, while a JSON column elsewhere stays text.
constexpr const char* kTable = "sys_auth_api_clients";

// The blanks and lower case in the declared type are deliberate input: the column must still be
// recognised as the JSON value column of _params, whose values are stored in an envelope.
const std::vector<Column> kParamsColumns = {
    {.CID = 0, .Name = "key", .DeclaredType = "TEXT"},
    {.CID = 1, .Name = "value", .DeclaredType = " json "},
};

// Entry i belongs to columns[i]; reference() and the page encoder both depend on that order.
// Calling value() presumes that every declared type passed in is a supported one.
std::vector<ColumnProjection> projections(std::string_view table, const std::vector<Column>& columns) {
  std::vector<ColumnProjection> out;
  for (const Column& column : columns) out.push_back(projectColumn(table, column).value());
  return out;
}

pgclient::UuidBytes snapshot() { return pgclient::ParseUuid(kSnapshotText).value(); }

// The stream as convertValue and the client's encoder make it, or the first
// error in row order.
platform::Result<std::string> reference(std::string_view table, const std::vector<Column>& columns,
                                        const std::vector<Row>& rows, std::int64_t firstOrdinal) {
  const std::vector<ColumnProjection> projected = projections(table, columns);
  std::vector<pgclient::CopyColumn> copyColumns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    copyColumns.push_back({columns[i].Name, pgclient::ColumnTypeFromName(projected[i].Type).value()});
  }
  // Two columns follow the table's own, snapshot and then ordinal. The values appended to each row
  // below must keep that order.
  copyColumns.push_back({"snapshot", pgclient::ColumnType::Uuid});
  copyColumns.push_back({"ordinal", pgclient::ColumnType::Bigint});
  pgclient::CopyEncoder encoder(copyColumns);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The width is checked before any value of the row is converted, so a short row reports this
    // message even if it also holds a bad value. A failure in an earlier row has already returned
    // by then.
    if (rows[i].size() != columns.size()) return platform::Fail("row value count mismatch");
    std::vector<pgclient::Value> row;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      QARN_ASSIGN_OR_RETURN(pgclient::Value value, convertValue(table, columns[j], projected[j], rows[i][j]));
      row.push_back(std::move(value));
    }
    row.emplace_back(std::string(kSnapshotText));
    // Ordinals run on from firstOrdinal: with 41, the fourth row gets 44.
    row.emplace_back(firstOrdinal + static_cast<std::int64_t>(i));
    QARN_TRY(encoder.AddRow(row));
  }
  return std::move(encoder).Finish().Bytes;
}

platform::Result<std::string> encoded(std::string_view table, const std::vector<Column>& columns,
                                      const std::vector<Row>& rows, std::int64_t firstOrdinal) {
  const std::vector<ColumnProjection> projected = projections(table, columns);
  const PageEncoder encoder(table, columns, projected);
  std::string out;
  // AppendRows adds nothing but rows, so the header and trailer have to be put around them here to
  // get a stream that compares with the finished one from reference().
  pgclient::copyformat::PutHeader(out);
  QARN_TRY(encoder.AppendRows(rows, firstOrdinal, snapshot(), out));
  pgclient::copyformat::PutTrailer(out);
  return out;
}

// Hexadecimal makes a difference in the binary stream readable, and the prefix keeps a failure
// from comparing equal to a success. One EXPECT_EQ can thus hold both outcomes against each other.
std::string describe(const platform::Result<std::string>& result) {
  return result ? platform::HexBytes(*result) : "error: " + result.error().message();
}

// A row that converts without error, so that a test which spoils one value knows where the failure
// comes from. The index varies the kinds: row 1 has the real 3ff0000000000001, the integer "+1"
// and a blob, while row 0 has the integer "-0" in the double column, an empty blob and a null.
Row benchRow(int i) {
  const std::string n = std::to_string(i);
  return {{"integer", n},
          {"text", "note " + n},
          {i % 3 == 0 ? "integer" : "real", i % 3 == 0 ? "-" + n : platform::FormatHex(0x3ff0000000000000u + i)},
          {"integer", i % 2 == 0 ? "0" : "+1"},
          {"blob", i % 5 == 0 ? "" : "AAH/"},
          {i % 7 == 0 ? "null" : "text", R"({"n":)" + n + "}"}};
}

// The rows hold edge values that must not be altered on the way: the largest bigint, the bits of
// negative zero, base64 with a line break, text that looks like an envelope outside _params,
// invalid UTF-8 and a null in every column. The start at 41 shows that ordinals are offset and not
// counted from zero.
TEST(PageEncoder, WritesWhatConvertValueAndTheClientEncoderWrite) {
  const std::vector<Row> rows = {
      {{"integer", "9223372036854775807"}, {"text", ""}, {"real", "8000000000000000"}, {"integer", "-32768"},
       {"blob", "AAH/\r\nAA=="}, {"text", "[\"a\",\"b\"]"}},
      {{"integer", "-5"}, {"text", "ZEM-SQLITE-V1:x"}, {"integer", "9007199254740993"}, {"integer", "32767"},
       {"blob", ""}, {"text", "{}"}},
      {{"null", "ignored"}, {"null", ""}, {"null", ""}, {"null", ""}, {"null", ""}, {"null", ""}},
      {{"integer", "007"}, {"text", "\xff not UTF-8 kept"}, {"real", "3FF8000000000000"}, {"integer", "0"},
       {"blob", "/w=="}, {"text", "not JSON: the server refuses it"}},
  };
  EXPECT_EQ(describe(encoded(kTable, kColumns, rows, 41)), describe(reference(kTable, kColumns, rows, 41)));

  // These go through the envelope of _params.value: each storage kind, text that needs JSON
  // escapes, empty text, and a null, which becomes SQL NULL without an envelope.
  const std::vector<Row> params = {
      {{"text", "a"}, {"integer", "1000"}},       {{"text", "b"}, {"real", "3ff8000000000000"}},
      {{"text", "c"}, {"text", "<&>\n\"\\"}},    {{"text", "d"}, {"blob", "AAH/"}},
      {{"text", "e"}, {"null", ""}},             {{"text", "f"}, {"text", ""}},
  };
  EXPECT_EQ(describe(encoded("_params", kParamsColumns, params, 0)),
            describe(reference("_params", kParamsColumns, params, 0)));
}

// Each case spoils one value of an otherwise good row. The expected message is taken from
// convertValue itself, so the two paths cannot part without a failure here.
TEST(PageEncoder, FailsLikeConvertValue) {
  static const struct Case {
    const char* name;
    int column;
    SQLiteValue value;
  } kCases[] = {
      {"text in a bigint column", 0, {"text", "1"}},
      {"real in a bigint column", 0, {"real", "0"}},
      {"malformed integer", 0, {"integer", " 5"}},
      {"integer beyond 64 bits", 0, {"integer", "9223372036854775808"}},
      {"integer in a text column", 1, {"integer", "1"}},
      {"unknown kind", 1, {"TEXT", "a"}},
      {"blob in a double column", 2, {"blob", "AA=="}},
      {"hexadecimal with a prefix", 2, {"real", "0x1"}},
      {"integer too large for a double column", 2, {"integer", "99999999999999999999"}},
      {"boolean beyond smallint", 3, {"integer", "32768"}},
      {"base64 without padding", 4, {"blob", "AAH"}},
      {"text in a bytea column", 4, {"text", "AA=="}},
      {"integer in a jsonb column", 5, {"integer", "1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Row row = benchRow(1);
    row[static_cast<std::size_t>(c.column)] = c.value;
    const auto want = reference(kTable, kColumns, {row}, 0);
    // Without this, two successes with equal bytes would pass as a matching failure.
    ASSERT_FALSE(want.has_value());
    EXPECT_EQ(describe(encoded(kTable, kColumns, {row}, 0)), describe(want));
  }
  // A bad value in the envelope column has its parser error wrapped with the column's name, and
  // the page encoder must build the same wrapped text.
  const std::vector<Row> params = {{{"text", "k"}, {"integer", "x"}}};
  const auto want = reference("_params", kParamsColumns, params, 0);
  ASSERT_FALSE(want.has_value());
  EXPECT_EQ(describe(encoded("_params", kParamsColumns, params, 0)), describe(want));
}

// The digest is taken last, over the rows as they stand, so the page is consistent when it is
// returned. HashPage must succeed here, so a test that wants an unhashable value has to plant it
// afterwards, which also makes the digest stale.
RowPage pageOf(std::vector<Row> rows) {
  RowPage page{.Table = kTable};
  for (const Column& column : kColumns) page.Columns.push_back(column.Name);
  page.Rows = std::move(rows);
  page.PageSHA256 = protocol::HashPage(page).value();
  return page;
}

std::vector<Row> rowsOf(int count) {
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) rows.push_back(benchRow(i));
  return rows;
}

struct Prepared {
  platform::Result<void> result;
  std::string bytes;  // the pieces joined
  std::string tableDigest;
};

// Runs one page through workers made for this call, which lets a test choose the thread count.
Prepared prepare(const RowPage& page, int threads, std::int64_t firstOrdinal = 0) {
  const std::vector<ColumnProjection> projected = projections(kTable, kColumns);
  const PageEncoder encoder(kTable, kColumns, projected);
  PageWorkers workers(threads);
  PageStream stream;
  protocol::Hasher table = protocol::NewTableHasher(kTable, kColumns);
  Prepared out{preparePage(page, firstOrdinal, encoder, snapshot(), workers, stream)};
  for (std::string_view piece : stream.pieces) out.bytes += piece;
  // The values go into the table digest only after preparePage has accepted the page. After a
  // failure tableDigest covers just what NewTableHasher starts with, so it says nothing about the
  // rows.
  if (out.result) HashPageValues(page.Rows, table);
  out.tableDigest = protocol::SumHex(table);
  return out;
}

// The one-pass counterpart of HashPageValues: values enter the hasher row by row and, within a
// row, column by column.
std::string tableDigestOf(const std::vector<Row>& rows) {
  protocol::Hasher table = protocol::NewTableHasher(kTable, kColumns);
  for (const Row& row : rows) {
    for (const SQLiteValue& value : row) EXPECT_TRUE(protocol::HashSQLiteValue(table, value).has_value());
  }
  return protocol::SumHex(table);
}

// One row leaves nothing to share out, and 4,321 rows divide evenly among none of 2, 4 or 6
// threads. Starting at 7 shows that a range offsets its ordinals by its own first row: the last of
// 4,321 rows must carry 4327.
TEST(PreparePage, RangesOnManyThreadsGiveTheOnePassBytesAndDigests) {
  // Six threads have two to spare beyond four ranges: the ranges' tasks write the page digest's bytes too.
  for (const int rows : {1, 999, 2000, 4321}) {
    for (const int threads : {1, 2, 4, 6}) {
      SCOPED_TRACE(std::to_string(rows) + " rows on " + std::to_string(threads) + " threads");
      const RowPage page = pageOf(rowsOf(rows));
      const Prepared prepared = prepare(page, threads, 7);
      ASSERT_TRUE(prepared.result.has_value()) << prepared.result.error().message();
      EXPECT_EQ(prepared.bytes, reference(kTable, kColumns, page.Rows, 7).value());
      EXPECT_EQ(prepared.tableDigest, tableDigestOf(page.Rows));
    }
  }
}

// An empty page succeeds with no bytes at all, not even the header and trailer that encoded()
// would write for zero rows.
TEST(PreparePage, PageWithoutRowsHasNoStream) {
  const Prepared prepared = prepare(pageOf({}), 4);
  ASSERT_TRUE(prepared.result.has_value());
  EXPECT_EQ(prepared.bytes, "");
  EXPECT_EQ(prepared.tableDigest, tableDigestOf({}));
}

TEST(PreparePage, TheFirstFailureInRowOrderAcrossTheRanges) {
  // 4,000 rows on four threads: ranges of rows 0-999, 1000-1999, 2000-2999 and 3000-3999.
  // Failures that only the conversion finds: the page digest holds.
  const SQLiteValue outOfRange{"integer", "40000"};
  const SQLiteValue textInBigint{"text", "1"};
  const std::string rangeError = "parse integer: parsing \"40000\": value out of range";
  const std::string mismatch =
      "SQLite dynamic type \"text\" is incompatible with projected column sys_auth_api_clients.id (INTEGER)";
  struct Bad {
    std::size_t row;
    // The first two put a well-formed value where it does not fit, and ShortRow drops the last
    // one. All three still hash, which keeps the page digest out of the way.
    enum { OutOfRange, TextInBigint, ShortRow } what;
  };
  static const struct Case {
    const char* name;
    std::vector<Bad> bad;
    int want;  // index into the messages below
  } kCases[] = {
      {"last row of a range before the first of the next", {{1999, Bad::TextInBigint}, {2000, Bad::OutOfRange}}, 1},
      {"first row of a range before the last of the one before, reported later",
       {{3000, Bad::OutOfRange}, {2999, Bad::ShortRow}}, 2},
      {"a later range finishing first does not win", {{3999, Bad::ShortRow}, {1000, Bad::OutOfRange}}, 0},
      {"within one range", {{2500, Bad::TextInBigint}, {2001, Bad::OutOfRange}}, 0},
      {"the very first row", {{0, Bad::ShortRow}, {1, Bad::OutOfRange}}, 2},
  };
  const std::string messages[] = {rangeError, mismatch, "row value count mismatch"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows = rowsOf(4000);
    for (const Bad& bad : c.bad) {
      Row& row = rows[bad.row];
      // Column 3 is the BOOLEAN one, stored as smallint, so 40000 passes its upper limit of 32767.
      if (bad.what == Bad::OutOfRange) row[3] = outOfRange;
      if (bad.what == Bad::TextInBigint) row[0] = textInBigint;
      if (bad.what == Bad::ShortRow) row.pop_back();
    }
    // pageOf hashes the rows after they were spoilt, so the digest matches and the error has to
    // come from the conversion.
    const Prepared prepared = prepare(pageOf(rows), 4);
    ASSERT_FALSE(prepared.result.has_value());
    EXPECT_EQ(prepared.result.error().message(), messages[c.want]);
    // The one-pass encoder must name the same failure, which ties the expected index to row order
    // and not to the way the ranges are cut.
    EXPECT_EQ(reference(kTable, kColumns, rows, 0).error().message(), messages[c.want]);
  }
}

TEST(PreparePage, ThePageDigestIsCheckedBeforeTheRows) {
  std::vector<Row> rows = rowsOf(3000);
  rows[2500].pop_back();
  RowPage wrongDigest = pageOf(rows);
  // A well-formed digest of another page. The short row would give "row value count mismatch", so
  // the message tells which check came first.
  wrongDigest.PageSHA256 = pageOf(rowsOf(1)).PageSHA256;
  std::vector<RowPage> pages = {wrongDigest};
  // A value that does not hash in the first, a middle and the last range; the digest was taken before.
  for (const std::size_t row : {0, 1500, 2999}) {
    RowPage unhashable = pageOf(rowsOf(3000));
    // Rows 0 and 1500 divide by 6 and get a bad integer in column 0; 2999 leaves 5 and gets bad
    // base64 in column 4. As the digest predates the change, the mismatch must be reported and not
    // the parser's error.
    unhashable.Rows[row][row % 6 == 0 ? 0 : 4] = {row % 6 == 0 ? "integer" : "blob", "x"};
    pages.push_back(std::move(unhashable));
  }
  for (const RowPage& page : pages) {
    for (const int threads : {1, 4, 6}) {
      const Prepared prepared = prepare(page, threads);
      ASSERT_FALSE(prepared.result.has_value());
      EXPECT_EQ(prepared.result.error().message(), "row page hash mismatch");
    }
  }
}

}  // namespace
}  // namespace pgstore
