// The torture database: every storage kind in the declared types, the
// extremes of each kind, NUL and invalid UTF-8 in text, several kinds in one
// column, a table without row id, odd and long names, an empty table, and
// NOCASE, partial and expression indexes. Every table is either staged with
// its restore digest proving it (equal, or different for a stated reason), or
// refused with the error naming its column and row; then the tables that
// stage are published, with their indexes, under their physical names.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;
using Rows = std::vector<std::vector<Bound>>;

constexpr const char* kEqual = "equal";

// What becomes of one table: restored with this verdict, or refused.
struct Expect {
  std::string restore;  // kEqual, or the one reason the restore digest differs; empty when refused
  std::string message;  // the store's error when refused
  std::string column;
  std::int64_t row = 0;  // 0: the error concerns the whole column
  bool messagePrefix = false;  // the message names the stage table: only its start is known
};

struct TortureTable {
  std::string name;
  std::string columns;  // the column definitions of CREATE TABLE, and anything after them
  Rows rows;
  Expect expect;
};

Expect refused(const std::string& message, const std::string& column, std::int64_t row) {
  return {"", message, column, row};
}

std::string mismatch(const std::string& kind, const std::string& table, const std::string& column,
                     const std::string& declared) {
  return "SQLite dynamic type \"" + kind + "\" is incompatible with projected column " + table + "." + column + " (" +
         declared + ")";
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

const std::string kMiB(1 << 20, 'q');
const std::string k63 = "t" + std::string(62, 'x');
const std::string k64 = "t" + std::string(63, 'x');

std::vector<TortureTable> tortureTables() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  return {
      {"integers", "v INTEGER", {{Null{}}, {std::int64_t{0}}, {most}, {least}}, {kEqual}},
      {"integer_gets_real", "v INTEGER", {{std::int64_t{1}}, {1.5}},
       refused(mismatch("real", "integer_gets_real", "v", "INTEGER"), "v", 2)},
      {"integer_gets_text", "v INTEGER", {{Text{"abc"}}},
       refused(mismatch("text", "integer_gets_text", "v", "INTEGER"), "v", 1)},
      {"integer_gets_blob", "v BIGINT", {{Null{}}, {Blob{"\x01"}}},
       refused(mismatch("blob", "integer_gets_blob", "v", "BIGINT"), "v", 2)},
      {"declared_bool", "v BOOL", {{std::int64_t{1}}},
       refused("unsupported SQLite declared type \"BOOL\" for declared_bool.v", "v", 0)},
      {"flags", "v BOOLEAN", {{std::int64_t{1}}, {std::int64_t{0}}, {Null{}}}, {kEqual}},
      {"flag_out_of_range", "v BOOLEAN", {{std::int64_t{1}}, {std::int64_t{40000}}},
       refused("parse integer: parsing \"40000\": value out of range", "v", 2)},
      // SQLite itself stores NaN as NULL, and -0.0 in a REAL column as 0.
      {"reals", "v REAL",
       {{1.5}, {inf}, {-inf}, {std::numeric_limits<double>::max()}, {std::numeric_limits<double>::denorm_min()},
        {nan}, {-0.0}},
       {kEqual}},
      {"real_gets_text", "v DOUBLE", {{Text{"x"}}}, refused(mismatch("text", "real_gets_text", "v", "DOUBLE"), "v", 1)},
      // Listed floating columns: an untyped one keeps -0.0 as SQLite stored it.
      {"qarn_space_rooms", "rooms_height, rooms_area NUMERIC", {{-0.0, std::int64_t{2}}, {1.25, 2.5}},
       {R"(integers in double precision column "rooms_area" (restored as reals))"}},
      {"numerics", "v NUMERIC", {{std::int64_t{12}}, {Null{}}}, {kEqual}},
      {"numeric_gets_real", "v DECIMAL", {{2.5}}, refused(mismatch("real", "numeric_gets_real", "v", "DECIMAL"), "v", 1)},
      {"blobs", "v BLOB", {{Blob{""}}, {Blob{std::string("\x00\x01\xff", 3)}}, {Blob{kMiB}}}, {kEqual}},
      {"blob_gets_text", "v BLOB", {{Text{"abc"}}}, refused(mismatch("text", "blob_gets_text", "v", "BLOB"), "v", 1)},
      {"texts", "v TEXT", {{Text{""}}, {Text{"it's \"quoted\""}}, {Text{"\xc3\xbcnic\xc3\xb6" "de \xf0\x9f\x99\x82"}},
                          {Text{kMiB}}},
       {kEqual}},
      {"text_with_nul", "v TEXT", {{Text{"ok"}}, {Text{std::string("a\0b", 3)}}},
       refused("invalid byte sequence for encoding \"UTF8\": 0x00", "v", 2)},
      {"text_invalid_utf8", "v VARCHAR(10)", {{Text{"a\xff" "b"}}},
       refused("invalid byte sequence for encoding \"UTF8\": 0xff", "v", 1)},
      {"text_gets_integer", "v DATETIME", {{Text{"2024-01-01"}}, {std::int64_t{5}}},
       refused(mismatch("integer", "text_gets_integer", "v", "DATETIME"), "v", 2)},
      {"untyped", "v", {{Text{"a"}}, {std::int64_t{5}}}, refused(mismatch("integer", "untyped", "v", ""), "v", 2)},
      // Every kind in the one column of the service's parameters, through the value envelope.
      {"_params", "key TEXT, value JSON",
       {{Text{"a"}, std::int64_t{1000}}, {Text{"b"}, 1.5}, {Text{"c"}, Text{R"({"meta":{"appName":"QARN"}})"}},
        {Text{"d"}, Blob{std::string("\x00\x01\xff", 3)}}, {Text{"e"}, Null{}}},
       {kEqual}},
      {"another_table", "value JSON", {{Text{R"({"a":  1})"}}}, {kEqual}},
      {"sys_auth_api_clients", "id INTEGER PRIMARY KEY, api_clients_scopes JSON",
       {{std::int64_t{1}, Text{R"(["backup","schema:read"])"}}},
       {R"(jsonb column "api_clients_scopes" (PostgreSQL's document text))"}},
      {"qarn_space_room_virtuals", "room_virtuals_members JSON", {{Text{"[1]"}}, {Text{"{bad"}}},
       refused("invalid input syntax for type json", "room_virtuals_members", 2)},
      {"keyed", "a TEXT, b INTEGER, c TEXT, PRIMARY KEY (a, b)) WITHOUT ROWID --",
       {{Text{"y"}, std::int64_t{2}, Text{"later"}}, {Text{"x"}, std::int64_t{1}, Text{"first"}},
        {Text{"x"}, std::int64_t{-1}, Text{"before"}}},
       {kEqual}},
      {"we\"ird ta'ble", "\"co\"\"l umn\" TEXT", {{Text{"odd"}}}, {kEqual}},
      {k63, "v TEXT", {{Text{"63"}}}, {kEqual}},
      {k64, "v TEXT", {{Text{"64"}}}, {kEqual}},
      {"_zem_backup_sneaky", "v TEXT", {{Text{"reserved"}}}, {kEqual}},
      {"empty", "v TEXT", {}, {kEqual}},
      // SQLite lets a key column of a table with row id hold NULL; the stage table's key does not.
      {"null_key", "k TEXT PRIMARY KEY, v TEXT", {{Text{"a"}, Text{"x"}}, {Null{}, Text{"y"}}},
       {"", "null value in column \"k\" of relation \"_zem_backup_stage_table_", "k", 2, true}},
  };
}

class Torture : public testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    SQLiteFile file(db);
    for (const TortureTable& table : tortureTables()) {
      file.Exec("CREATE TABLE " + quoted(table.name) + " (" + table.columns + ")");
      if (table.rows.empty()) continue;
      const std::string marks = table.rows[0].size() == 1 ? "?" : table.rows[0].size() == 2 ? "?, ?" : "?, ?, ?";
      file.Insert("INSERT INTO " + quoted(table.name) + " VALUES (" + marks + ")", table.rows);
    }
    file.Exec("CREATE INDEX odd_nocase ON \"we\"\"ird ta'ble\" (\"co\"\"l umn\" COLLATE NOCASE)");
    file.Exec("CREATE UNIQUE INDEX keyed_partial ON keyed (c) WHERE a = 'x'");
    file.Exec("CREATE INDEX texts_length ON texts (length(v))");
  }

  Finished stage(std::vector<std::string> args) {
    args.insert(args.begin(), {"--schema", schema.Name(), "--page-rows", "2"});
    return RunStage(args);
  }

  TempDir dir;
  const std::string db = dir.Path("torture.db");
  Schema schema;
};

TEST_F(Torture, EveryTableIsProvenOrRefusedWithItsColumnAndRow) {
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--report", report, db});
  EXPECT_EQ(run.Status, 1) << run.Err;
  const json doc = json::parse(ReadText(report));
  std::map<std::string, json> byName;
  for (const json& table : doc["tables"]) byName[table["name"]] = table;

  for (const TortureTable& table : tortureTables()) {
    SCOPED_TRACE(table.name);
    ASSERT_TRUE(byName.contains(table.name));
    const json& got = byName[table.name];
    EXPECT_EQ(got["rows"], table.rows.size());
    if (table.expect.restore.empty()) {
      EXPECT_EQ(got["state"], "failed");
      const json failure = got.value("failure", json::object());
      const std::string message = failure.value("message", "");
      if (table.expect.messagePrefix) {
        EXPECT_TRUE(message.starts_with(table.expect.message)) << message;
      } else {
        EXPECT_EQ(message, table.expect.message);
      }
      EXPECT_EQ(failure.value("column", ""), table.expect.column);
      EXPECT_EQ(failure.value("row", std::int64_t{0}), table.expect.row);
      continue;
    }
    EXPECT_EQ(got["state"], "verified");
    if (table.expect.restore == kEqual) {
      EXPECT_EQ(got.value("restore_sha256", ""), got["content_sha256"]);
      EXPECT_EQ(got.value("restore_may_differ", json()), json::array());
    } else {
      EXPECT_NE(got.value("restore_sha256", ""), got["content_sha256"]);
      EXPECT_EQ(got.value("restore_may_differ", json()), json::array({table.expect.restore}));
    }
  }
  EXPECT_EQ(byName[k63]["physical"], k63);
  EXPECT_TRUE(byName[k64]["physical"].get<std::string>().starts_with("src_"));
  EXPECT_EQ(byName[k64]["physical"].get<std::string>().size(), 36u);
  EXPECT_TRUE(byName["_zem_backup_sneaky"]["physical"].get<std::string>().starts_with("src_"));

  bool expressionIndexNamed = false;
  for (const json& omitted : doc["not_carried"]) expressionIndexNamed |= omitted["name"] == "texts_length";
  EXPECT_TRUE(expressionIndexNamed) << doc["not_carried"].dump();
  // Only the verified tables remain, each as its stage table.
  std::size_t verified = 0;
  for (const TortureTable& table : tortureTables()) verified += table.expect.restore.empty() ? 0 : 1;
  EXPECT_EQ(schema.StageTables().size(), verified);
}

TEST_F(Torture, TheTablesThatStageArePublishedWithTheirIndexes) {
  std::vector<std::string> args{"--publish", db};
  for (const TortureTable& table : tortureTables()) {
    if (!table.expect.restore.empty()) args.push_back(table.name);
  }
  const Finished run = stage(args);
  ASSERT_EQ(run.Status, 0) << run.Err << run.Out;
  EXPECT_TRUE(schema.StageTables().empty());
  const std::vector<std::string> tables = schema.Tables();
  for (const std::string& name : {std::string("we\"ird ta'ble"), k63, std::string("keyed"), std::string("_params")}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), name), tables.end()) << name;
  }
  EXPECT_EQ(schema.Count("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + schema.Name() +
                         "' AND indexname IN ('odd_nocase', 'keyed_partial')"),
            2);
  // What PostgreSQL holds: negative zero, the int64 extremes, the key order of a table without row id.
  EXPECT_EQ(schema.Text("SELECT rooms_height::text FROM " + schema.Q("qarn_space_rooms") +
                        " ORDER BY _zem_backup_source_ordinal"),
            "-0|\n1.25|\n");
  EXPECT_EQ(schema.Text("SELECT v::text FROM " + schema.Q("integers") + " WHERE v IS NOT NULL ORDER BY "
                        "_zem_backup_source_ordinal"),
            "0|\n9223372036854775807|\n-9223372036854775808|\n");
  EXPECT_EQ(schema.Text("SELECT c FROM " + schema.Q("keyed") + " ORDER BY _zem_backup_source_ordinal"),
            "before|\nfirst|\nlater|\n");
}

}  // namespace
}  // namespace cmdtest
