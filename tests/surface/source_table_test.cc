/*
 * Checks how plain in-memory rows become a source table: values in exchange form, a manifest, and
 * pages reached by cursor. The expected content digest is computed separately by feeding the rows
 * to a table hasher, and the pages are walked from the empty cursor until a page names no next
 * one. Refusals are compared by their exact messages.
 */
#include "qarn/pgstore/source_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qarn/pgstore/digest.h"

namespace qarn::pgstore {
namespace {

using namespace std::string_literals;

// Reals are padded to 16 hexadecimal digits here, so 0.0 is sixteen zeros and only the sign bit
// tells -0.0 apart. Blobs are base64: the bytes 00 ff split into the six-bit groups 0, 15 and 60,
// which gives "AP8=" with its padding.
TEST(ToSQLiteValue, WritesTheExchangeForms) {
  static const struct Case {
    PlainValue value;
    SQLiteValue want;
  } kCases[] = {
      {std::monostate{}, {"null", ""}},
      {std::int64_t{0}, {"integer", "0"}},
      {std::numeric_limits<std::int64_t>::min(), {"integer", "-9223372036854775808"}},
      {1.5, {"real", "3ff8000000000000"}},
      {-0.0, {"real", "8000000000000000"}},
      {0.0, {"real", "0000000000000000"}},
      {std::numeric_limits<double>::denorm_min(), {"real", "0000000000000001"}},
      {-std::numeric_limits<double>::infinity(), {"real", "fff0000000000000"}},
      {""s, {"text", ""}},
      {"a\0b"s, {"text", "a\0b"s}},
      {Blob{""}, {"blob", ""}},
      {Blob{"\0\xff"s}, {"blob", "AP8="}},
      {Blob{"text"}, {"blob", "dGV4dA=="}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ToSQLiteValue(c.value), c.want) << c.want.Type << " " << c.want.Value;
  }
}

// PrimaryKey is the place within the key, not a flag: region is 1 and id is 2, so the manifest
// must list region before id although the columns run the other way.
const std::vector<Column> kColumns{
    {.CID = 0, .Name = "id", .DeclaredType = "INTEGER", .NotNull = true, .PrimaryKey = 2},
    {.CID = 1, .Name = "name", .DeclaredType = "TEXT"},
    {.CID = 2, .Name = "region", .DeclaredType = "TEXT", .PrimaryKey = 1},
};

// The id equals the row's index, which lets the page walk check order and completeness by
// counting. The region is null in all rows.
std::vector<PlainRow> rowsOf(int count) {
  std::vector<PlainRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back({std::int64_t{i}, "name " + std::to_string(i), std::monostate{}});
  return rows;
}

// The content digest as an independent writer computes it: every value of
// every row through the table hasher.
std::string contentDigest(const std::vector<PlainRow>& rows) {
  // One hasher takes all rows in order and knows nothing of pages, so the expected digest is the
  // same for any page size.
  TableHasher hasher("items", kColumns);
  for (const PlainRow& row : rows) {
    for (const PlainValue& value : row) EXPECT_TRUE(HashSQLiteValue(hasher, ToSQLiteValue(value)).has_value());
  }
  return SumHex(hasher);
}

TEST(BuildSourceTable, PagesCursorsAndDigestsAreThoseStagingChecks) {
  // No rows still make one empty page, and 4 rows at 2 a page must not add an empty third. The
  // largest page size guards the rounding: 3 + max - 1 would wrap around to 1 and give no page at
  // all.
  static const struct Case {
    int rows;
    std::size_t rowsPerPage;
    std::vector<std::size_t> pageSizes;
  } kCases[] = {
      {0, 10, {0}}, {1, 10, {1}}, {5, 2, {2, 2, 1}}, {4, 2, {2, 2}}, {3, std::numeric_limits<std::size_t>::max(), {3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.rowsPerPage << " a page");
    const std::vector<PlainRow> rows = rowsOf(c.rows);
    const auto built = BuildSourceTable("items", kColumns, rows, c.rowsPerPage);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    const TableManifest& manifest = built->Manifest;
    EXPECT_EQ(manifest.Name, "items");
    EXPECT_EQ(manifest.ObjectType, "table");
    EXPECT_EQ(manifest.Columns, kColumns);
    EXPECT_EQ(manifest.PrimaryKey, (std::vector<std::string>{"region", "id"}));
    EXPECT_EQ(manifest.RowCount, c.rows);
    EXPECT_EQ(manifest.ContentSHA256, contentDigest(rows));

    // Walk the pages the way staging does: "" first, then each NextCursor.
    const PageSource fetch = built->Fetch();
    std::string cursor;
    std::vector<std::size_t> sizes;
    // Runs on across pages, so a row repeated or skipped at a page boundary shows up as a wrong
    // id.
    int next = 0;
    while (true) {
      const auto page = fetch(cursor);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      EXPECT_EQ(page->Table, "items");
      EXPECT_EQ(page->Columns, (std::vector<std::string>{"id", "name", "region"}));
      EXPECT_EQ(HashPage(*page), page->PageSHA256);
      for (const Row& row : page->Rows) {
        EXPECT_EQ(row.at(0), (SQLiteValue{"integer", std::to_string(next)}));
        ++next;
      }
      sizes.push_back(page->Rows.size());
      // Tested after the page is counted, because the last page carries rows as well as the empty
      // cursor.
      if (page->NextCursor.empty()) break;
      cursor = page->NextCursor;
    }
    EXPECT_EQ(sizes, c.pageSizes);
    EXPECT_EQ(next, c.rows);
  }
}

TEST(BuildSourceTable, RefusesRowsOfAnotherWidthAndEmptyPages) {
  // The first row fits the three columns, so the message must point at the second, which it
  // numbers 1.
  const std::vector<PlainRow> rows{{std::int64_t{1}, "a", "b"}, {std::int64_t{2}, "a"}};
  const auto narrow = BuildSourceTable("items", kColumns, rows);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().message(), "row 1 has 2 values for 3 columns");

  // The row is well formed, so only the page size of 0 can be the cause of the refusal.
  const auto noPages = BuildSourceTable("items", kColumns, rowsOf(1), 0);
  ASSERT_FALSE(noPages.has_value());
  EXPECT_EQ(noPages.error().message(), "rows per page must be at least 1");
}

TEST(BuildSourceTable, FetchRefusesAnUnknownCursor) {
  // Three rows at 2 a page make two pages, neither of which answers to the cursor asked for below.
  // The result must be an error, since an empty page would look like the end of the table.
  const auto built = BuildSourceTable("items", kColumns, rowsOf(3), 2);
  ASSERT_TRUE(built.has_value());
  const auto page = built->Fetch()("page-9");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "no page for cursor \"page-9\"");
}

}  // namespace
}  // namespace qarn::pgstore
