// The compiled index and view statements, run on a real server: they create
// exactly the named objects, the hostile names and literals inside them stay
// data, and quoteLiteral reads back unchanged under either setting of
// standard_conforming_strings.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/pgstore/schema.h"
#include "tests/integration/pg_support.h"
#include "tests/support/expressions.h"

namespace pgstore {
namespace {

using protocol::Expression;
using protocol::SchemaObject;

// Compiles index and view descriptors to SQL, runs the SQL in a schema of its own and then asks
// the catalogs and the data what came of it. The fixture recreates the schema before each test,
// with two canary tables that the hostile strings try to drop. Tests set up their tables, run the
// compiled statement, compare the full set of relations with the expected one, and then insert or
// select rows to show that predicates and filters compare with the whole literal. The tests share
// this schema name, so they cannot run at the same time within one process.
const std::string kSchema = pgtest::OwnName("ddl");

// Lets unique_ptr own a connection. A PGconn has to be released with PQfinish even when connecting
// failed.
struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
// A PGresult is released with PQclear whatever its status, so results of failed statements are
// owned the same way.
struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using PGResult = std::unique_ptr<PGresult, ResultDeleter>;

// Runs `sql` through the simple query protocol, which would also run any
// statement smuggled in after a broken quote. Empty on success, else the
// server's message.
std::string exec(PGconn* conn, const std::string& sql) {
  const PGResult result(PQexec(conn, sql.c_str()));
  // For a string of several statements PQexec stops at the first failure and returns the last
  // result, so this one status speaks for the whole string.
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
  return PQresultErrorMessage(result.get());
}

// The rows of a query, each row's fields joined by "|"; NULL prints as "<null>".
std::vector<std::string> rows(PGconn* conn, const std::string& sql) {
  const PGResult result(PQexec(conn, sql.c_str()));
  // A failed query is recorded but does not end the function, which has to return a value. Such a
  // result has no tuples, so the caller gets an empty vector.
  EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(result.get());
  std::vector<std::string> out;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    std::string line;
    for (int field = 0; field < PQnfields(result.get()); ++field) {
      if (field > 0) line += '|';
      // PQgetvalue returns an empty string for NULL, so NULL has to be asked for separately to
      // tell the two apart.
      line += PQgetisnull(result.get(), row, field) ? "<null>" : PQgetvalue(result.get(), row, field);
    }
    out.push_back(std::move(line));
  }
  return out;
}

using testsupport::col;
using testsupport::op;
using testsupport::text;

// Sets ObjectType and the matching descriptor member together. Names are passed on raw, because
// quoting them is what the compiled statement is tested for.
SchemaObject indexObject(std::string name, std::string table, protocol::IndexDescriptor index) {
  SchemaObject object;
  object.Name = std::move(name);
  object.ObjectType = "index";
  object.TableName = std::move(table);
  object.Descriptor.Index = std::move(index);
  return object;
}

// Counterpart of indexObject for views. TableName stays unset, since a view names its tables in
// From and Joins.
SchemaObject viewObject(std::string name, protocol::ViewDescriptor view) {
  SchemaObject object;
  object.Name = std::move(name);
  object.ObjectType = "view";
  object.Descriptor.View = std::move(view);
  return object;
}

class SchemaDDL : public testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    conn_.reset(PQconnectdb(pgtest::Dsn().c_str()));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    // Keeps the notices of DROP ... IF EXISTS and CASCADE out of the test output.
    ASSERT_EQ(exec(conn_.get(), "SET client_min_messages = warning"), "");
    // Clears what an earlier run may have left under the same name, so that relations() starts
    // from a known state.
    ASSERT_EQ(exec(conn_.get(), "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE"), "");
    ASSERT_EQ(exec(conn_.get(), "CREATE SCHEMA " + kSchema), "");
    // Unqualified names in a smuggled statement would reach the canaries here.
    ASSERT_EQ(exec(conn_.get(), "SET search_path = " + kSchema), "");
    // The canaries: payloads below try to drop "users" and "x", so both must still be listed at
    // the end of a test.
    ASSERT_EQ(exec(conn_.get(), "CREATE TABLE users (id int); CREATE TABLE x (id int)"), "");
  }

  void TearDown() override {
    // TearDown also runs when SetUp ended before connecting, and conn_ is null then.
    if (conn_ != nullptr) exec(conn_.get(), "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE");
  }

  // Every relation in the test schema as "name:kind", sorted.
  std::set<std::string> relations() {
    // relkind is "r" for a table, "i" for an index and "v" for a view, so an index named ix
    // appears as "ix:i".
    const std::vector<std::string> found =
        rows(conn_.get(), "SELECT c.relname || ':' || c.relkind::text FROM pg_class c "
                                      "JOIN pg_namespace n ON n.oid = c.relnamespace "
                                      "WHERE n.nspname = '" + kSchema + "'");
    return {found.begin(), found.end()};
  }

  bool publicSchemaExists() {
    // The hostile index name tries to drop this schema. The check expects a database in which
    // "public" exists to begin with.
    return rows(conn_.get(), "SELECT 1 FROM pg_namespace WHERE nspname = 'public'").size() == 1;
  }

  Conn conn_;
};

TEST_F(SchemaDDL, QuotingFixturesCreateExactlyTheirObjects) {
  PGconn* conn = conn_.get();
  // A doubled quote inside a quoted identifier stands for one quote, so the table is called
  // table"name and its column column"name.
  ASSERT_EQ(exec(conn, R"(CREATE TABLE "table""name" ("column""name" text, status text))"), "");
  ASSERT_EQ(exec(conn, "CREATE TABLE rooms (id int, status text)"), "");

  // If the single quote were not escaped, it would end the literal after x and the rest would run
  // as a second statement.
  const std::string payload = "x'; DROP TABLE users; --";
  // Index, table and column names each carry a double quote and the predicate value a single
  // quote, so one statement exercises both kinds of quoting.
  const platform::Result<std::string> index = createIndexSQL(
      kSchema, indexObject("idx\"; DROP SCHEMA public; --", "table\"name",
                           {.Unique = true,
                            .Keys = {{.Column = "column\"name", .Transform = "identity"}},
                            .Predicates = {{.Column = "status",
                                            .Operator = "eq",
                                            .Value = {.Type = "text", .Value = payload}}}}));
  ASSERT_TRUE(index.has_value()) << index.error().message();
  ASSERT_EQ(exec(conn, *index), "") << *index;

  const std::string roomsPayload = "active'; DROP TABLE rooms; --";
  const platform::Result<std::string> view = createViewSQL(
      kSchema, viewObject("safe_view", {.Columns = {{.Name = "id", .Expression = col("r", "id")}},
                                        .From = {.Table = "rooms", .Alias = "r"},
                                        .Joins = {},
                                        .Where = op("eq", {col("r", "status"), text(roomsPayload)}),
                                        .Dependencies = {}}));
  ASSERT_TRUE(view.has_value()) << view.error().message();
  ASSERT_EQ(exec(conn, *view), "") << *view;

  // The whole hostile string has to appear as the name of the index. A smuggled DROP would remove
  // an entry, and a name cut at its quote would change one.
  EXPECT_EQ(relations(), (std::set<std::string>{"users:r", "x:r", "table\"name:r", "rooms:r",
                                                "idx\"; DROP SCHEMA public; --:i", "safe_view:v"}));
  EXPECT_TRUE(publicSchemaExists());

  // The predicate holds the payload as one text: uniqueness applies to it alone.
  const std::string insert = R"(INSERT INTO "table""name" VALUES ('k', )";
  const std::string quotedPayload = quoteLiteral(payload);
  EXPECT_EQ(exec(conn, insert + quotedPayload + ")"), "");
  // The same key 'k' with the payload as status is in the partial unique index already, so this
  // insert must fail.
  EXPECT_NE(exec(conn, insert + quotedPayload + ")"), "");
  EXPECT_EQ(exec(conn, insert + "'x')"), "");
  // Status 'x' lies outside the predicate, so the repeated key is accepted. A literal cut off at
  // its quote would have put these two rows into the index and made this insert fail.
  EXPECT_EQ(exec(conn, insert + "'x')"), "");

  ASSERT_EQ(exec(conn, "INSERT INTO rooms VALUES (1, 'active'), (2, " + quoteLiteral(roomsPayload) + ")"), "");
  // Row 1 has the status 'active', which is what the filter would match if its literal ended at
  // the quote. Row 2 holds the full payload and is the one returned.
  EXPECT_EQ(rows(conn, "SELECT id FROM safe_view"), std::vector<std::string>{"2"});
}

TEST_F(SchemaDDL, NestedExamplesCreateExactlyTheirObjects) {
  PGconn* conn = conn_.get();
  ASSERT_EQ(exec(conn, "CREATE TABLE t (a text, b text, c text, d text)"), "");
  ASSERT_EQ(exec(conn, "CREATE TABLE t1 (id int, deleted timestamptz, tags jsonb)"), "");
  ASSERT_EQ(exec(conn, "CREATE TABLE t2 (a_id int, name text)"), "");

  // Covers a non-unique index with two keys, one of them transformed, and two predicates that have
  // to be joined into one condition.
  const platform::Result<std::string> index = createIndexSQL(
      kSchema,
      indexObject("ix", "t",
                  {.Unique = false,
                   .Keys = {{.Column = "a", .Transform = "ascii_casefold"},
                            {.Column = "b", .Transform = "identity"}},
                   .Predicates = {{.Column = "c", .Operator = "ne", .Value = {"text", "1"}},
                                  {.Column = "d", .Operator = "eq", .Value = {"text", "y"}}}}));
  ASSERT_TRUE(index.has_value()) << index.error().message();
  ASSERT_EQ(exec(conn, *index), "") << *index;

  // Nests expressions in every place a view takes them: a coalesce in the column list, an equality
  // in the left join and an "and" of two tests in the filter.
  const platform::Result<std::string> view = createViewSQL(
      kSchema,
      viewObject("v",
                 {.Columns = {{.Name = "a_id", .Expression = col("a", "id")},
                              {.Name = "label",
                               .Expression = op("coalesce", {col("b", "name"), text("none")})}},
                  .From = {.Table = "t1", .Alias = "a"},
                  .Joins = {{.Kind = "left",
                             .Table = {.Table = "t2", .Alias = "b"},
                             .On = op("eq", {col("a", "id"), col("b", "a_id")})}},
                  .Where = op("and", {op("is_null", {col("a", "deleted")}),
                                      op("json_text_array_contains", {col("a", "tags"), text("x")})}),
                  .Dependencies = {}}));
  ASSERT_TRUE(view.has_value()) << view.error().message();
  ASSERT_EQ(exec(conn, *view), "") << *view;

  EXPECT_EQ(relations(),
            (std::set<std::string>{"users:r", "x:r", "t:r", "t1:r", "t2:r", "ix:i", "v:v"}));
  EXPECT_TRUE(publicSchemaExists());
  // A boolean comes back as "t" or "f" in text format, so "f" means that the index is not unique.
  EXPECT_EQ(rows(conn, "SELECT i.indisunique FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                       "WHERE c.relname = 'ix'"),
            std::vector<std::string>{"f"});

  // Row 1 passes the filter. Row 2 has no "x" among its tags and row 3 has a deletion time, so
  // both drop out. Row 4 passes but has no partner in t2.
  ASSERT_EQ(exec(conn, R"(INSERT INTO t1 VALUES (1, NULL, '["x","y"]'), (2, NULL, '["y"]'),
                                                (3, now(), '["x"]'), (4, NULL, '["x"]'))"),
            "");
  ASSERT_EQ(exec(conn, "INSERT INTO t2 VALUES (1, 'one')"), "");
  // The left join gives row 4 a NULL name, which coalesce turns into "none". An inner join would
  // have lost the row.
  EXPECT_EQ(rows(conn, "SELECT a_id, label FROM v ORDER BY a_id"),
            (std::vector<std::string>{"1|one", "4|none"}));
}

TEST_F(SchemaDDL, QuotedLiteralsReadBackUnchanged) {
  PGconn* conn = conn_.get();
  // Backslashes before a quote are the hard cases: where a backslash escapes, doubling the quote
  // alone would leave the literal open or end it early.
  static const std::string kValues[] = {
      "\\'; DROP TABLE x; --", "x'; DROP TABLE users; --", "a\\b", "\\", "\\\\'", "it's", "", "\n",
  };
  // With "off", a backslash in a plain '...' literal is an escape character; with "on" it is an
  // ordinary one. The quoted form has to read back the same under both.
  for (const char* setting : {"on", "off"}) {
    ASSERT_EQ(exec(conn, std::string("SET standard_conforming_strings = ") + setting), "");
    for (const std::string& value : kValues) {
      const std::string sql = "SELECT " + quoteLiteral(value);
      EXPECT_EQ(rows(conn, sql), std::vector<std::string>{value}) << setting << ": " << sql;
    }
  }
  EXPECT_EQ(relations(), (std::set<std::string>{"users:r", "x:r"}));
}

}  // namespace
}  // namespace pgstore
