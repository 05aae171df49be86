// Publishing as an application needs it: native types where every value is
// proven to come back identical, keys named after their tables, identity
// columns, defaults, foreign keys, key directions, the system columns gone,
// and every property not carried named; the conversions that do not hold keep
// their carriers and are named; foreign keys with violating rows.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "tests/cmd/command_support.h"
#include "tests/cmd/shop_for_publish.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;

// Writes small SQLite files, publishes them with qarn-stage into a schema of the test's own, and
// checks the exit status, the printed lines and what PostgreSQL then holds. stage() runs the
// loader with --schema put first; verify is a subcommand and leads the arguments, so those runs
// call RunStage directly. columnTypes() and constraints() read the catalogs through the schema's
// Text, whose result ends each field with a bar and each row with a newline. Several tests publish
// more than once into one schema, so the order of runs and their --replace and --bootstrap options
// decide what a later run finds.
class PublishCommand : public testing::Test {
 protected:
  void SetUp() override { QARN_REQUIRE_PG(); }

  Finished stage(std::vector<std::string> args) {
    args.insert(args.begin(), {"--schema", schema.Name()});
    return RunStage(args);
  }

  // "table.column" -> the published type, for every column of the schema.
  std::map<std::string, std::string> columnTypes() {
    // relkind 'r' leaves out views and indexes, attnum > 0 the system attributes such as ctid, and
    // NOT attisdropped the columns removed by ALTER TABLE, which keep their row in pg_attribute.
    // format_type with the modifier gives numeric(10,2) rather than plain numeric.
    std::istringstream lines(schema.Text(
        "SELECT c.relname || '.' || a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
        "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '" +
        schema.Name() + "' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped"));
    std::map<std::string, std::string> types;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t bar = line.find('|');
      // A line is "users.id|bigint|": 16 characters with the first bar at 8, so 16 - 8 - 2 = 6
      // characters from position 9 give "bigint" without the closing bar.
      types[line.substr(0, bar)] = line.substr(bar + 1, line.size() - bar - 2);
    }
    return types;
  }

  std::string constraints(const std::string& table, char type) {
    return schema.Text("SELECT conname FROM pg_constraint WHERE conrelid = '" + schema.Q(table) +
                       "'::regclass AND contype = '" + type + "' ORDER BY conname");
  }

  TempDir dir;
  Schema schema;
};

TEST_F(PublishCommand, TheShopBecomesASchemaAnApplicationCanUse) {
  const std::string db = dir.Path("shop.db");
  WriteShopForPublish(db);
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--publish", "--report", report, db});
  ASSERT_EQ(run.Status, 0) << run.Err << run.Out;

  const std::map<std::string, std::string> want{
      {"order_items.order_id", "bigint"},
      {"order_items.product_id", "bigint"},
      {"order_items.qty", "bigint"},
      {"orders.code", "text"},
      {"orders.id", "bigint"},
      {"orders.placed", "timestamp with time zone"},
      {"orders.status", "text"},
      {"orders.user_id", "bigint"},
      {"products.id", "bigint"},
      {"products.price", "numeric(10,2)"},
      {"products.sku", "text"},
      {"products.stock", "bigint"},
      {"users.active", "boolean"},
      {"users.born", "date"},
      {"users.created", "timestamp without time zone"},
      {"users.email", "text"},
      {"users.id", "bigint"},
      {"users.note", "text"},
  };
  // The maps are compared whole, so a leftover stage table or a system column in the schema would
  // add entries and fail the test.
  EXPECT_EQ(columnTypes(), want) << "native types, and no system column";
  EXPECT_EQ(constraints("users", 'p'), "users_pkey|\n");
  EXPECT_EQ(constraints("order_items", 'p'), "order_items_pkey|\n");
  EXPECT_EQ(constraints("order_items", 'f'), "order_items_order_id_fkey|\norder_items_product_id_fkey|\n");
  // The pattern has no % at its end, so the index definition must close with exactly these
  // columns, in this order and with DESC on the first.
  EXPECT_EQ(schema.Count("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + schema.Name() +
                         "' AND indexname = 'orders_recent' AND indexdef LIKE '%(placed DESC, user_id)'"),
            1);

  // The application's statements.
  EXPECT_EQ(schema.Text("INSERT INTO " + schema.Q("users") +
                        " (email) VALUES ('new@example.com') RETURNING id::text, active::text, note, "
                        "(created > now() AT TIME ZONE 'UTC' - interval '1 hour')::text"),
            "6|true|none|true|\n");
  // Order 7 refers to user 6, made by the insert before; these statements build on each other and
  // cannot be reordered.
  EXPECT_EQ(schema.Count("INSERT INTO " + schema.Q("orders") + " (user_id, placed) VALUES (6, now()) RETURNING id"), 7);
  EXPECT_EQ(schema.Text("SELECT status FROM " + schema.Q("orders") + " WHERE id = 7"), "new|\n");
  EXPECT_NE(schema.Refusal("INSERT INTO " + schema.Q("orders") + " (user_id, placed) VALUES (99, now())")
                .find("violates foreign key constraint \"orders_user_id_fkey\""),
            std::string::npos);
  // The statement needs the native types: NOT does not take a smallint, and numeric sums without
  // rounding noise. The 6 is 3 products times the 2 inactive users in the range.
  EXPECT_EQ(schema.Text("SELECT (sum(price * 2))::text, (count(*) FILTER (WHERE NOT u.active))::text FROM " +
                        schema.Q("products") + " p CROSS JOIN " + schema.Q("users") + " u WHERE u.id <= 4"),
            "451.92|6|\n");
  EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q("users") + " WHERE born + 1 = date '1990-02-02'"), 1);
  // The subquery sees the orders as they were when the DELETE began, 6 published and 1 inserted
  // above, which is why it still counts 7. The cascade shows only in the next statement.
  EXPECT_EQ(schema.Count("DELETE FROM " + schema.Q("users") + " WHERE id = 1 RETURNING (SELECT count(*) FROM " +
                         schema.Q("orders") + ")"),
            7);
  EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q("orders") + " WHERE user_id = 1"), 0) << "ON DELETE CASCADE";

  // Every conversion proven and said, and everything not carried named.
  for (const char* line : {
           "converted: users, column \"active\": smallint -> boolean, every value proven\n",
           "converted: users, column \"born\": text -> date, every value proven (format YYYY-MM-DD)\n",
           "converted: orders, column \"placed\": text -> timestamp with time zone, every value proven "
           "(format YYYY-MM-DD\"T\"HH24:MI:SS\"Z\")\n",
           "converted: products, column \"price\": double precision -> numeric(10,2), every value proven\n",
           "identity: users, column \"id\": GENERATED BY DEFAULT AS IDENTITY, next value 6\n",
           "identity: orders, column \"id\": GENERATED BY DEFAULT AS IDENTITY, next value 7\n",
           "foreign key: orders, orders_user_id_fkey to users\n",
           "not carried: check constraint \"CHECK (qty > 0)\" (table order_items): CHECK (qty > 0) is not carried "
           "(on column \"qty\")\n",
           "not carried: default code (table orders): DEFAULT lower(hex(randomblob(4))) is not carried: only "
           "constants are\n",
           "not carried: collation email (table users): COLLATE NOCASE is not carried: equality, ordering and LIKE "
           "in queries compare exactly; the unique index sqlite_autoindex_users_1 still folds ASCII case\n",
       }) {
    EXPECT_NE(run.Out.find(line), std::string::npos) << line << run.Out;
  }
  const json doc = json::parse(ReadText(report));
  ASSERT_EQ(doc["publication"].size(), 4u);
  const json& users = doc["publication"][3];
  EXPECT_EQ(users["table"], "users");
  EXPECT_EQ(users["identity"], json({{"column", "id"}, {"next", 6}}));
  EXPECT_EQ(users["conversions"][0]["column"], "active");
  EXPECT_EQ(users["conversions"][0]["converted"], true);
  bool check = false;
  for (const json& omitted : doc["not_carried"]) check = check || omitted["type"] == "check constraint";
  EXPECT_TRUE(check) << doc["not_carried"];
}

// Each conversion that does not give back every staged value keeps the
// carrier, and the summary names the column, the type, the count and the
// first row.
TEST_F(PublishCommand, AConversionThatDoesNotComeBackKeepsItsCarrier) {
  struct Case {
    std::string declared;
    std::vector<Bound> values;
    std::vector<std::string> asked;  // --type requests
    std::string carrier;
    std::string line;
  };
  // A value fails when converting it and back does not give the same value. As numeric(10,2),
  // 0.125 becomes 0.13 while 19.99 and 2.5 survive; 2024-02-30 is no date; 12:00+02:00 is the same
  // instant as 10:00+00:00, but its text cannot be rebuilt from the instant; PostgreSQL prints a
  // uuid in lower case, so capitals are lost. In the boolean case 2 and 7 fail, so the count is 2
  // and the first is row 3.
  const Case cases[] = {
      {"BOOLEAN", {std::int64_t{1}, std::int64_t{0}, std::int64_t{2}, std::int64_t{7}}, {}, "smallint",
       "not converted: t, column \"v\": kept as smallint, not boolean: 2 rows do not come back identical, the first "
       "row 3 (\"2\")"},
      {"DATE", {Text{"2024-01-05"}, Text{"2024/01/06"}}, {}, "text",
       "not converted: t, column \"v\": kept as text, not date: 1 rows do not come back identical, the first row 2 "
       "(\"2024/01/06\")"},
      {"DATE", {Text{"2024-02-30"}}, {}, "text",
       "not converted: t, column \"v\": kept as text, not date: 1 rows do not come back identical, the first row 1 "
       "(\"2024-02-30\")"},
      {"DATETIME", {Text{"2024-01-05 10:00:00"}, Text{"2024-01-05 10:00:00.5"}}, {}, "text",
       "not converted: t, column \"v\": kept as text, not timestamp without time zone: 1 rows do not come back "
       "identical, the first row 2 (\"2024-01-05 10:00:00.5\")"},
      {"TIMESTAMP", {Text{"2024-01-05 10:00:00+00:00"}, Text{"2024-01-05 12:00:00+02:00"}}, {}, "text",
       "not converted: t, column \"v\": kept as text, not timestamp with time zone: 1 rows do not come back "
       "identical, the first row 2 (\"2024-01-05 12:00:00+02:00\")"},
      {"DATETIME", {Text{"5 January 2024"}}, {}, "text",
       "not converted: t, column \"v\": kept as text, not timestamp: its first value \"5 January 2024\" is in no "
       "date or time format it knows"},
      {"DECIMAL(10,2)", {19.99, 0.125, 2.5}, {}, "double precision",
       "not converted: t, column \"v\": kept as double precision, not numeric(10,2): 1 rows do not come back "
       "identical, the first row 2 (\"0.125\")"},
      {"UUID", {Text{"0b9f5e1c-3c4d-4e7a-9a39-1d2c3b4a5f60"}, Text{"0B9F5E1C-3C4D-4E7A-9A39-1D2C3B4A5F61"}}, {},
       "text",
       "not converted: t, column \"v\": kept as text, not uuid: 1 rows do not come back identical, the first row 2 "
       "(\"0B9F5E1C-3C4D-4E7A-9A39-1D2C3B4A5F61\")"},
      {"REAL", {19.99, 0.125, 2.5}, {"t.v=numeric(10,2)"}, "double precision",
       "not converted: t, column \"v\": kept as double precision, not numeric(10,2): 1 rows do not come back "
       "identical, the first row 2 (\"0.125\")"},
      {"REAL", {1e300}, {"t.v=numeric(10,2)"}, "double precision",
       "not converted: t, column \"v\": kept as double precision, not numeric(10,2): 1 rows do not come back "
       "identical, the first row 1 (\"1e+300\")"},
      {"TEXT", {Text{"0b9f5e1c-3c4d-4e7a-9a39-1d2c3b4a5f60"}, Text{"0B9F5E1C-3C4D-4E7A-9A39-1D2C3B4A5F61"}},
       {"t.v=uuid"}, "text",
       "not converted: t, column \"v\": kept as text, not uuid: 1 rows do not come back identical, the first row 2 "
       "(\"0B9F5E1C-3C4D-4E7A-9A39-1D2C3B4A5F61\")"},
      {"INTEGER", {std::int64_t{1}}, {"t.v=uuid"}, "bigint",
       "not converted: t, column \"v\": kept as bigint, not uuid: 1 rows do not come back identical, the first row "
       "1 (\"1\")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string db = dir.Path("case" + std::to_string(++n) + ".db");
    {
      SQLiteFile file(db);
      file.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v " + c.declared + ")");
      std::vector<std::vector<Bound>> rows;
      for (const Bound& value : c.values) rows.push_back({value});
      // The insert leaves id out, so SQLite numbers the rows from 1 in the order of values, and
      // the row in a message is the position in the case.
      file.Insert("INSERT INTO t (v) VALUES (?)", rows);
    }
    // All cases publish a table t into one schema, so each after the first has to replace the
    // previous one's; --replace is also accepted when there is nothing to replace.
    std::vector<std::string> args{"--publish", "--replace"};
    for (const std::string& asked : c.asked) args.insert(args.end(), {"--type", asked});
    args.push_back(db);
    const Finished run = stage(args);
    // A conversion that does not hold is reported but is no failure: the run succeeds and
    // publishes every row in the carrier type.
    ASSERT_EQ(run.Status, 0) << run.Err << run.Out;
    EXPECT_NE(run.Out.find(c.line + "\n"), std::string::npos) << run.Out;
    EXPECT_EQ(columnTypes()["t.v"], c.carrier);
    EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q("t")), static_cast<std::int64_t>(c.values.size()));
  }
}

TEST_F(PublishCommand, AForeignKeyWithViolatingRowsIsNotValidOrRefusedWhenStrict) {
  const std::string db = dir.Path("orphans.db");
  {
    SQLiteFile file(db);
    file.Exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    file.Exec("CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id))");
    file.Exec("INSERT INTO parent VALUES (1), (2)");
    // Children 2 and 4 point to parents 3 and 4, which do not exist; child 3 has a null key, which
    // violates nothing, so 2 rows are in violation. SQLite accepts the orphans as long as foreign
    // key checks are not turned on for the connection.
    file.Exec("INSERT INTO child VALUES (1, 1), (2, 3), (3, NULL), (4, 4)");
  }
  // The strict run comes first: it has to leave the schema empty, which also lets the next run
  // publish without --replace.
  const Finished strict = stage({"--publish", "--strict-keys", db});
  EXPECT_EQ(strict.Status, 1);
  EXPECT_NE(strict.Err.find("publish failed, nothing published, every stage table dropped: foreign key "
                            "\"child_parent_id_fkey\" of table \"child\": 2 rows violate it (--strict-keys)"),
            std::string::npos)
      << strict.Err;
  EXPECT_TRUE(schema.Tables().empty());

  const Finished run = stage({"--publish", db});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("foreign key NOT VALID: child, child_parent_id_fkey to parent: 2 rows violate it\n"),
            std::string::npos)
      << run.Out;
  // convalidated stays false for a constraint added NOT VALID: PostgreSQL has not checked the rows
  // already there but checks each new one, so the insert with parent 9 below is refused.
  EXPECT_EQ(schema.Text("SELECT convalidated::text FROM pg_constraint WHERE conname = 'child_parent_id_fkey'"),
            "false|\n");
  EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q("child")), 4) << "the violating rows stay";
  EXPECT_NE(schema.Refusal("INSERT INTO " + schema.Q("child") + " VALUES (5, 9)").find("violates foreign key"),
            std::string::npos)
      << "new rows are held to the key";
}

TEST_F(PublishCommand, EveryNameClashIsFoundBeforeAnythingIsStaged) {
  const std::string db = dir.Path("shop.db");
  WriteShopForPublish(db);
  // One clash is with a table and one with a view, because --replace overcomes only the first.
  schema.Exec("CREATE TABLE " + schema.Q("users") + " (x int)");
  schema.Exec("CREATE VIEW " + schema.Q("orders") + " AS SELECT 1 AS x");
  for (const bool replace : {false, true}) {
    std::vector<std::string> args{"--publish", db};
    if (replace) args.insert(args.begin(), "--replace");
    const Finished run = stage(args);
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find("qarn-stage: table \"orders\": \"orders\" in schema \"" + schema.Name() +
                           "\" exists and is not a table\n"),
              std::string::npos)
        << run.Err;
    // The find has to succeed exactly when --replace is absent: with it, the existing table users
    // may be replaced and is no clash any more.
    EXPECT_EQ(run.Err.find("table \"users\": table \"users\" exists") != std::string::npos, !replace) << run.Err;
    EXPECT_NE(run.Err.find("qarn-stage: nothing staged: the publish cannot succeed\n"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out.find("staging"), std::string::npos) << run.Out;
    EXPECT_TRUE(schema.StageTables().empty());
  }
}

TEST_F(PublishCommand, ExactAndKeepSystemColumnsPublishTheCarriersAsStaged) {
  const std::string db = dir.Path("shop.db");
  WriteShopForPublish(db);
  const Finished run = stage({"--publish", "--exact", "--keep-system-columns", db, "users"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const auto types = columnTypes();
  // The same columns are boolean and date in the shop test, which runs without --exact; here they
  // keep the types they were staged in. at() throws when a column is missing.
  EXPECT_EQ(types.at("users.active"), "smallint");
  EXPECT_EQ(types.at("users.born"), "text");
  EXPECT_EQ(types.at("users._zem_backup_snapshot_id"), "uuid");
  EXPECT_EQ(types.at("users._zem_backup_source_ordinal"), "bigint");
  EXPECT_EQ(run.Out.find("converted:"), std::string::npos) << run.Out;
  EXPECT_EQ(constraints("users", 'p'), "users_pkey|\n");
}

TEST_F(PublishCommand, AnAskedTypeMustBeATypeOfTheServerAndAColumnOfTheTables) {
  const std::string db = dir.Path("shop.db");
  WriteShopForPublish(db);
  struct Case {
    std::string asked;
    int status;
    std::string message;
  };
  // A well-formed name of an unknown type exits with 1; a column that no table has and a text that
  // is no type name are usage errors and exit with 2. The third request carries SQL after the
  // type, and the run refuses the whole text as a type name and publishes nothing.
  const Case cases[] = {
      {"users.note=nosuchtype", 1, "qarn-stage: --type users.note=nosuchtype: type \"nosuchtype\" does not exist\n"},
      {"users.nope=text", 2, "qarn-stage: --type \"users.nope=text\": no such column among the tables\n"},
      {"users.note=text); DROP TABLE users; --", 2,
       "qarn-stage: --type \"users.note=text); DROP TABLE users; --\": type \"text); DROP TABLE users; --\" is not a "
       "PostgreSQL type name\n"},
  };
  for (const Case& c : cases) {
    const Finished run = stage({"--publish", "--type", c.asked, db});
    EXPECT_EQ(run.Status, c.status) << c.asked;
    EXPECT_NE(run.Err.find(c.message), std::string::npos) << run.Err;
    EXPECT_TRUE(schema.Tables().empty());
  }
}

// The publish is recorded in the bookkeeping; verify then compares the file
// with the published tables through the recorded conversions, and names the
// first row that differs once a value is changed in PostgreSQL.
TEST_F(PublishCommand, VerifyComparesTheFileWithWhatWasPublished) {
  const std::string db = dir.Path("shop.db");
  WriteShopForPublish(db);
  // Without --bootstrap there is no bookkeeping table: the publish itself succeeds with a note,
  // but verify then has no record to go by and exits with 1.
  const Finished notRecorded = stage({"--publish", db, "products"});
  ASSERT_EQ(notRecorded.Status, 0) << notRecorded.Err;
  EXPECT_NE(notRecorded.Out.find("publish not recorded: the bookkeeping table " + schema.Name() +
                                 "._zem_backup_sync_state is missing (--bootstrap creates it)\n"),
            std::string::npos)
      << notRecorded.Out;
  const Finished unverifiable = RunStage({"verify", "--schema", schema.Name(), db});
  EXPECT_EQ(unverifiable.Status, 1);
  EXPECT_NE(unverifiable.Err.find("qarn-stage: nothing to compare: the bookkeeping table " + schema.Name() +
                                  "._zem_backup_sync_state is missing\n"),
            std::string::npos)
      << unverifiable.Err;

  // --replace is needed because products was published above; --bootstrap creates the table that
  // lets this publish be recorded.
  const Finished run = stage({"--publish", "--replace", "--bootstrap", "--type", "products.price=numeric(10,2)", db});
  ASSERT_EQ(run.Status, 0) << run.Err;
  // Each row is joined into one text, and ORDER BY 1 sorts by it, thus by source table first. The
  // pattern checks only that the hash is 64 lower-case hex digits, so the test does not depend on
  // the exact bytes of the file.
  EXPECT_EQ(schema.Text("SELECT source_table || ' ' || physical_table || ' ' || row_count || ' ' || "
                        "(source_file_sha256 ~ '^[0-9a-f]{64}$') || ' ' || (manifest_json->>'name') FROM " +
                        schema.Q("_zem_backup_sync_state") + " ORDER BY 1"),
            "order_items order_items 8 true order_items|\norders orders 6 true orders|\n"
            "products products 3 true products|\nusers users 4 true users|\n");
  // The keys stand in jsonb's own order, shorter first and then by bytes: column, format and
  // target have six letters, carrier seven. Here only the conversions from text carry a format,
  // since the value has to be written back in it.
  EXPECT_EQ(schema.Text("SELECT conversions_json::text FROM " + schema.Q("_zem_backup_sync_state") +
                        " WHERE source_table = 'users'"),
            R"([{"column": "active", "target": "boolean", "carrier": "smallint"}, {"column": "created", "format": )"
            R"("YYYY-MM-DD HH24:MI:SS", "target": "timestamp without time zone", "carrier": "text"}, {"column": )"
            R"("born", "format": "YYYY-MM-DD", "target": "date", "carrier": "text"}]|)"
            "\n");

  const Finished equal = RunStage({"verify", "--schema", schema.Name(), db});
  EXPECT_EQ(equal.Status, 0) << equal.Err << equal.Out;
  for (const char* table : {"order_items: equal, 8 rows", "orders: equal, 6 rows", "products: equal, 3 rows",
                            "users: equal, 4 rows"}) {
    EXPECT_NE(equal.Out.find(table), std::string::npos) << table << "\n" << equal.Out;
  }

  struct Change {
    std::string sql;
    std::string line;
  };
  // Published values are taken back to the carrier before they are compared: active is a boolean
  // in PostgreSQL but shows as integer 1, and placed shows as text in its recorded format, one
  // second later than the file has it. The deleted row is the eighth and is named by both key
  // columns.
  const Change changes[] = {
      {"UPDATE " + schema.Q("users") + " SET active = NOT active WHERE id = 2",
       "users: differs: row 2 (id=2), column \"active\": SQLite integer \"0\", published integer \"1\"\n"},
      {"UPDATE " + schema.Q("products") + " SET price = 19.98 WHERE sku = 'tea'",
       "products: differs: row 1 (id=1), column \"price\": SQLite real \"4033fd70a3d70a3d\", published real "
       "\"4033fae147ae147b\"\n"},
      {"UPDATE " + schema.Q("orders") + " SET placed = placed + interval '1 second' WHERE id = 4",
       "orders: differs: row 4 (id=4), column \"placed\": SQLite text \"2024-02-04T12:30:00Z\", published text "
       "\"2024-02-04T12:30:01Z\"\n"},
      {"DELETE FROM " + schema.Q("order_items") + " WHERE order_id = 6",
       "order_items: differs: row 8 (order_id=6, product_id=3): not in the published table\n"},
  };
  for (const Change& change : changes) {
    // The changes add up, as none is undone; each is made to a different table, so its message
    // cannot be hidden by an earlier difference.
    schema.Exec(change.sql);
    const Finished differs = RunStage({"verify", "--schema", schema.Name(), db});
    EXPECT_EQ(differs.Status, 1);
    EXPECT_NE(differs.Out.find(change.line), std::string::npos) << change.line << differs.Out;
  }
}

TEST_F(PublishCommand, ASecondPublishSkipsTheUnchangedTablesAndReplacesTheChanged) {
  const std::string db = dir.Path("shop.db");
  WriteShopForPublish(db);
  ASSERT_EQ(stage({"--publish", "--bootstrap", db}).Status, 0);

  // No --replace is given although all four tables exist: unchanged tables are left where they
  // are, so they do not clash.
  const Finished again = stage({"--publish", db});
  EXPECT_EQ(again.Status, 0) << again.Err;
  EXPECT_NE(again.Err.find("every table is unchanged since its last publish: nothing staged"), std::string::npos)
      << again.Err;
  for (const char* table : {"order_items", "orders", "products", "users"}) {
    EXPECT_NE(again.Out.find(std::string(", not staged: ") + table + "\n"), std::string::npos) << again.Out;
  }

  {
    SQLiteFile file(db);
    // The new row changes the file but only one table in it, and the skipping goes by table: users
    // and orders still count as unchanged.
    file.Exec("INSERT INTO products (sku, price) VALUES ('spoon', 1.25)");
  }
  // products has changed and order_items refers to it, so both have to be made anew and clash with
  // the published ones, although order_items itself has the same rows as before.
  const Finished refused = stage({"--publish", db});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Err.find("table \"products\": table \"products\" exists"), std::string::npos) << refused.Err;
  EXPECT_NE(refused.Err.find("table \"order_items\": table \"order_items\" exists"), std::string::npos)
      << "its key to products is made again" << refused.Err;
  EXPECT_EQ(refused.Err.find("table \"users\""), std::string::npos) << refused.Err;

  const Finished replaced = stage({"--publish", "--replace", db});
  ASSERT_EQ(replaced.Status, 0) << replaced.Err << replaced.Out;
  EXPECT_NE(replaced.Out.find(", not staged: users\n"), std::string::npos) << replaced.Out;
  EXPECT_NE(replaced.Out.find(", not staged: orders\n"), std::string::npos) << replaced.Out;
  EXPECT_EQ(replaced.Out.find(", not staged: products\n"), std::string::npos) << replaced.Out;
  EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q("products")), 4);
  // Both keys of order_items must be back, including the one to orders, which was not staged this
  // time.
  EXPECT_EQ(constraints("order_items", 'f'), "order_items_order_id_fkey|\norder_items_product_id_fkey|\n");
  EXPECT_EQ(RunStage({"verify", "--schema", schema.Name(), db}).Status, 0);
}

// A table without a primary key is compared in the order of all its columns;
// a jsonb document is equal when the server finds the SQLite text the same
// document, although PostgreSQL keeps its own text of it.
TEST_F(PublishCommand, VerifyComparesTablesWithoutKeyAndJSONBDocuments) {
  const std::string db = dir.Path("log.db");
  {
    SQLiteFile file(db);
    file.Exec("CREATE TABLE log (at TEXT, doc JSON)");
    // The rows go in as b, a, B, but without a key they are compared in byte order of the columns:
    // B (0x42), a (0x61), b (0x62). The row with b, inserted first, is therefore row 3 in the
    // message at the end.
    file.Insert("INSERT INTO log VALUES (?, ?)", {{Text{"b"}, Text{R"({"z": 1,"a":[1,2]})"}},
                                                  {Text{"a"}, Text{R"({"k":"v"})"}},
                                                  {Text{"B"}, Null{}}});
  }
  const Finished run = stage({"--publish", "--bootstrap", "--jsonb", db});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("converted: log, column \"doc\": text -> jsonb, every value proven; PostgreSQL rewrites the "
                         "document text\n"),
            std::string::npos)
      << run.Out;
  // jsonb drops the spacing of the source and sorts the keys, so this text differs from the one in
  // SQLite, and verify below must still find the two equal.
  EXPECT_EQ(schema.Text("SELECT doc::text FROM " + schema.Q("log") + " WHERE at = 'b'"), R"({"a": [1, 2], "z": 1}|)"
                                                                                         "\n");
  const Finished equal = RunStage({"verify", "--schema", schema.Name(), db});
  EXPECT_EQ(equal.Status, 0) << equal.Err;
  EXPECT_NE(equal.Out.find("log: equal, 3 rows"), std::string::npos) << equal.Out;

  // The order of keys means nothing in jsonb but the order of array elements does, so [2, 1] makes
  // it another document.
  schema.Exec("UPDATE " + schema.Q("log") + " SET doc = '{\"a\": [2, 1], \"z\": 1}' WHERE at = 'b'");
  const Finished differs = RunStage({"verify", "--schema", schema.Name(), db});
  EXPECT_EQ(differs.Status, 1);
  EXPECT_NE(differs.Out.find("log: differs: row 3 in column order, column \"doc\": SQLite text "
                             "\"{\\\"z\\\": 1,\\\"a\\\":[1,2]}\", published text \"{\\\"a\\\": [2, 1], \\\"z\\\": 1}\"\n"),
            std::string::npos)
      << differs.Out;
}

}  // namespace
}  // namespace cmdtest
