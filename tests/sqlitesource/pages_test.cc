// Pages cover the rows of a table exactly once, in source order, found by key
// position; their digests and the manifest's agree with the exchange's rules.

#include <gtest/gtest.h>

#include <set>

#include "internal/platform/format.h"
#include "internal/protocol/hash.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/table_order.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

using protocol::Row;
using protocol::SQLiteValue;

// The rows of `sql` as SQLite itself orders them, read by the test's own
// connection: the order the pages must follow.
std::vector<Row> queryRows(Writer& writer, const std::string& sql) {
  std::vector<Row> rows;
  sqlite3_stmt* statement = nullptr;
  // A failed prepare leaves the statement null. SQLite's step then returns a misuse code and
  // finalize does nothing, so the failure is recorded and the function returns no rows.
  EXPECT_EQ(sqlite3_prepare_v2(writer.db(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
          row.push_back({"integer", std::to_string(sqlite3_column_int64(statement, i))});
          break;
        case SQLITE_TEXT:
          // The length comes from the byte count, so the key made of 'x', NUL and 'y' keeps its
          // three bytes where a C string would end after the first.
          row.push_back({"text", std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i)),
                                             static_cast<std::size_t>(sqlite3_column_bytes(statement, i)))});
          break;
        default:
          // Reals, blobs and nulls land here and can't be told apart afterwards, so a result that
          // holds them can't be compared whole with the rows of a page.
          row.push_back({"other", ""});
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

// Drains the table through ReadPages, then checks that the joined rows equal `want` and that the
// split is tight. Seven rows in pages of 3 must come as 3, 3 and 1; in pages of 7 they must come
// as one page with an empty cursor, not as a full page followed by an empty one. The rows have to
// be small enough that no byte bound ends a page before `pageRows` does.
void expectPagesCover(sqlitesource::Source& source, const protocol::TableManifest& table, const std::vector<Row>& want,
                      std::int64_t pageRows) {
  SCOPED_TRACE(table.Name + " in pages of " + std::to_string(pageRows));
  const auto pages = ReadPages(source, table, pageRows);
  EXPECT_EQ(AllRows(pages), want);
  std::set<std::string> cursors;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const bool last = i + 1 == pages.size();
    // ReadPages stops at an empty cursor, so a last page that still has one means the reading
    // broke off, on a failed fetch or at the cap on the number of pages.
    EXPECT_EQ(pages[i].NextCursor.empty(), last) << "page " << i;
    if (!last) {
      EXPECT_EQ(static_cast<std::int64_t>(pages[i].Rows.size()), pageRows) << "page " << i;
      // A cursor that comes back would send a caller round the same pages again.
      EXPECT_TRUE(cursors.insert(pages[i].NextCursor).second) << "repeated cursor on page " << i;
    }
  }
  // A last page is empty only for an empty table.
  EXPECT_TRUE(!pages.empty() && (!pages.back().Rows.empty() || want.empty()));
}

TEST(SourcePages, RowIDTablesPageInRowIDOrder) {
  TempDir dir;
  const std::string path = dir.File("rowid.db");
  Writer writer(path);
  // The row ids sit at both ends of the 64-bit range, so a first page that started after some
  // smallest value would lose 'min'. Deleting 8 leaves a gap between 7 and 9 that a cursor must
  // step over. In `named`, ordinary columns take the names rowid and oid, which leaves _rowid_ as
  // the one name that still reaches the row id.
  writer.Exec(
      "CREATE TABLE t(v TEXT);"
      "INSERT INTO t(rowid, v) VALUES (9223372036854775807, 'max'), (-9223372036854775808, 'min'), (0, 'zero'),"
      " (-5, 'minus five'), (7, 'seven'), (8, 'eight'), (1000, 'thousand'), (9, 'nine');"
      "DELETE FROM t WHERE rowid = 8;"
      "CREATE TABLE aliased(id INTEGER PRIMARY KEY, v TEXT);"
      "INSERT INTO aliased VALUES (3, 'c'), (1, 'a'), (2, 'b'), (-1, 'z');"
      "CREATE TABLE named(rowid TEXT, oid TEXT, v TEXT);"
      "INSERT INTO named(_rowid_, rowid, oid, v) VALUES (2, 'r2', 'o2', 'b'), (1, 'r1', 'o1', 'a');"
      "CREATE TABLE empty(v)");
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  // The expected order is 'min', 'minus five', 'zero', 'seven', 'nine', 'thousand', 'max', which
  // differs from the order of insertion.
  const auto t = queryRows(writer, "SELECT v FROM t ORDER BY rowid");
  const auto aliased = queryRows(writer, "SELECT id, v FROM aliased ORDER BY id");
  const auto named = queryRows(writer, "SELECT rowid, oid, v FROM named ORDER BY _rowid_");
  // Table `t` has 7 rows, so 7 makes the last row fill its page exactly and 8 leaves one place
  // free. A size of 1 puts a cursor after each row but the last.
  for (const std::int64_t pageRows : {1, 2, 3, 7, 8, 1000}) {
    expectPagesCover(*source, Table(catalog, "t"), t, pageRows);
    expectPagesCover(*source, Table(catalog, "aliased"), aliased, pageRows);
    expectPagesCover(*source, Table(catalog, "named"), named, pageRows);
    expectPagesCover(*source, Table(catalog, "empty"), {}, pageRows);
  }
}

// Keys of every kind, compared as SQLite compares them: numbers before text
// before blobs, text by its collation, each key column in its direction.
constexpr const char* kKeyRows =
    " VALUES (1, 'b', 1), (1, 'a', 2), (2.5, 'a', 3), (-3, 'x', 4), ('B', 'a', 5), ('a', 'a', 6),"
    " ('a', 'B', 7), (x'00ff', 'a', 8), (x'00', 'a', 9), ('x' || char(0) || 'y', 'a', 10), ('x', 'a', 11),"
    " ('c', 'a', 12), ('C2', 'a', 13), (1, 'c', 14), (1, 'A', 15)";

TEST(SourcePages, TablesWithoutRowIDPageInKeyOrder) {
  TempDir dir;
  const std::string path = dir.File("keys.db");
  Writer writer(path);
  // The order is spelled out because ORDER BY takes a column's collation, not the key's: in
  // "nocase_key" column b is plain TEXT and NOCASE belongs to the primary key alone, so a bare "b"
  // would sort by bytes.
  static const struct Case {
    std::string table;
    std::string definition;
    std::string order;  // the key order, written out for SQLite's own query
  } kCases[] = {
      {"ascending", "(a, b, v, PRIMARY KEY (a, b))", "a, b"},
      {"descending", "(a, b, v, PRIMARY KEY (a DESC, b DESC))", "a DESC, b DESC"},
      {"mixed", "(a, b, v, PRIMARY KEY (a DESC, b))", "a DESC, b"},
      {"nocase_column", "(a, b TEXT COLLATE NOCASE, v, PRIMARY KEY (b, a))", "b COLLATE NOCASE, a"},
      {"nocase_key", "(a, b TEXT, v, PRIMARY KEY (b COLLATE NOCASE, a DESC))", "b COLLATE NOCASE, a DESC"},
      {"nocase_key_asc", "(a TEXT, b, v, PRIMARY KEY (a COLLATE NOCASE, b))", "a COLLATE NOCASE, b"},
  };
  for (const auto& c : kCases) {
    writer.Exec("CREATE TABLE " + c.table + c.definition + " WITHOUT ROWID");
    // A NOCASE key refuses keys that differ in case only: leave those out.
    const std::string insert = c.table.starts_with("nocase") ? "INSERT OR IGNORE INTO " : "INSERT INTO ";
    // With b compared without case, (1, 'a', 2) and (1, 'A', 15) are the same key. The later row
    // is ignored, which leaves 14 rows in "nocase_column" and "nocase_key"; "nocase_key_asc" folds
    // case in a instead and keeps all 15.
    writer.Exec(insert + c.table + "(a, b, v)" + kKeyRows);
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  for (const auto& c : kCases) {
    // For "ascending" the v column must read 4, 15, 2, 1, 14, 3, 5, 13, 7, 6, 12, 11, 10, 9, 8:
    // the numbers from -3 to 2.5, then text by its bytes with 'B' and 'C2' before 'a', then the
    // blobs with x'00' before x'00ff'.
    const auto want = queryRows(writer, "SELECT a, b, v FROM " + c.table + " ORDER BY " + c.order);
    // The blob keys make the oracle's rows "other": compare the v column, which
    // names each row, and the full rows through the kinds the oracle reads.
    for (const std::int64_t pageRows : {1, 2, 5, 100}) {
      const auto rows = AllRows(ReadPages(*source, Table(catalog, c.table), pageRows));
      // The sizes must match before the loop, which indexes `want` by the positions of `rows`.
      ASSERT_EQ(rows.size(), want.size()) << c.table;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][2], want[i][2]) << c.table << " in pages of " << pageRows << ", row " << i;
        // In the tables where a has no type, 2.5 stays a real and is skipped here along with the
        // two blobs. Where a is TEXT, it is stored as the text '2.5' and is compared.
        if (want[i][0].Type != "other") {
          EXPECT_EQ(rows[i][0], want[i][0]) << c.table << ", row " << i;
        }
      }
    }
  }
}

// Every page after the first is found by a seek on the row id or the key,
// never by reading from the start: the cost of a page does not grow with its
// place in the table.
TEST(SourcePages, NextPagesSeekTheirPosition) {
  TempDir dir;
  const std::string path = dir.File("plans.db");
  Writer writer(path);
  writer.Exec(
      "CREATE TABLE r(v); CREATE TABLE alias(id INTEGER PRIMARY KEY, v);"
      "CREATE TABLE asc2(a, b, v, PRIMARY KEY (a, b)) WITHOUT ROWID;"
      "CREATE TABLE mixed(a, b, v, PRIMARY KEY (a DESC, b)) WITHOUT ROWID;"
      "CREATE TABLE nocase(a TEXT COLLATE NOCASE, b, PRIMARY KEY (a, b)) WITHOUT ROWID;"
      "CREATE TABLE keycoll(a TEXT, b, PRIMARY KEY (a COLLATE NOCASE, b)) WITHOUT ROWID;");
  // ReadRowOrder works on a held connection, so the test opens one itself; the source serves just
  // to read the catalog.
  auto connection = sqlitesource::Connection::Open(path);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  // ReadCatalog returns an empty catalog when it fails, and the loop below would then pass without
  // having checked a table.
  ASSERT_EQ(catalog.Tables.size(), 6u);
  for (const auto& table : catalog.Tables) {
    const auto ctx = platform::Context::Background();
    sqlitesource::Connection::Hold hold(**connection, ctx);
    auto order = sqlitesource::ReadRowOrder(hold, table);
    ASSERT_TRUE(order.has_value()) << order.error().message();
    const auto queries = sqlitesource::BuildTableQueries(table, *order);
    std::string plan;
    // EXPLAIN QUERY PLAN returns the columns id, parent, notused and detail, so index 3 is the
    // description of a step. The query is planned and not run, so parameters can stay unbound.
    for (const auto& row : queryRows(writer, "EXPLAIN QUERY PLAN " + queries.After)) plan += row[3].Value + "; ";
    // SQLite writes SEARCH for a step that goes to a position in a b-tree and SCAN for one that
    // walks it from an end.
    EXPECT_TRUE(plan.starts_with("SEARCH ")) << table.Name << ": " << plan << " for " << queries.After;
    // A temporary b-tree means sorting: the remaining rows would be read before the first could be
    // returned, even after a seek.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << table.Name << ": " << plan;
  }
}

// The digest of the rows of every page, value by value as the exchange's
// rules hash them, is the manifest's content digest.
std::string digestOfPages(const protocol::TableManifest& table, const std::vector<protocol::RowPage>& pages) {
  // The hasher starts from the table's name and columns and then takes the values in row order.
  // Page boundaries are not fed to it, so the result must be the same for any page size.
  auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
  for (const auto& page : pages)
    for (const auto& row : page.Rows)
      for (const auto& value : row) EXPECT_TRUE(protocol::HashSQLiteValue(hasher, value).has_value());
  return protocol::SumHex(hasher);
}

TEST(SourcePages, DigestsAgreeWithTheExchangeRules) {
  TempDir dir;
  const std::string path = dir.File("digests.db");
  {
    // The inner scope closes the writer before the source opens the file.
    Writer writer(path);
    writer.Exec(
        "CREATE TABLE mixed(\"b col\" TEXT, a INTEGER, c);"
        "CREATE TABLE keyed(k TEXT PRIMARY KEY, n REAL) WITHOUT ROWID;"
        "CREATE TABLE empty(x, y)");
    for (int i = 0; i < 23; ++i) {
      // The text ends in a NUL byte that has to be hashed too. Column c cycles through three
      // kinds: i = 0 gives an empty blob, which is not NULL, i = 1 the real -1.0, i = 2 NULL, and
      // i = 3 a blob of three 0xFF bytes, which are not valid UTF-8.
      writer.Run("INSERT INTO mixed VALUES (?1, ?2, ?3)",
                 {Text{"t" + std::to_string(i) + std::string(1, '\0')}, std::int64_t{i * 1000003},
                  i % 3 == 0   ? Bound{Blob{std::string(static_cast<std::size_t>(i), '\xff')}}
                  : i % 3 == 1 ? Bound{-0.0 - i}
                               : Bound{nullptr}});
      // The keys sort as text, so k10 comes before k2 and the digest depends on key order, not on
      // the order of insertion. A value such as 1 / 7.0 has no exact binary form, so a page that
      // dropped digits would change the digest.
      writer.Run("INSERT INTO keyed VALUES (?1, ?2)", {Text{"k" + std::to_string(i)}, i / 7.0});
    }
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  ASSERT_EQ(catalog.Tables.size(), 3u);
  for (const auto& table : catalog.Tables) {
    for (const std::int64_t pageRows : {1, 4, 23, 5000}) {
      const auto pages = ReadPages(*source, table, pageRows);
      EXPECT_EQ(digestOfPages(table, pages), table.ContentSHA256) << table.Name << " in pages of " << pageRows;
      EXPECT_EQ(static_cast<std::int64_t>(AllRows(pages).size()), table.RowCount) << table.Name;
      for (const auto& page : pages) {
        EXPECT_EQ(page.Table, table.Name);
        // If HashPage fails, the expected value becomes an empty string, so a page that carries a
        // digest fails the comparison.
        EXPECT_EQ(page.PageSHA256, protocol::HashPage(page).value_or("")) << table.Name;
      }
    }
  }
  // Fixed counts anchor the loop above, which compares the source's pages with the source's own
  // manifest.
  EXPECT_EQ(Table(catalog, "mixed").RowCount, 23);
  EXPECT_EQ(Table(catalog, "empty").RowCount, 0);
  // An empty table still has a digest, that of its name and column names with no values after
  // them.
  EXPECT_EQ(Table(catalog, "empty").ContentSHA256,
            protocol::SumHex(protocol::NewTableHasher("empty", Table(catalog, "empty").Columns)));
}

// The worked example of the exchange's digest: table "t" with the row
// (1000, 'hi') under the columns "id" and "v".
TEST(SourcePages, ContentDigestOfTheWorkedExample) {
  TempDir dir;
  const std::string path = dir.File("example.db");
  {
    Writer writer(path);
    writer.Exec("CREATE TABLE t(id INTEGER, v TEXT); INSERT INTO t VALUES (1000, 'hi')");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  std::string stream;
  // Writes the length as eight bytes, highest first, and then the bytes: "t" becomes seven zero
  // bytes, 0x01 and 't'. The lengths keep neighbours apart, so the columns "id" and "v" can't hash
  // like "i" and "dv".
  auto frame = [&](std::string_view bytes) {
    for (int shift = 56; shift >= 0; shift -= 8) stream += static_cast<char>((bytes.size() >> shift) & 0xFF);
    stream += bytes;
  };
  frame("QARN-TABLE-V1");
  frame("t");
  frame("id");
  frame("v");
  // An integer is the byte 0x01 and eight bytes, highest first: 1000 is 0x03E8. The explicit
  // length of 9 is needed because the literal holds zero bytes, and a string built without it
  // would end after the 0x01.
  stream += std::string("\x01\0\0\0\0\0\0\x03\xe8", 9);
  // Text has its own leading byte and, unlike the fixed-width integer, is framed with its length.
  stream += '\x03';
  frame("hi");
  EXPECT_EQ(Table(catalog, "t").ContentSHA256, platform::DigestHex(platform::Sha256Of(stream)));
  // The integer counts for 8 bytes and 'hi' for 2; names, lengths and leading bytes of the digest
  // stream don't count.
  EXPECT_EQ(Table(catalog, "t").EstimatedBytes, 8 + 2);
}

TEST(SourcePages, FetchServesAnyCursorOfTheTable) {
  TempDir dir;
  const std::string path = dir.File("fetch.db");
  {
    Writer writer(path);
    writer.Exec("CREATE TABLE t(v); INSERT INTO t VALUES (1), (2), (3), (4), (5)");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  // The catalog is a temporary that dies at the end of this statement, while Table returns a
  // reference into it, so the manifest has to be copied here. Binding it to a reference would
  // leave it dangling.
  const auto table = Table(ReadCatalog(*source), "t");
  auto reader = source->Pages(platform::Context::Background(), table, 2);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto& pages = **reader;

  auto first = pages.Fetch("");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Just the rows returned by Fetch are counted, not those read ahead.
  EXPECT_EQ(pages.RowsHandedOut(), 2);
  // Asked for the first page again while the second is read ahead.
  auto again = pages.Fetch("");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Rows, first->Rows);
  auto second = pages.Fetch(first->NextCursor);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Rows, (std::vector<Row>{{{"integer", "3"}}, {{"integer", "4"}}}));
  auto third = pages.Fetch(second->NextCursor);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(third->Rows, (std::vector<Row>{{{"integer", "5"}}}));
  EXPECT_EQ(third->NextCursor, "");
  // The first page was handed out twice and counts twice: 2 + 2 + 2 + 1 = 7.
  EXPECT_EQ(pages.RowsHandedOut(), 7);

  auto bad = pages.Fetch("not a row id");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "read SQLite table \"t\": malformed page cursor \"not a row id\"");
  // A reader that has failed once goes on serving good cursors.
  auto later = pages.Fetch(first->NextCursor);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  // A cursor names a position and isn't used up, so the second page can be fetched again after the
  // third.
  EXPECT_EQ(later->Rows, second->Rows);
}

// A page ends with the row that brings what its values take in memory to the
// byte bound (16 bytes a value, 8 a row, text and blob bytes), and never splits
// a row.
TEST(SourcePages, PagesEndAtTheByteBound) {
  TempDir dir;
  const std::string path = dir.File("bytes.db");
  {
    Writer writer(path);
    // Each row takes 2 x 16 + 8 + 92 = 132 bytes, row 4 takes 2 x 16 + 8 + 992 = 1,032.
    writer.Exec(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7) "
        "INSERT INTO t SELECT i, zeroblob(CASE i WHEN 4 THEN 992 ELSE 92 END) FROM n;"
        "CREATE TABLE k(a TEXT PRIMARY KEY, b TEXT) WITHOUT ROWID;"
        "INSERT INTO k VALUES ('a', 'xxxx'), ('b', 'xxxx'), ('c', NULL), ('d', 'xxxx');");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  struct Case {
    const char* table;
    std::int64_t pageRows;
    std::int64_t pageBytes;
    std::vector<std::size_t> rowsPerPage;
  };
  // Rows are added until the sum reaches the bound. With 330, two rows make 264 and the third
  // makes 396, which ends the page. With 397, the sum of 396 falls one short, so row 4 still joins
  // and the page holds 1,428 bytes. In `k`, 45 + 45 = 90 passes the bound of 86, and 41 + 45 = 86
  // meets it exactly.
  const Case cases[] = {
      {"t", 100, 330, {3, 1, 3}},  // 396 bytes end the first page; row 4 alone exceeds the bound
      {"t", 100, 396, {3, 1, 3}},  // reaching the bound ends a page
      {"t", 100, 397, {4, 3}},
      {"t", 100, 1, {1, 1, 1, 1, 1, 1, 1}},
      {"t", 2, 1'000'000, {2, 2, 2, 1}},  // the row bound still holds
      {"t", 100, 1'000'000, {7}},
      {"k", 100, 86, {2, 2}},  // "a" and "xxxx": 2 x 16 + 8 + 5 = 45 bytes; "c" and a NULL: 41
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " rows " + std::to_string(c.pageRows) + " bytes " +
                 std::to_string(c.pageBytes));
    const auto& table = Table(catalog, c.table);
    auto reader = source->Pages(platform::Context::Background(), table, c.pageRows, c.pageBytes);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    std::vector<protocol::RowPage> pages;
    std::string cursor;
    // The cap of 100 pages ends the loop if the cursors never run out; the longest case expects 7
    // pages.
    do {
      auto page = (*reader)->Fetch(cursor);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      pages.push_back(std::move(*page));
      // The page has been moved into the vector, so its cursor is read from there.
      cursor = pages.back().NextCursor;
    } while (!cursor.empty() && pages.size() < 100);
    std::vector<std::size_t> sizes;
    for (const auto& page : pages) sizes.push_back(page.Rows.size());
    EXPECT_EQ(sizes, c.rowsPerPage);
    // Sizes alone would not show a row lost or repeated at a page's end, so the contents are
    // compared with a reading in pages of 1,000 rows.
    EXPECT_EQ(AllRows(pages), AllRows(ReadPages(*source, table, 1000)));
  }
  // A bound of 0 is refused when the reader is made, before a page is asked for.
  auto zero = source->Pages(platform::Context::Background(), Table(catalog, "t"), 10, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "page bytes must be at least 1, got 0");
}

TEST(SourcePages, RefusesBadRequests) {
  TempDir dir;
  const std::string path = dir.File("bad.db");
  {
    Writer writer(path);
    writer.Exec("CREATE TABLE t(v); CREATE TABLE k(a PRIMARY KEY, b) WITHOUT ROWID; INSERT INTO t VALUES (1)");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  const auto ctx = platform::Context::Background();

  auto zero = source->Pages(ctx, Table(catalog, "t"), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "page rows must be at least 1, got 0");

  // Works on a copy of the manifest, so the catalog keeps its entry for "t". The unknown name is
  // reported by Pages itself, without a Fetch.
  auto missing = Table(catalog, "t");
  missing.Name = "gone";
  auto gone = source->Pages(ctx, missing, 10);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "read SQLite table \"gone\": no such table: main.gone");

  auto keyed = source->Pages(ctx, Table(catalog, "k"), 10);
  ASSERT_TRUE(keyed.has_value()) << keyed.error().message();
  // Table `k` has no rows, so the error has to come from reading the cursor and not from a failed
  // search for its key. One reader takes the whole list, so a refusal must not change how the next
  // cursor is answered.
  for (const std::string cursor : {"integer:1:12", "integer:5:1", "text:1:ab", "integer:x:1", "integer:1:x"}) {
    auto page = (*keyed)->Fetch(cursor);
    ASSERT_FALSE(page.has_value()) << cursor;
    EXPECT_EQ(page.error().message(), platform::Sprintf("read SQLite table \"k\": malformed page cursor %q", {cursor}));
  }

  auto [cancelled, cancel] = platform::WithCancel(ctx);
  auto reader = source->Pages(cancelled, Table(catalog, "t"), 10);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  // Cancelling after the reader was made shows that Fetch itself heeds the context given to Pages.
  // The other readers use the parent context, which stays live.
  cancel();
  auto page = (*reader)->Fetch("");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "read SQLite table \"t\": context canceled");
  // The message carries the table's name in front, yet callers can still recognise the
  // cancellation by its kind without comparing text.
  EXPECT_TRUE(page.error().Is(platform::kCanceled));
}

}  // namespace
}  // namespace sqlitesource_test
