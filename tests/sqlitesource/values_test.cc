// Values are read from SQLite's own storage kind of each value, whatever the
// column's declared type, and written in their exchange text forms.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "internal/protocol/hash.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

using protocol::SQLiteValue;

// The two strings must stand above kStored: its initializers copy them, and objects of one source
// file are initialized in the order of their definitions. Placed below, the table would read
// strings not yet constructed.
const std::string kMiB(1 << 20, 'x');
const std::string kMiBZeros(1 << 20, '\0');

// Pairs a value to bind with the kind and text expected back. A real is written as the hexadecimal
// of its IEEE 754 bits without leading zeros: 1.5 has exponent field 3ff and top fraction bit set,
// giving 3ff8000000000000, while +0.0 shrinks to "0" and the smallest subnormal to "1".
struct StoredCase {
  const char* what;
  Bound value;
  SQLiteValue want;
};

// In a column without declared type SQLite keeps every value as it was bound.
const StoredCase kStored[] = {
    {"zero", std::int64_t{0}, {"integer", "0"}},
    {"minus one", std::int64_t{-1}, {"integer", "-1"}},
    {"int64 minimum", std::numeric_limits<std::int64_t>::min(), {"integer", "-9223372036854775808"}},
    {"int64 maximum", std::numeric_limits<std::int64_t>::max(), {"integer", "9223372036854775807"}},
    {"1.5", 1.5, {"real", "3ff8000000000000"}},
    {"positive zero", 0.0, {"real", "0"}},
    {"negative zero", -0.0, {"real", "8000000000000000"}},
    {"infinity", std::numeric_limits<double>::infinity(), {"real", "7ff0000000000000"}},
    {"minus infinity", -std::numeric_limits<double>::infinity(), {"real", "fff0000000000000"}},
    {"smallest subnormal", std::numeric_limits<double>::denorm_min(), {"real", "1"}},
    {"largest double", std::numeric_limits<double>::max(), {"real", "7fefffffffffffff"}},
    // SQLite stores every NaN as NULL, whatever its payload.
    {"quiet NaN with payload", std::bit_cast<double>(std::uint64_t{0x7ff8000000000123}), {"null", ""}},
    {"signalling NaN", std::bit_cast<double>(std::uint64_t{0xfff0000000000001}), {"null", ""}},
    {"null", nullptr, {"null", ""}},
    {"empty text", Text{""}, {"text", ""}},
    {"NUL inside text", Text{std::string("a\0b", 3)}, {"text", std::string("a\0b", 3)}},
    {"invalid UTF-8", Text{"\xff\xfe\xc3("}, {"text", "\xff\xfe\xc3("}},
    {"text that looks like a number", Text{"12"}, {"text", "12"}},
    {"empty blob", Blob{""}, {"blob", ""}},
    {"blob 00 01 ff", Blob{std::string("\0\1\xff", 3)}, {"blob", "AAH/"}},
    {"1 MiB text", Text{kMiB}, {"text", kMiB}},
    // 1048576 bytes: 349525 whole groups of three, then one byte.
    {"1 MiB blob", Blob{kMiBZeros}, {"blob", std::string(4 * 349525, 'A') + "AA=="}},
};

// Writes the cases in table order and compares by index, so the pages must also return the rows in
// insertion order. Pages of 4 over the 22 cases make the values cross page boundaries, the last
// page holding 2 rows.
TEST(SourceValues, EveryStorageKindReadsExactly) {
  TempDir dir;
  const std::string path = dir.File("kinds.db");
  {
    // The inner block ends the writer's life before the source is opened, so the reader meets a
    // finished file.
    Writer writer(path);
    writer.Exec("CREATE TABLE kinds(v)");
    for (const auto& c : kStored) writer.Run("INSERT INTO kinds VALUES (?1)", {c.value});
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto rows = AllRows(ReadPages(*source, Table(ReadCatalog(*source), "kinds"), 4));
  // A fatal check, because the loop indexes kStored by row number and a surplus row would run past
  // its end.
  ASSERT_EQ(rows.size(), std::size(kStored));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 1u);
    EXPECT_EQ(rows[i][0], kStored[i].want) << kStored[i].what;
  }
}

// The typed pages of a reader are its exchange pages before their text forms:
// the same values, cursors and digests.
TEST(SourceValues, TypedPagesAreTheExchangePagesAsTheyAre) {
  TempDir dir;
  const std::string path = dir.File("kinds.db");
  {
    Writer writer(path);
    // Leaving v without a declared type keeps the bound values unconverted, and WITHOUT ROWID
    // leaves the text key as the only row identity, unlike the table of the previous test.
    writer.Exec("CREATE TABLE kinds(k TEXT PRIMARY KEY, v) WITHOUT ROWID");
    for (std::size_t i = 0; i < std::size(kStored); ++i) {
      // Adding 100 gives the keys "100" to "121", all three characters long, so text order is
      // insertion order. Bare indexes would sort "10" before "2".
      writer.Run("INSERT INTO kinds VALUES (?1, ?2)", {Text{std::to_string(100 + i)}, kStored[i].value});
    }
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  const auto& table = Table(catalog, "kinds");
  // Two separate readers with the same table and page size, so that fetching from one cannot
  // advance the other.
  auto exchange = source->Pages(platform::Context::Background(), table, 4);
  auto typed = source->Pages(platform::Context::Background(), table, 4);
  ASSERT_TRUE(exchange.has_value() && typed.has_value());
  std::string cursor;
  int pages = 0;
  // The empty cursor both asks for the first page and marks the end, so the condition can only be
  // tested after a fetch.
  do {
    // Both readers are asked with the same cursor. As their NextCursor values are compared below,
    // the two walks stay in step as long as the test holds.
    auto want = (*exchange)->Fetch(cursor);
    auto got = (*typed)->FetchTyped(cursor);
    ASSERT_TRUE(want.has_value() && got.has_value());
    const protocol::RowPage converted = pgstore::ExchangePage(*got);
    EXPECT_EQ(converted.Rows, want->Rows);
    EXPECT_EQ(converted.Table, want->Table);
    EXPECT_EQ(converted.Columns, want->Columns);
    EXPECT_EQ(got->NextCursor, want->NextCursor);
    EXPECT_EQ(got->PageSHA256, want->PageSHA256);
    // Agreement between the two readers would not show that the digest fits the rows; hashing the
    // exchange page afresh ties it to the content.
    EXPECT_EQ(got->PageSHA256, protocol::HashPage(*want).value());
    cursor = got->NextCursor;
    // The count also bounds the loop: a reader whose cursor never becomes empty fails the page
    // count below instead of hanging the test.
    ++pages;
  } while (!cursor.empty() && pages < 100);
  // Division rounded up: 22 rows give (22 + 3) / 4 = 6 pages, five full and one of 2 rows. An
  // extra empty page at the end would fail here.
  EXPECT_EQ(pages, static_cast<int>((std::size(kStored) + 3) / 4));
}

// The expected kind follows SQLite's affinity rules, which look for substrings of the declared
// type. VARCHAR(255) contains CHAR and turns 5 into text; JSON and BOOLEAN match no rule and get
// numeric affinity, so "1" becomes an integer while "[1]", not being a number, stays text. An
// INTEGER column turns 2.0 into 2 but keeps 1.5 real, as nothing may be lost.
struct AffinityCase {
  const char* declared;
  Bound value;
  SQLiteValue want;
};

// What SQLite made of a bound value in a typed column is what is read.
const AffinityCase kConverted[] = {
    {"INTEGER", Text{"12"}, {"integer", "12"}},
    {"INTEGER", Text{"abc"}, {"text", "abc"}},
    {"INTEGER", 1.5, {"real", "3ff8000000000000"}},
    {"INTEGER", 2.0, {"integer", "2"}},
    {"INTEGER", Blob{"\x01"}, {"blob", "AQ=="}},
    {"REAL", std::int64_t{3}, {"real", "4008000000000000"}},
    {"REAL", Text{"x"}, {"text", "x"}},
    // SQLite keeps an integral value of a REAL column as an integer on disk
    // and reads it back as +0.0: the sign of zero is lost in the file.
    {"REAL", -0.0, {"real", "0"}},
    {"TEXT", std::int64_t{7}, {"text", "7"}},
    {"TEXT", 1.5, {"text", "1.5"}},
    {"TEXT", Blob{"\x01"}, {"blob", "AQ=="}},
    {"NUMERIC", Text{"1e2"}, {"integer", "100"}},
    {"NUMERIC", Text{"2.5"}, {"real", "4004000000000000"}},
    {"BLOB", Text{"12"}, {"text", "12"}},
    {"JSON", Text{"[1]"}, {"text", "[1]"}},
    {"BOOLEAN", Text{"1"}, {"integer", "1"}},
    {"VARCHAR(255)", std::int64_t{5}, {"text", "5"}},
};

TEST(SourceValues, DeclaredTypesChangeOnlyWhatSQLiteStores) {
  TempDir dir;
  const std::string path = dir.File("affinity.db");
  {
    Writer writer(path);
    for (std::size_t i = 0; i < std::size(kConverted); ++i) {
      // Affinity belongs to the column, so each case gets a table of its own. Its index is in the
      // name, which lets the reading loop find the case again.
      const std::string table = "t" + std::to_string(i);
      writer.Exec("CREATE TABLE " + table + "(v " + kConverted[i].declared + ")");
      writer.Run("INSERT INTO " + table + " VALUES (?1)", {kConverted[i].value});
    }
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  for (std::size_t i = 0; i < std::size(kConverted); ++i) {
    const auto rows = AllRows(ReadPages(*source, Table(catalog, "t" + std::to_string(i)), 10));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], kConverted[i].want) << kConverted[i].declared << " row " << i;
  }
}

// Every storage kind in every declared type of the type mapping: the kind
// read is the kind SQLite reports for the stored value.
TEST(SourceValues, KindIsTheStoredKindInEveryDeclaredType) {
  const std::vector<std::string> declared = {
      "JSON", "BOOLEAN", "INTEGER",      "INT",  "BIGINT", "REAL", "DOUBLE", "FLOAT",    "NUMERIC",          "DECIMAL",
      "BLOB", "",        "VARCHAR(255)", "TEXT", "CLOB",   "DATE", "TIME",   "DATETIME", "double precision", "BOOL"};
  // The two texts differ on purpose: a numeric column converts "42" to an integer and leaves "x"
  // as text, so the same bound kind ends up stored as different kinds.
  const std::vector<Bound> values = {std::int64_t{7}, 1.5, Text{"x"}, Text{"42"}, Blob{"\x01"}, nullptr};
  TempDir dir;
  const std::string path = dir.File("declared.db");
  // This writer stays open beside the source, because the same connection is asked for typeof at
  // the end.
  Writer writer(path);
  std::string columns;
  // The separator precedes every column but the first: "c0 JSON, c1 BOOLEAN, c2 INTEGER" and so
  // on.
  for (std::size_t i = 0; i < declared.size(); ++i)
    columns += (i ? ", c" : "c") + std::to_string(i) + " " + declared[i];
  writer.Exec("CREATE TABLE t(" + columns + ")");
  for (const auto& value : values) {
    // The row starts with defaults and is then filled one column at a time. UPDATE does not change
    // last_insert_rowid(), so all 20 updates reach the row just inserted, and one row ends up
    // holding one value under all the declared types.
    writer.Run("INSERT INTO t DEFAULT VALUES", {});
    for (std::size_t i = 0; i < declared.size(); ++i)
      writer.Run("UPDATE t SET c" + std::to_string(i) + " = ?1 WHERE rowid = last_insert_rowid()", {value});
  }

  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto rows = AllRows(ReadPages(*source, Table(ReadCatalog(*source), "t"), 100));
  ASSERT_EQ(rows.size(), values.size());
  for (std::size_t i = 0; i < declared.size(); ++i) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(writer.db(), ("SELECT typeof(c" + std::to_string(i) + ") FROM t ORDER BY rowid").c_str(), -1,
                           &statement, nullptr),
        SQLITE_OK);
    // One statement covers one column and is stepped once per row read. ORDER BY rowid is what
    // pairs its results with those rows, so the pages must come in rowid order too.
    for (const auto& row : rows) {
      ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
      // typeof answers with the same words that Type uses, so no mapping is needed. The returned
      // text is valid only until the next step or finalize, hence the comparison on the spot.
      EXPECT_EQ(row[i].Type, reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)))
          << "declared " << testing::PrintToString(declared[i]);
    }
    sqlite3_finalize(statement);
  }
}

}  // namespace
}  // namespace sqlitesource_test
