// The catalog lists every table of the file as a manifest, and everything it
// does not carry with the reason; SQLite's own tables are neither.

#include <gtest/gtest.h>

#include "internal/platform/format.h"
#include "internal/protocol/hash.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

using protocol::Column;

// Checks a SQLite source's catalog against small databases built on the spot. Each test writes a
// file through a Writer in a TempDir, lets the inner block end so that the Writer is gone, and
// then opens the file with OpenSource and compares what the source reports with what the SQL
// should give. The helpers flatten catalog entries into plain values, so that a whole list or
// column is compared at once, order included. Some tests go on to read rows or digests through the
// manifests, and others cancel the context to see the read end with an error.
std::vector<std::string> tableNames(const sqlitesource::Catalog& catalog) {
  std::vector<std::string> names;
  for (const auto& table : catalog.Tables) names.push_back(table.Name);
  return names;
}

// The defaulted operator== lets EXPECT_EQ match whole vectors of these, so a row that is missing,
// added or out of order fails the test.
struct OmissionRow {
  std::string Name, ObjectType, Table, Reason;
  friend bool operator==(const OmissionRow&, const OmissionRow&) = default;
};

std::vector<OmissionRow> omissions(const sqlitesource::Catalog& catalog) {
  std::vector<OmissionRow> rows;
  for (const auto& o : catalog.NotCarried) rows.push_back({o.Name, o.ObjectType, o.Table, o.Reason});
  return rows;
}

// Found by argument-dependent lookup when gtest prints a failed comparison; without it gtest would
// show only the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const OmissionRow& o) {
  return os << "{" << o.Name << ", " << o.ObjectType << ", " << o.Table << ", " << o.Reason << "}";
}

TEST(SourceCatalog, ManifestsCarryWhatSQLiteReports) {
  TempDir dir;
  const std::string path = dir.File("manifest.db");
  // Kept in a variable because the manifest has to return this exact text, line breaks included,
  // in the SQL check below.
  const std::string peopleSQL =
      "CREATE TABLE people(\n  id INTEGER NOT NULL,\n  name varchar(20) DEFAULT 'x''y',\n  note DEFAULT '',\n"
      "  plain,\n  region TEXT NOT NULL DEFAULT (lower('EU')),\n  doubled GENERATED ALWAYS AS (id * 2) VIRTUAL,\n"
      "  stored INT GENERATED ALWAYS AS (id + 1) STORED,\n  PRIMARY KEY (region, id))";
  {
    Writer writer(path);
    // AUTOINCREMENT makes SQLite create sqlite_sequence and ANALYZE makes it create sqlite_stat1,
    // so the file really holds internal tables for the catalog to leave out.
    writer.Exec(peopleSQL + ";" +
                "CREATE TABLE counter(n INTEGER PRIMARY KEY AUTOINCREMENT, v);"
                "CREATE TABLE pairs(a TEXT, b INT, PRIMARY KEY (b, a)) WITHOUT ROWID;"
                "INSERT INTO people(id, name, region) VALUES (1, 'ann', 'eu'), (2, NULL, 'us');"
                "INSERT INTO counter(v) VALUES ('one');"
                "ANALYZE;");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  // Name order; sqlite_sequence and sqlite_stat1 are SQLite's own.
  EXPECT_EQ(tableNames(catalog), (std::vector<std::string>{"counter", "pairs", "people"}));
  EXPECT_TRUE(catalog.NotCarried.empty());

  const auto& people = Table(catalog, "people");
  EXPECT_EQ(people.ObjectType, "table");
  EXPECT_EQ(people.TableName, "people");
  EXPECT_EQ(people.SQL, peopleSQL);
  // The fields are position, name, declared type, NOT NULL, default as SQL text, place in the
  // primary key counted from 1 (0 for none), and SQLite's hidden code, 2 for a virtual and 3 for a
  // stored generated column. PRIMARY KEY (region, id) therefore gives region 1 and id 2, though id
  // is declared first. A default keeps its quotes but loses the parentheses around an expression,
  // and nullopt (no default) is not the same as the default ''.
  const std::vector<Column> columns = {
      {0, "id", "INTEGER", true, std::nullopt, 2, 0},
      {1, "name", "varchar(20)", false, "'x''y'", 0, 0},
      {2, "note", "", false, "''", 0, 0},
      {3, "plain", "", false, std::nullopt, 0, 0},
      {4, "region", "TEXT", true, "lower('EU')", 1, 0},
      {5, "doubled", "", false, std::nullopt, 0, 2},
      {6, "stored", "INT", false, std::nullopt, 0, 3},
  };
  EXPECT_EQ(people.Columns, columns);
  EXPECT_EQ(people.PrimaryKey, (std::vector<std::string>{"region", "id"}));
  // In a composite key id is an ordinary column and no alias, so the table keeps a row id of its
  // own. OrderBy stays empty for such a table, unlike for pairs below.
  EXPECT_TRUE(people.UsesRowID);
  EXPECT_FALSE(people.WithoutRowID);
  EXPECT_TRUE(people.OrderBy.empty());
  EXPECT_EQ(people.RowCount, 2);
  EXPECT_FALSE(people.DataExcluded);
  const auto rows = AllRows(ReadPages(*source, people, 10));
  ASSERT_EQ(rows.size(), 2u);
  // The first row has id 1, so doubled is 1 * 2 = 2; the second has id 2, so stored is 2 + 1 = 3.
  EXPECT_EQ(rows[0][5], (protocol::SQLiteValue{"integer", "2"}));  // generated columns are read as stored
  EXPECT_EQ(rows[1][6], (protocol::SQLiteValue{"integer", "3"}));

  const auto& pairs = Table(catalog, "pairs");
  EXPECT_FALSE(pairs.UsesRowID);
  EXPECT_TRUE(pairs.WithoutRowID);
  EXPECT_EQ(pairs.PrimaryKey, (std::vector<std::string>{"b", "a"}));
  // With no row id to go by, rows are ordered by the primary key, in key order (b, a) and not in
  // column order (a, b).
  EXPECT_EQ(pairs.OrderBy, pairs.PrimaryKey);
  EXPECT_EQ(pairs.RowCount, 0);
  // An empty table has a digest too: that of a hasher made from the table's name and columns, with
  // no row added.
  EXPECT_EQ(pairs.ContentSHA256, protocol::SumHex(protocol::NewTableHasher("pairs", pairs.Columns)));
  EXPECT_EQ(Table(catalog, "counter").PrimaryKey, (std::vector<std::string>{"n"}));
}

TEST(SourceCatalog, ListsWhatIsNotCarriedWithTheReason) {
  TempDir dir;
  const std::string path = dir.File("omissions.db");
  {
    Writer writer(path);
    // The fts5 table brings five shadow tables with it. The table hidden uses up all three names
    // of the row id, so none is left to read it by. The last insert needs writable_schema, because
    // SQLite otherwise refuses direct writes to its schema table, and a real CREATE with an
    // unknown module would fail.
    writer.Exec(
        "CREATE TABLE t(a, b);"
        "CREATE VIRTUAL TABLE docs USING fts5(body);"
        "CREATE VIEW v AS SELECT a FROM t;"
        "CREATE TRIGGER trg AFTER INSERT ON t BEGIN SELECT 1; END;"
        "CREATE TABLE hidden(rowid, _rowid_, oid);"
        "CREATE INDEX hidden_i ON hidden(oid);"
        // A virtual table of a module this build does not have.
        "PRAGMA writable_schema = ON;"
        "INSERT INTO sqlite_schema VALUES ('table', 'unknown', 'unknown', 0, "
        "'CREATE VIRTUAL TABLE unknown USING nosuchmodule(a)')");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  EXPECT_EQ(tableNames(catalog), (std::vector<std::string>{"t"}));
  const std::string virtualReason = "virtual table: its rows come from its module";
  const std::string shadowReason = "shadow table: a virtual table keeps its data in it";
  // Sorted by name across object types, which puts the index hidden_i between a table and a
  // trigger. That index falls only because its table does. The Table field of an index or trigger
  // names the table it belongs to, while a table or view names itself.
  const std::vector<OmissionRow> want = {
      {"docs", "table", "docs", virtualReason},
      {"docs_config", "table", "docs_config", shadowReason},
      {"docs_content", "table", "docs_content", shadowReason},
      {"docs_data", "table", "docs_data", shadowReason},
      {"docs_docsize", "table", "docs_docsize", shadowReason},
      {"docs_idx", "table", "docs_idx", shadowReason},
      {"hidden", "table", "hidden", "columns named rowid, _rowid_ and oid hide its row id, the order of its rows"},
      {"hidden_i", "index", "hidden", "its table \"hidden\" is not carried"},
      {"trg", "trigger", "t", "triggers are not carried"},
      {"unknown", "table", "unknown", virtualReason},
      {"v", "view", "v", "views are not carried"},
  };
  EXPECT_EQ(omissions(catalog), want);

  // Restricted to one table: its own objects only.
  const auto onlyT = ReadCatalog(*source, {"T"});
  // The filter says "T" and the table comes back as "t", so names match without regard to case.
  // The view v selects from t but is an object of its own, so only the trigger remains in the list
  // below.
  EXPECT_EQ(tableNames(onlyT), (std::vector<std::string>{"t"}));
  EXPECT_EQ(omissions(onlyT), (std::vector<OmissionRow>{{"trg", "trigger", "t", "triggers are not carried"}}));

  // A table or view that exists but is not carried is refused with its omission reason. A
  // trigger's name, or that of SQLite's own schema table, is reported as if there were no such
  // table.
  static const struct Case {
    std::string name;
    std::string want;
  } kRefused[] = {
      {"nope", "no table \"nope\" in the SQLite database"},
      {"v", "SQLite view \"v\" is not carried: views are not carried"},
      {"docs", "SQLite table \"docs\" is not carried: " + virtualReason},
      {"docs_data", "SQLite table \"docs_data\" is not carried: " + shadowReason},
      {"sqlite_schema", "no table \"sqlite_schema\" in the SQLite database"},
      {"trg", "no table \"trg\" in the SQLite database"},
  };
  for (const auto& c : kRefused) {
    // Calls the source directly because the error itself is under test. The valid "t" comes first
    // in the request, so this also shows that one bad name fails the whole read and is not just
    // dropped.
    auto refused = source->ReadCatalog(platform::Context::Background(), {"t", c.name});
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.want);
  }
}

TEST(SourceCatalog, ReadsOddNames) {
  const std::string name63(63, 'n');
  const std::string name64(64, 'm');
  // PostgreSQL keeps at most 63 bytes of an identifier, so the two long names lie on either side
  // of that limit, and both have to come back whole.
  const std::vector<std::string> tables = {"quote\"d", "with space", "_zem_backup_stage_table_x", name63, name64,
                                           "Ünïcödé",  "select"};
  TempDir dir;
  const std::string path = dir.File("names.db");
  {
    Writer writer(path);
    for (const auto& table : tables) {
      std::string quoted = "\"";
      // Doubles a quote inside the name, as SQL requires: quote"d becomes "quote""d". Going byte
      // by byte leaves UTF-8 intact, since no multibyte sequence contains the byte of an ASCII
      // quote.
      for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      writer.Exec("CREATE TABLE " + quoted + "(\"col\"\"umn\" INTEGER, \"with space\", [" + name64 + "], \"order\")");
      writer.Exec("INSERT INTO " + quoted + " VALUES (1, 2, 3, 4)");
    }
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  ASSERT_EQ(catalog.Tables.size(), tables.size());
  for (const auto& name : tables) {
    // Looked up by name, because the catalog lists tables in name order and not in the order they
    // were created.
    const auto& table = Table(catalog, name);
    ASSERT_EQ(table.Columns.size(), 4u) << name;
    EXPECT_EQ(table.Columns[0].Name, "col\"umn");
    EXPECT_EQ(table.Columns[2].Name, name64);
    const auto rows = AllRows(ReadPages(*source, table, 1));
    ASSERT_EQ(rows.size(), 1u) << name;
    EXPECT_EQ(rows[0][3], (protocol::SQLiteValue{"integer", "4"})) << name;
  }
}

TEST(SourceCatalog, StopsWhenTheContextEnds) {
  TempDir dir;
  const std::string path = dir.File("ctx.db");
  {
    Writer writer(path);
    writer.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Canceled before the read starts, so the outcome does not depend on timing.
  cancel();
  auto catalog = source->ReadCatalog(ctx);
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().message(), "context canceled");
}

}  // namespace
}  // namespace sqlitesource_test

namespace sqlitesource_test {
namespace {

// The nine numbers share one type, so swapping two of them in contentRow or in an expected row
// still compiles; keep the order the same everywhere. Smallest and Largest cover integers alone
// and are 0 where a column has none. FirstRow counts from 1, and 0 means no unfit text.
struct ContentRow {
  std::int64_t Nulls, Integers, Reals, Texts, Blobs, Smallest, Largest, Unfit, FirstRow;
  std::string FirstKey, FirstFault;
  friend bool operator==(const ContentRow&, const ContentRow&) = default;
};

ContentRow contentRow(const sqlitesource::ColumnContent& c) {
  return {c.Nulls,           c.Integers,       c.Reals,         c.Texts,         c.Blobs,           c.SmallestInteger,
          c.LargestInteger, c.UnfitTexts,     c.FirstUnfitRow, c.FirstUnfitKey, c.FirstUnfitFault};
}

std::ostream& operator<<(std::ostream& os, const ContentRow& c) {
  return os << "{nulls " << c.Nulls << ", integers " << c.Integers << ", reals " << c.Reals << ", texts " << c.Texts
            << ", blobs " << c.Blobs << ", " << c.Smallest << " to " << c.Largest << ", unfit " << c.Unfit
            << " first row " << c.FirstRow << " key " << c.FirstKey << ": " << c.FirstFault << "}";
}

TEST(SourceCatalog, CountsWhatEachColumnHolds) {
  TempDir dir;
  const std::string path = dir.File("content.db");
  {
    Writer writer(path);
    // The column v of mixed has no declared type, so SQLite converts nothing and one column can
    // hold all five storage classes.
    writer.Exec("CREATE TABLE mixed (v); CREATE TABLE keyed (k TEXT, n REAL, v TEXT, PRIMARY KEY (k, n)) WITHOUT ROWID");
    // Gives 1 NULL, 2 integers, 1 real, 4 texts and 1 blob. Two texts are unfit: row 6, where the
    // explicit length 2 keeps the NUL byte in the string, and row 9, the first byte of a two-byte
    // sequence with nothing after it. Row 8 is valid UTF-8 beyond ASCII and must not be counted.
    for (const Bound& value : std::vector<Bound>{std::int64_t{-5}, 2.5, Text{"ok"}, nullptr, Blob{"\x01"},
                                                 Text{std::string("a\0", 2)}, std::int64_t{9},
                                                 Text{"\xc3\xa9 \xf0\x9f\x99\x82"}, Text{"\xc3"}}) {
      writer.Run("INSERT INTO mixed VALUES (?)", {value});
    }
    writer.Run("INSERT INTO keyed VALUES (?, ?, ?)", {Text{"b\"q"}, 1.5, Text{"long ascii text, no fault in it"}});
    // Inserted second but read first, so its fault is expected in row 1.
    writer.Run("INSERT INTO keyed VALUES (?, ?, ?)", {Text{"a"}, 2.0, Text{"seven \xff"}});
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);
  ASSERT_EQ(catalog.Contents.size(), 2u);
  // "keyed" comes first, in name order, with its rows in key order: "a" before "b\"q".
  EXPECT_EQ(contentRow(catalog.Contents[1].Columns[0]),
            (ContentRow{1, 2, 1, 4, 1, -5, 9, 2, 6, "row id 6", "a NUL byte"}));
  // Without a row id the faulty row is named by its key columns, and the real 2.0 is written as 2.
  EXPECT_EQ(contentRow(catalog.Contents[0].Columns[2]),
            (ContentRow{0, 0, 0, 2, 0, 0, 0, 1, 1, "k=\"a\", n=2", "bytes that are not UTF-8"}));
  EXPECT_EQ(contentRow(catalog.Contents[0].Columns[1]), (ContentRow{0, 0, 2, 0, 0, 0, 0, 0, 0, "", ""}));
}

// Digests left for later: the same counts, row counts and sizes from the
// lighter pass (which counts a table with row id in spans of row ids, here
// spread from the smallest row id to the largest), and each digest from a
// pass of its own equal to the one read with the counts, for a table with
// and one without row id.
TEST(SourceCatalog, DigestsReadLaterAreTheDigestsReadWithTheCounts) {
  TempDir dir;
  const std::string path = dir.File("later.db");
  {
    Writer writer(path);
    writer.Exec("CREATE TABLE mixed (v, w); CREATE TABLE keyed (k TEXT PRIMARY KEY, n REAL) WITHOUT ROWID");
    for (std::int64_t i = 0; i < 50; ++i) {
      // The first and last rows sit at the two ends of the 64-bit range, the others 1'000'003
      // apart around 0. The distance between the ends does not fit a signed 64-bit integer, which
      // the division into spans has to cope with.
      const std::int64_t rowID = i == 0 ? INT64_MIN : i == 49 ? INT64_MAX : (i - 25) * 1'000'003;
      // Multiples of 3 give 17 texts and the rest 33 integers. The two lines below turn i = 31 and
      // i = 40 from integers into unfit texts, which makes 19 texts and 31 integers.
      Bound v = i % 3 == 0 ? Bound{Text{"t" + std::to_string(i)}} : Bound{(i - 20) * 7};
      if (i == 31) v = Text{std::string("n\0", 2)};
      if (i == 40) v = Text{"\xc3"};
      writer.Run("INSERT INTO mixed (rowid, v, w) VALUES (?, ?, ?)",
                 {rowID, v, i % 5 == 0 ? Bound{nullptr} : Bound{Blob{"b"}}});
      // Keys run against the order of insertion: k49 goes in first and k0 last.
      writer.Run("INSERT INTO keyed VALUES (?, ?)", {Text{"k" + std::to_string(49 - i)}, 0.5 * static_cast<double>(i)});
    }
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto read = ReadCatalog(*source);
  auto later = source->ReadCatalog(platform::Context::Background(), {}, sqlitesource::ContentDigests::Later);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  ASSERT_EQ(later->Tables.size(), read.Tables.size());
  for (std::size_t t = 0; t < read.Tables.size(); ++t) {
    const protocol::TableManifest& table = later->Tables[t];
    SCOPED_TRACE(table.Name);
    EXPECT_TRUE(table.ContentSHA256.empty());
    EXPECT_EQ(table.RowCount, read.Tables[t].RowCount);
    EXPECT_EQ(table.EstimatedBytes, read.Tables[t].EstimatedBytes);
    for (std::size_t c = 0; c < table.Columns.size(); ++c) {
      EXPECT_EQ(contentRow(later->Contents[t].Columns[c]), contentRow(read.Contents[t].Columns[c]));
    }
    // Comparing the two passes would miss an error they share, so this column is also held to
    // fixed numbers. Its integers run from (1 - 20) * 7 = -133 to (49 - 20) * 7 = 203. The first
    // unfit text, i = 31, is row 32 with row id (31 - 25) * 1'000'003 = 6000018.
    if (table.Name == "mixed") {
      EXPECT_EQ(contentRow(later->Contents[t].Columns[0]),
                (ContentRow{0, 31, 0, 19, 0, -133, 203, 2, 32, "row id 6000018", "a NUL byte"}));
    }
    // Takes the manifest that has no digest yet, so the result cannot be copied from it.
    auto digest = source->ContentDigest(platform::Context::Background(), table);
    ASSERT_TRUE(digest.has_value()) << digest.error().message();
    EXPECT_EQ(*digest, read.Tables[t].ContentSHA256);
  }
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  // The separate digest pass takes a context of its own, so its cancellation is checked apart from
  // the catalog's.
  const auto stopped = source->ContentDigest(ctx, later->Tables[0]);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "context canceled");
}

}  // namespace
}  // namespace sqlitesource_test
