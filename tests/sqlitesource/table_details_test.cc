// What the schema of a table says beyond its manifest: CHECK constraints and
// AUTOINCREMENT from its CREATE TABLE text, the row id column, defaults,
// collations, generated columns, foreign keys and key directions from SQLite.

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/sqlitesource/table_sql.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

using sqlitesource::CheckConstraint;

// One CREATE TABLE text with the facts expected from it; the texts are parsed directly and no
// database is opened.
struct TableSQLCase {
  std::string sql;
  // A constraint is written as its name, its column and its expression. The name is empty when
  // none is given, and the column is empty for a constraint on the table.
  std::vector<CheckConstraint> checks;
  bool autoincrement;
};

TEST(TableSQL, FindsChecksAndAutoincrementTokenByToken) {
  // The outer parentheses of a CHECK are dropped and inner ones kept, and the ')' inside 'x)'
  // closes nothing. A quoted column comes out bare as c,d, while the expression keeps its
  // brackets. Text that breaks off, or is empty, yields no facts rather than an error.
  const TableSQLCase cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, n INT CHECK (n > 0))", {{"", "n", "n > 0"}}, true},
      {"CREATE TABLE t (a TEXT, CONSTRAINT \"positive a\" CHECK (length(a) > (1)), CHECK(a <> 'x)'))",
       {{"positive a", "", "length(a) > (1)"}, {"", "", "a <> 'x)'"}},
       false},
      // Words inside strings, quoted names and comments are no keywords.
      {"CREATE TABLE t (\"CHECK\" TEXT DEFAULT 'AUTOINCREMENT', -- CHECK (x)\n b /* AUTOINCREMENT */ INT)", {}, false},
      {"CREATE TABLE [we]]ird] ([c,d] INT CONSTRAINT cd CHECK ([c,d] IN (1, 2)))", {{"cd", "c,d", "[c,d] IN (1, 2)"}},
       false},
      {"CREATE TABLE t (a", {}, false},
      {"", {}, false},
  };
  for (const TableSQLCase& c : cases) {
    const sqlitesource::TableSQLFacts facts = sqlitesource::ReadTableSQL(c.sql);
    EXPECT_EQ(facts.Checks, c.checks) << c.sql;
    EXPECT_EQ(facts.Autoincrement, c.autoincrement) << c.sql;
  }
}

TEST(TableDetails, ReadsWhatPublishingNeeds) {
  TempDir dir;
  const std::string path = dir.File("shop.db");
  {
    Writer db(path);
    db.Exec("CREATE TABLE Users (Id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT COLLATE NOCASE, "
            "flag BOOLEAN DEFAULT 1, doubled INT GENERATED ALWAYS AS (Id * 2))");
    // SQLite accepts a reference to a table that doesn't exist yet, so `orders` can name `pairs`
    // before it is created.
    db.Exec("CREATE TABLE orders (id INTEGER PRIMARY KEY DESC, user_id INT REFERENCES users ON DELETE CASCADE, "
            "a INT, b INT, FOREIGN KEY (a, b) REFERENCES pairs (x, y) ON UPDATE SET NULL)");
    db.Exec("CREATE TABLE pairs (x INT, y INT, PRIMARY KEY (x, y)) WITHOUT ROWID");
    db.Exec("CREATE INDEX orders_ab ON orders (a DESC, b)");
    // The rows get the ids 1 and 2, and deleting 2 doesn't turn the AUTOINCREMENT counter back.
    // Sequence is therefore 2 below, although the highest id left is 1.
    db.Exec("INSERT INTO Users (email) VALUES ('a'), ('b'); DELETE FROM Users WHERE Id = 2");
  }
  auto source = sqlitesource::Source::Open(path);
  ASSERT_TRUE(source) << source.error().message();
  auto details = (*source)->ReadDetails(platform::Context::Background(), {"Users", "orders", "pairs"});
  ASSERT_TRUE(details) << details.error().message();
  ASSERT_EQ(details->size(), 3u);

  // The details are taken by position, in the order the names were asked for.
  const sqlitesource::TableDetails& users = (*details)[0];
  EXPECT_EQ(users.RowIDColumn, "Id");
  EXPECT_TRUE(users.Autoincrement);
  EXPECT_EQ(users.Sequence, 2);
  ASSERT_EQ(users.Columns.size(), 4u);
  EXPECT_EQ(users.Columns[1].Collation, "NOCASE");
  // BINARY is SQLite's collation for a column that declares none.
  EXPECT_EQ(users.Columns[2].Collation, "BINARY");
  EXPECT_EQ(users.Columns[2].Default, "1");
  EXPECT_FALSE(users.Columns[2].Generated);
  EXPECT_TRUE(users.Columns[3].Generated);

  const sqlitesource::TableDetails& orders = (*details)[1];
  EXPECT_EQ(orders.RowIDColumn, "") << "INTEGER PRIMARY KEY DESC is not the row id";
  EXPECT_FALSE(orders.Autoincrement);
  ASSERT_EQ(orders.ForeignKeys.size(), 2u);
  std::vector<sqlitesource::ForeignKey> keys = orders.ForeignKeys;
  // Sorting by parent fixes the positions used below, "pairs" before "users", so the test doesn't
  // depend on the order in which SQLite lists foreign keys.
  std::ranges::sort(keys, {}, &sqlitesource::ForeignKey::Parent);
  EXPECT_EQ(keys[0].Parent, "pairs");
  EXPECT_EQ(keys[0].From, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys[0].To, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(keys[0].OnUpdate, "SET NULL");
  // The parent keeps the spelling of the REFERENCES clause, although the table was created as
  // Users; its key column is still found, as "Id".
  EXPECT_EQ(keys[1].Parent, "users");
  EXPECT_EQ(keys[1].To, (std::vector<std::string>{"Id"})) << "the parent's primary key when none is written";
  EXPECT_EQ(keys[1].OnDelete, "CASCADE");
  // There is one flag for each key column of the index, true for DESC, so (a DESC, b) gives true
  // and false.
  EXPECT_EQ(orders.DescendingKeys.at("orders_ab"), (std::vector<bool>{true, false}));

  EXPECT_EQ((*details)[2].RowIDColumn, "") << "a table without row id";
}

}  // namespace
}  // namespace sqlitesource_test
