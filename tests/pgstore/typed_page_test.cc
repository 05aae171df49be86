// Pages of typed values held to their exchange form: the same texts, the same
// value and page digests, and the same COPY bytes and errors from the page
// encoder and the page work.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/pgstore/page_encoder.h"
#include "internal/pgstore/page_work.h"
#include "internal/pgstore/page_workers.h"
#include "internal/pgstore/projection.h"
#include "internal/pgstore/typed_page.h"
#include "internal/platform/numbers.h"
#include "internal/protocol/hash.h"
#include "tests/support/typed_pages.h"

namespace pgstore {
namespace {

using protocol::Column;
using protocol::Row;
using protocol::RowPage;
using protocol::SQLiteValue;

constexpr const char* kTable = "sys_auth_api_clients";  // api_clients_scopes maps to jsonb
// One column for each kind of target, in the order the failing cases index them: bigint, text,
// double, smallint, bytea, jsonb. Moving a column changes what those cases test, since they name
// it by position.
const std::vector<Column> kColumns = {
    {.CID = 0, .Name = "id", .DeclaredType = "INTEGER"},   {.CID = 1, .Name = "note", .DeclaredType = "TEXT"},
    {.CID = 2, .Name = "amount", .DeclaredType = "REAL"},  {.CID = 3, .Name = "active", .DeclaredType = "BOOLEAN"},
    {.CID = 4, .Name = "payload", .DeclaredType = "BLOB"}, {.CID = 5, .Name = "api_clients_scopes", .DeclaredType = "JSON"},
};
// Used with the table name _params, where the JSON column is given integers, reals, texts, blobs
// and nulls alike; under kTable an integer or a blob in the JSON column is an error.
const std::vector<Column> kParamsColumns = {
    {.CID = 0, .Name = "key", .DeclaredType = "TEXT"},
    {.CID = 1, .Name = "value", .DeclaredType = "JSON"},
};

// The digest is taken last, once names and rows are in place. A page that can't be hashed gets an
// empty digest instead of stopping the test here.
RowPage pageOf(std::string table, const std::vector<Column>& columns, std::vector<Row> rows) {
  RowPage page{.Table = std::move(table)};
  for (const Column& column : columns) page.Columns.push_back(column.Name);
  page.Rows = std::move(rows);
  page.PageSHA256 = protocol::HashPage(page).value_or("");
  return page;
}

// Two overloads under one name let the generic run lambda below feed either page form into a table
// hash without knowing which it has.
void hashValues(const RowPage& page, protocol::Hasher& table) { HashPageValues(page.Rows, table); }
void hashValues(const TypedPage& page, protocol::Hasher& table) { HashPageValues(page, table); }

// A failed conversion is recorded as a test failure but doesn't stop the caller, which goes on
// with an empty page.
TypedPage typed(const RowPage& page) {
  auto out = testsupport::Typed(page);
  EXPECT_TRUE(out.has_value());
  return out.value_or(TypedPage{});
}

TEST(TypedPage, ExchangeFormAndDigestsOfEveryKind) {
  TypedPage page;
  page.Table = "t";
  page.Columns = {"a", "b"};
  // The smallest 64-bit integer has no positive counterpart in its type, so writing it as a minus
  // sign and a negated value would overflow.
  page.AddInteger(std::numeric_limits<std::int64_t>::min());
  page.AddInteger(-1);
  page.EndRow();
  // Reals travel as the hex of their 64 bits, which keeps the sign of zero: -0.0 becomes
  // 8000000000000000, and 1.5 becomes 3ff8000000000000.
  page.AddReal(-0.0);
  page.AddReal(1.5);
  page.EndRow();
  page.AddReal(std::bit_cast<double>(std::uint64_t{0x7ff8000000000abc}));  // a NaN with a payload
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The last byte isn't valid UTF-8 and must still come through unchanged.
  page.AddText(std::string("a\0b\xff", 4));
  page.EndRow();
  page.AddText("");
  // Blobs are base64 in the exchange form: the bytes 00 01 ff become AAH/. The empty blob below
  // becomes an empty text, told from null and empty text by its kind alone.
  page.AddBlob(std::string("\x00\x01\xff", 3));
  page.EndRow();
  page.AddBlob("");
  page.AddNull();
  page.EndRow();
  page.EndRow();  // a row of no values
  const RowPage exchange = ExchangePage(page);
  const std::vector<Row> want = {
      {{"integer", "-9223372036854775808"}, {"integer", "-1"}},
      {{"real", "8000000000000000"}, {"real", "3ff8000000000000"}},
      {{"real", "7ff8000000000abc"}, {"text", std::string("a\0b\xff", 4)}},
      {{"text", ""}, {"blob", "AAH/"}},
      {{"blob", ""}, {"null", ""}},
      {},
  };
  EXPECT_EQ(exchange.Rows, want);
  EXPECT_EQ(HashTypedPage(page), protocol::HashPage(exchange).value());
  // Hashing value by value as well lets a difference be traced to its row and column, which the
  // page digest can't show. The last row has no values and adds no check.
  for (std::size_t i = 0; i < page.RowCount(); ++i) {
    for (std::size_t j = 0; j < page.Row(i).size(); ++j) {
      protocol::Hasher fromTyped;
      protocol::Hasher fromText;
      HashTypedValue(fromTyped, page, page.Row(i)[j]);
      ASSERT_TRUE(protocol::HashSQLiteValue(fromText, want[i][j]).has_value());
      EXPECT_EQ(protocol::SumHex(fromTyped), protocol::SumHex(fromText)) << i << "," << j;
    }
  }
  // Neither string is computed from the page, so finding both in the result shows that
  // ExchangePage carries the cursor and the digest over as they stand.
  page.NextCursor = "next";
  page.PageSHA256 = "digest";
  const RowPage carried = ExchangePage(page);
  EXPECT_EQ(carried.NextCursor, "next");
  EXPECT_EQ(carried.PageSHA256, "digest");
  EXPECT_EQ(carried.Table, "t");
  EXPECT_EQ(carried.Columns, page.Columns);
}

// Pages given up leave their buffers to the pages filled next: a page that
// takes them holds its own values alone, whatever the one before held.
TEST(TypedPage, APageFilledInTheBuffersOfOneGivenUpHoldsItsOwnValues) {
  const auto filled = [](std::size_t rows, std::string_view text) {
    TypedPage page;
    // The sizes are values, rows and bytes, in that order. Each row has two values, but only the
    // text adds bytes: the large page reserves 80,000 values, 40,000 rows and 1,280,000 bytes.
    page.Reserve(rows * 2, rows, rows * text.size());
    for (std::size_t i = 0; i < rows; ++i) {
      page.AddText(text);
      page.AddInteger(static_cast<std::int64_t>(i));
      page.EndRow();
    }
    return page;
  };
  // In each round the large page is destroyed at the end of its own block, before the small one is
  // filled. Without that block its buffers would still be in use.
  for (int round = 0; round < 3; ++round) {
    { const TypedPage large = filled(40'000, "a longer text of the page before"); }
    const TypedPage next = filled(2, "xy");
    ASSERT_EQ(next.RowCount(), 2u);
    ASSERT_EQ(next.ValueCount(), 4u);
    // Two texts of two bytes each; the integers take no room among the bytes. A larger count would
    // mean that something of the page before had stayed.
    EXPECT_EQ(next.ByteCount(), 4u);
    EXPECT_EQ(next.Bytes(next.Row(1)[0]), "xy");
    EXPECT_EQ(next.Row(1)[1].integer(), 1);
    EXPECT_EQ(ExchangePage(next).Rows, (std::vector<Row>{{{"text", "xy"}, {"integer", "0"}}, {{"text", "xy"}, {"integer", "1"}}}));
  }
}

// Gives one projection per column, in column order, so that position i means the same column in
// both lists handed to PageEncoder.
std::vector<ColumnProjection> projections(std::string_view table, const std::vector<Column>& columns) {
  std::vector<ColumnProjection> out;
  for (const Column& column : columns) out.push_back(projectColumn(table, column).value());
  return out;
}

// The rows' COPY bytes from exchange values and from typed values, or the errors.
struct BothWays {
  std::string fromText;
  std::string fromTyped;
};

// Bytes are shown as hex, which can't begin with "error: ", so one string compares successes and
// failures alike. After a failure, whatever had already been appended is left out.
std::string describe(const platform::Result<void>& result, const std::string& bytes) {
  return result ? platform::HexBytes(bytes) : "error: " + result.error().message();
}

// One encoder, one snapshot and the same number 17 serve both calls, so a difference in the output
// can come only from the form of the rows.
BothWays encodeBothWays(std::string_view table, const std::vector<Column>& columns, const std::vector<Row>& rows) {
  const std::vector<ColumnProjection> projected = projections(table, columns);
  const PageEncoder encoder(table, columns, projected);
  const pgclient::UuidBytes snapshot = pgclient::ParseUuid("00112233-4455-6677-8899-aabbccddeeff").value();
  const TypedPage page = typed(pageOf(std::string(table), columns, rows));
  std::string text, typedBytes;
  const auto fromText = encoder.AppendRows(rows, 17, snapshot, text);
  // The typed overload takes a range of rows, here from 0 up to RowCount, which covers the same
  // rows as the call above.
  const auto fromTyped = encoder.AppendRows(page, 0, page.RowCount(), 17, snapshot, typedBytes);
  return {describe(fromText, text), describe(fromTyped, typedBytes)};
}

TEST(TypedPage, EncodesTheBytesOfTheExchangeForm) {
  // The first two rows hold the limits of bigint and smallint. The integer 9007199254740993 in the
  // double column is 2^53 + 1, which a double can't hold exactly, so both ways must round alike.
  // The third row has a null in each column, and the fourth has invalid UTF-8 and text that isn't
  // JSON, neither of which may fail here.
  const std::vector<Row> rows = {
      {{"integer", "9223372036854775807"}, {"text", ""}, {"real", "8000000000000000"}, {"integer", "-32768"},
       {"blob", "AAH/"}, {"text", "[\"a\",\"b\"]"}},
      {{"integer", "-9223372036854775808"}, {"text", "ZEM-SQLITE-V1:x"}, {"integer", "9007199254740993"},
       {"integer", "32767"}, {"blob", ""}, {"text", "{}"}},
      {{"null", ""}, {"null", ""}, {"null", ""}, {"null", ""}, {"null", ""}, {"null", ""}},
      {{"integer", "0"}, {"text", "\xff not UTF-8 kept"}, {"real", "7ff8000000000abc"}, {"integer", "0"},
       {"blob", "/w=="}, {"text", "not JSON: the server refuses it"}},
  };
  const BothWays mixed = encodeBothWays(kTable, kColumns, rows);
  EXPECT_EQ(mixed.fromTyped, mixed.fromText);
  // Looks for "error" at the start only. Without this check, two equal errors would pass the
  // comparison above.
  EXPECT_EQ(mixed.fromText.rfind("error", 0), std::string::npos) << mixed.fromText;

  const std::vector<Row> params = {
      {{"text", "a"}, {"integer", "1000"}}, {{"text", "b"}, {"real", "3ff8000000000000"}},
      {{"text", "c"}, {"text", "<&>\n\"\\"}}, {{"text", "d"}, {"blob", "AAH/"}},
      {{"text", "e"}, {"null", ""}},       {{"text", "f"}, {"text", ""}},
  };
  const BothWays envelopes = encodeBothWays("_params", kParamsColumns, params);
  EXPECT_EQ(envelopes.fromTyped, envelopes.fromText);
}

TEST(TypedPage, FailsAsTheExchangeFormFails) {
  // Each case puts one unfitting value into a row that otherwise fits its columns, so the error
  // can come only from that value. The smallint cases lie just outside -32768 to 32767, and one
  // lies far outside.
  static const struct Case {
    const char* name;
    std::size_t column;
    SQLiteValue value;
  } kCases[] = {
      {"text in a bigint column", 0, {"text", "1"}},
      {"real in a bigint column", 0, {"real", "0"}},
      {"blob in a bigint column", 0, {"blob", "AA=="}},
      {"integer in a text column", 1, {"integer", "1"}},
      {"blob in a text column", 1, {"blob", ""}},
      {"blob in a double column", 2, {"blob", "AA=="}},
      {"text in a double column", 2, {"text", "1.5"}},
      {"boolean above smallint", 3, {"integer", "32768"}},
      {"boolean below smallint", 3, {"integer", "-32769"}},
      {"boolean far beyond smallint", 3, {"integer", "-9223372036854775808"}},
      {"real in a smallint column", 3, {"real", "3ff0000000000000"}},
      {"text in a bytea column", 4, {"text", "AA=="}},
      {"integer in a jsonb column", 5, {"integer", "1"}},
      {"blob in a jsonb column", 5, {"blob", "AA=="}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Row row = {{"integer", "1"}, {"text", "n"}, {"real", "0"}, {"integer", "1"}, {"blob", "AAH/"}, {"text", "{}"}};
    row[c.column] = c.value;
    const BothWays both = encodeBothWays(kTable, kColumns, {row});
    // Requires an error before comparing, since equal bytes from two successes would satisfy the
    // next check.
    EXPECT_EQ(both.fromText.rfind("error: ", 0), 0u) << both.fromText;
    EXPECT_EQ(both.fromTyped, both.fromText);
  }
  // A byte ff never occurs in UTF-8. The plain text column takes it in the test above, but the
  // JSON column of _params must refuse it.
  const BothWays envelope = encodeBothWays("_params", kParamsColumns, {{{"text", "k"}, {"text", "a\xff"}}});
  EXPECT_EQ(envelope.fromText.rfind("error: ", 0), 0u) << envelope.fromText;
  EXPECT_EQ(envelope.fromTyped, envelope.fromText);
  // The second row has one value for two columns. A typed page can hold such a row, so it is the
  // encoder that has to notice the mismatch.
  const BothWays ragged =
      encodeBothWays("_params", kParamsColumns, {{{"text", "k"}, {"text", "v"}}, {{"text", "k"}}});
  EXPECT_EQ(ragged.fromText, "error: row value count mismatch");
  EXPECT_EQ(ragged.fromTyped, ragged.fromText);
}

// The page work on typed pages: the bytes and digests of the exchange form,
// whatever the threads and the ordinal, and the same first failure.
TEST(TypedPage, PageWorkGivesTheExchangeResults) {
  std::vector<Row> rows;
  for (int i = 0; i < 2500; ++i) {
    const std::string n = std::to_string(i);
    // The kinds vary with the row number. Row 5 has a real just above 1 (3ff0000000000005), active
    // 1 and an empty blob; row 6 has the integer -6 in the same REAL column, active 0 and the blob
    // AAH/.
    rows.push_back({{"integer", n},
                    {"text", "note " + n},
                    {i % 3 == 0 ? "integer" : "real", i % 3 == 0 ? "-" + n : platform::FormatHex(0x3ff0000000000000u + i)},
                    {"integer", i % 2 == 0 ? "0" : "1"},
                    {"blob", i % 5 == 0 ? "" : "AAH/"},
                    {i % 7 == 0 ? "null" : "text", R"({"n":)" + n + "}"}});
  }
  const std::vector<ColumnProjection> projected = projections(kTable, kColumns);
  const PageEncoder encoder(kTable, kColumns, projected);
  const pgclient::UuidBytes snapshot = pgclient::ParseUuid("00112233-4455-6677-8899-aabbccddeeff").value();
  struct Outcome {
    std::string result;
    std::string tableDigest;
  };
  // Takes either page form and builds fresh workers, stream and table hash each time, so nothing
  // carries over from one run to the next.
  const auto run = [&](const auto& page, int threads) {
    PageWorkers workers(threads);
    PageStream stream;
    protocol::Hasher table = protocol::NewTableHasher(kTable, kColumns);
    const auto prepared = preparePage(page, 5, encoder, snapshot, workers, stream);
    // The values enter the table hash only once the page has been prepared; a failed page is
    // reported with an empty table digest.
    if (prepared) hashValues(page, table);
    std::string bytes;
    // The pieces are joined in order, so the comparison doesn't depend on where the output was
    // cut.
    for (std::string_view piece : stream.pieces) bytes += piece;
    return Outcome{describe(prepared, bytes), prepared ? protocol::SumHex(table) : ""};
  };
  RowPage good = pageOf(kTable, kColumns, rows);
  RowPage badDigest = good;
  // Replaces the first digit with one that surely differs: 0 becomes 1, and anything else becomes
  // 0.
  badDigest.PageSHA256[0] = badDigest.PageSHA256[0] == '0' ? '1' : '0';
  RowPage badValue = good;
  // 40000 is above the smallint limit of 32767. The row lies late in the page, so many good rows
  // come before the failure.
  badValue.Rows[2100][3] = {"integer", "40000"};
  // The digest is taken again after the change, so the value is the only thing wrong with this
  // page and the hash check doesn't fail instead.
  badValue.PageSHA256 = protocol::HashPage(badValue).value();
  for (const RowPage* page : {&good, &badDigest, &badValue}) {
    for (const int threads : {1, 4}) {
      const Outcome fromText = run(*page, threads);
      const Outcome fromTyped = run(typed(*page), threads);
      EXPECT_EQ(fromTyped.result, fromText.result);
      EXPECT_EQ(fromTyped.tableDigest, fromText.tableDigest);
    }
  }
  // The loop shows only that both forms agree; these two lines pin down which error each bad page
  // gives.
  EXPECT_EQ(run(typed(badDigest), 4).result, "error: row page hash mismatch");
  EXPECT_EQ(run(typed(badValue), 4).result, "error: parse integer: parsing \"40000\": value out of range");
}

}  // namespace
}  // namespace pgstore
