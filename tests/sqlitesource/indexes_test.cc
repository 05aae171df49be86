// Indexes become index descriptors where PostgreSQL can hold the same index,
// and are listed as not carried, with the reason, where it cannot.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/platform/format.h"
#include "internal/platform/sha256.h"
#include "internal/sqlitesource/partial_index.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

using protocol::IndexKey;
using protocol::IndexPredicate;

// Checks which SQLite indexes become descriptors, which are left out, and the reason given.
// kCarried and kOmitted list CREATE INDEX statements on one table t, with the expected keys and
// predicates or the expected reason. The first test puts them all into one database, reads the
// catalog once and looks the indexes up by name; matching totals show that nothing else was
// carried or omitted. The second test hands statement text and a column list straight to
// ParsePartialCondition, without a database, to pin down where the condition starts and how
// quoting is undone.
struct IndexCase {
  std::string sql;  // the index of table t
  bool unique;
  std::vector<IndexKey> keys;
  std::vector<IndexPredicate> predicates;
};

// The text is the plain value with SQL quoting undone, so 'it''s' is expected as it's.
IndexPredicate eq(std::string column, std::string text) { return {std::move(column), "eq", {"text", std::move(text)}}; }
// Stands for both <> and !=, which give the same operator.
IndexPredicate ne(std::string column, std::string text) { return {std::move(column), "ne", {"text", std::move(text)}}; }

// The column n is NOCASE by declaration, so a key or condition on it has that collation without
// naming it. The column id is an alias of the row id and gets no index, which leaves the first
// automatic index of t to the UNIQUE constraint.
constexpr const char* kTable =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b TEXT, \"we\"\"ird col\" TEXT, n TEXT COLLATE NOCASE, "
    "status TEXT, UNIQUE (b, a))";

// A collation named in the index wins over the column's own: n gives ascii_casefold by default but
// identity under COLLATE BINARY. DESC does not alter the expected key. A condition may write a
// column in another case or other quotes, but the predicate holds the name as the table declares
// it, so STATUS gives status.
const IndexCase kCarried[] = {
    {"CREATE INDEX i_plain ON t(a)", false, {{"a", "identity"}}, {}},
    {"CREATE UNIQUE INDEX i_unique ON t(b COLLATE NOCASE, a DESC)",
     true,
     {{"b", "ascii_casefold"}, {"a", "identity"}},
     {}},
    {"CREATE INDEX i_column_nocase ON t(n)", false, {{"n", "ascii_casefold"}}, {}},
    {"CREATE INDEX i_binary ON t(n COLLATE BINARY)", false, {{"n", "identity"}}, {}},
    {"CREATE INDEX i_partial ON t(a) WHERE status = 'active' AND \"we\"\"ird col\" <> 'it''s'",
     false,
     {{"a", "identity"}},
     {eq("status", "active"), ne("we\"ird col", "it's")}},
    {"CREATE INDEX i_spelled ON t(a) WHERE STATUS == 'x' and [b] != '' AND `a`='where'",
     false,
     {{"a", "identity"}},
     {eq("status", "x"), ne("b", ""), eq("a", "where")}},
    {"CREATE INDEX \"i where\" ON t(\"a\") /* WHERE a = 'no' */ WHERE -- a comment\n status = 'a AND b'",
     false,
     {{"a", "identity"}},
     {eq("status", "a AND b")}},
    {"CREATE INDEX i_rowid_alias ON t(id, a)", false, {{"id", "identity"}, {"a", "identity"}}, {}},
};

struct OmittedCase {
  std::string sql;
  std::string reason;
};

// The part in parentheses names what breaks the pattern: in a = 'x' OR b = 'y' the first
// comparison is accepted and the OR after it is not. In o_string_name SQLite itself takes "nope"
// for a string, as no column has that name. The last case has the right shape but fails on its
// column, whose NOCASE comparison would match 'X' as well.
const OmittedCase kOmitted[] = {
    {"CREATE INDEX o_expression ON t(lower(a))", "a key is an expression"},
    {"CREATE INDEX o_rtrim ON t(a COLLATE RTRIM)", "key \"a\" uses collation RTRIM"},
    {"CREATE INDEX o_later_expression ON t(a, b || a)", "a key is an expression"},
    {"CREATE INDEX o_greater ON t(a) WHERE a > 'x'",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (operator \">\")"},
    {"CREATE INDEX o_number ON t(a) WHERE a = 1",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (a compared value is not a text "
     "literal)"},
    {"CREATE INDEX o_or ON t(a) WHERE a = 'x' OR b = 'y'",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (\"OR\" after a comparison)"},
    {"CREATE INDEX o_not_null ON t(a) WHERE a IS NOT NULL",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (operator \"IS\")"},
    {"CREATE INDEX o_reversed ON t(a) WHERE 'x' = a",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (a term is not a column)"},
    {"CREATE INDEX o_parenthesised ON t(a) WHERE (a = 'x')",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (a term is not a column)"},
    {"CREATE INDEX o_string_name ON t(a) WHERE \"nope\" = 'x'",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (\"nope\" is not a column)"},
    {"CREATE INDEX o_collate ON t(a) WHERE a = 'x' COLLATE NOCASE",
     "its condition is not a conjunction of column = 'text' and column <> 'text' (\"COLLATE\" after a comparison)"},
    {"CREATE INDEX o_nocase_predicate ON t(a) WHERE n = 'x'",
     "its condition compares column \"n\" with collation NOCASE"},
};

TEST(SourceIndexes, CarriesWhatPostgreSQLCanHoldAndNamesTheRest) {
  TempDir dir;
  const std::string path = dir.File("indexes.db");
  {
    Writer writer(path);
    writer.Exec(kTable);
    for (const auto& c : kCarried) writer.Exec(c.sql);
    for (const auto& c : kOmitted) writer.Exec(c.sql);
    // A TEXT primary key is no alias of the row id. The totals checked below show that the keys of
    // these two tables appear neither as carried indexes nor as omissions.
    writer.Exec("CREATE TABLE k(x TEXT PRIMARY KEY, y) WITHOUT ROWID; CREATE TABLE s(x TEXT PRIMARY KEY)");
  }
  auto source = OpenSource(path);
  ASSERT_NE(source, nullptr);
  const auto catalog = ReadCatalog(*source);

  // The UNIQUE constraint's index is carried, the primary keys' are not (the
  // stage table has that key).
  std::vector<IndexCase> carried(std::begin(kCarried), std::end(kCarried));
  // The constraint is written UNIQUE (b, a), so b is the leading key.
  carried.push_back({"", true, {{"b", "identity"}, {"a", "identity"}}, {}});
  // Runs parallel to carried: a new entry in kCarried needs its name at the same place here, ahead
  // of the automatic index, or names[i] pairs the wrong index or reads past the end.
  std::vector<std::string> names = {"i_plain",  "i_unique",      "i_column_nocase",
                                    "i_binary", "i_partial",     "i_spelled",
                                    "i where",  "i_rowid_alias", "sqlite_autoindex_t_1"};
  ASSERT_EQ(catalog.Indexes.size(), carried.size());
  for (std::size_t i = 0; i < carried.size(); ++i) {
    const auto& want = carried[i];
    const auto object = std::ranges::find(catalog.Indexes, names[i], &protocol::SchemaObject::Name);
    ASSERT_NE(object, catalog.Indexes.end()) << names[i];
    EXPECT_EQ(object->ObjectType, "index");
    EXPECT_EQ(object->TableName, "t");
    EXPECT_EQ(object->SQLiteSQL, want.sql);
    EXPECT_EQ(object->SQLiteSQLSHA256, platform::DigestHex(platform::Sha256Of(want.sql)));
    // An ASSERT, because the next line dereferences the optional; the size checks below likewise
    // come before any indexing.
    ASSERT_TRUE(object->Descriptor.Index.has_value()) << names[i];
    const auto& index = *object->Descriptor.Index;
    EXPECT_EQ(index.Unique, want.unique) << names[i];
    ASSERT_EQ(index.Keys.size(), want.keys.size()) << names[i];
    for (std::size_t k = 0; k < want.keys.size(); ++k) {
      EXPECT_EQ(index.Keys[k].Column, want.keys[k].Column) << names[i];
      EXPECT_EQ(index.Keys[k].Transform, want.keys[k].Transform) << names[i];
    }
    ASSERT_EQ(index.Predicates.size(), want.predicates.size()) << names[i];
    for (std::size_t p = 0; p < want.predicates.size(); ++p) {
      EXPECT_EQ(index.Predicates[p].Column, want.predicates[p].Column) << names[i];
      EXPECT_EQ(index.Predicates[p].Operator, want.predicates[p].Operator) << names[i];
      EXPECT_EQ(index.Predicates[p].Value, want.predicates[p].Value) << names[i];
    }
  }

  ASSERT_EQ(catalog.NotCarried.size(), std::size(kOmitted));
  for (const auto& c : kOmitted) {
    // The name starts at offset 13, just after "CREATE INDEX ", and ends at the next space: for
    // o_or that space is at 17, so 4 characters are taken. An entry with UNIQUE, or with a space
    // in its name, would not be cut correctly.
    const std::string name = c.sql.substr(13, c.sql.find(' ', 13) - 13);
    const auto omission = std::ranges::find(catalog.NotCarried, name, &sqlitesource::Omission::Name);
    ASSERT_NE(omission, catalog.NotCarried.end()) << name;
    EXPECT_EQ(omission->ObjectType, "index");
    EXPECT_EQ(omission->Table, "t");
    EXPECT_EQ(omission->Reason, c.reason) << name;
  }
}

// SQLite keeps the index text as written; the parser finds the condition of
// the statement's own WHERE, not a word inside a name, string or comment.
TEST(PartialCondition, FindsTheStatementsOwnWhere) {
  // One column is itself called where, so the cases can use the word as index, table and column
  // name as well as inside a string.
  const std::vector<protocol::Column> columns = {{0, "a"}, {1, "where"}};
  static const struct Case {
    std::string sql;
    std::vector<IndexPredicate> want;
  } kCases[] = {
      {"CREATE INDEX \"where\" ON t(\"where\") WHERE a = 'x'", {eq("a", "x")}},
      {"CREATE INDEX i ON [where](a) WHERE \"where\" <> 'WHERE a = ''y'''", {ne("where", "WHERE a = 'y'")}},
      {"CREATE INDEX i ON t(a COLLATE \"x\") WHERE a = ''", {eq("a", "")}},
  };
  for (const auto& c : kCases) {
    auto predicates = sqlitesource::ParsePartialCondition(c.sql, columns);
    ASSERT_TRUE(predicates.has_value()) << c.sql << ": " << predicates.error().message();
    ASSERT_EQ(predicates->size(), c.want.size()) << c.sql;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*predicates)[i].Column, c.want[i].Column) << c.sql;
      EXPECT_EQ((*predicates)[i].Operator, c.want[i].Operator) << c.sql;
      EXPECT_EQ((*predicates)[i].Value, c.want[i].Value) << c.sql;
    }
  }
  // After a trailing AND the parser expects another term and meets the end of the text, which it
  // reports in the same words as a term that is not a column.
  static const struct Refused {
    std::string sql;
    std::string want;
  } kRefused[] = {
      {"CREATE INDEX i ON t(a)", "its SQL text has no WHERE clause"},
      {"CREATE INDEX i ON t(a) WHERE a = 'open", "its SQL text ends inside a quoted token"},
      {"CREATE INDEX i ON t(a) WHERE a = 'x' AND",
       "its condition is not a conjunction of column = 'text' and "
       "column <> 'text' (a term is not a column)"},
  };
  for (const auto& c : kRefused) {
    auto predicates = sqlitesource::ParsePartialCondition(c.sql, columns);
    ASSERT_FALSE(predicates.has_value()) << c.sql;
    EXPECT_EQ(predicates.error().message(), c.want);
  }
}

}  // namespace
}  // namespace sqlitesource_test
