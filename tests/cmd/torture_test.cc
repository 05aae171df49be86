// qarn-stage on the torture database (tests/cmd/torture_db.h): every table is
// either staged with its restore digest proving it (equal, or different for a
// stated reason), or refused with the error naming its column and row (before
// staging when a column cannot be carried); then
// the tables that stage are published, with their indexes, under their
// physical names.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/cmd/command_support.h"
#include "tests/cmd/torture_db.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;

// Each test gets a temporary directory, a freshly written torture database and a schema, so the
// two tests share no state. SetUp writes the file only after the QARN_REQUIRE_PG check.
class Torture : public testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    WriteTortureDatabase(db);
  }

  // The options go in front of the caller's arguments, so the database path and the table names
  // stay last. Two rows a page makes tables such as "integers", with its 4 rows, need more than
  // one page.
  Finished stage(std::vector<std::string> args) {
    args.insert(args.begin(), {"--schema", schema.Name(), "--page-rows", "2"});
    return RunStage(args);
  }

  // Must stay declared before db, whose initializer calls dir.Path: members are initialized in the
  // order of their declaration.
  TempDir dir;
  const std::string db = dir.Path("torture.db");
  Schema schema;
};

// Some tables are meant to be refused, so the run ends with status 1, yet it must still write a
// complete report with an entry for those tables too.
TEST_F(Torture, EveryTableIsProvenOrRefusedWithItsColumnAndRow) {
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--report", report, db});
  EXPECT_EQ(run.Status, 1) << run.Err;
  const json doc = json::parse(ReadText(report));
  std::map<std::string, json> byName;
  for (const json& table : doc["tables"]) byName[table["name"]] = table;

  for (const TortureTable& table : TortureTables()) {
    SCOPED_TRACE(table.name);
    // Checked before the lookup because operator[] on the map would add a null entry for a name
    // the report lacks.
    ASSERT_TRUE(byName.contains(table.name));
    const json& got = byName[table.name];
    EXPECT_EQ(got["rows"], table.rows.size());
    // An empty restore verdict marks a table that must not stage. "text_with_nul" has to be
    // "refused" at column v, row 2; "null_key" gets as far as the server and has to be "failed" at
    // column k, row 2.
    if (table.expect.restore.empty()) {
      EXPECT_EQ(got["state"], table.expect.beforeStaging ? "refused" : "failed");
      const json failure = got.value("failure", json::object());
      const std::string message = failure.value("message", "");
      if (table.expect.messagePrefix) {
        EXPECT_TRUE(message.starts_with(table.expect.message)) << message;
      } else {
        EXPECT_EQ(message, table.expect.message);
      }
      // A failure without a column or row reads as "" and 0, the values Expect uses when there is
      // none to name.
      EXPECT_EQ(failure.value("column", ""), table.expect.column);
      EXPECT_EQ(failure.value("row", std::int64_t{0}), table.expect.row);
      continue;
    }
    EXPECT_EQ(got["state"], "verified");
    // The default for a missing difference list is JSON null, which does not equal an empty array,
    // so an equal table must state its empty list.
    if (table.expect.restore == kEqual) {
      EXPECT_EQ(got.value("restore_sha256", ""), got["content_sha256"]);
      EXPECT_EQ(got.value("restore_differences", json()), json::array());
    } else {
      // Exactly one reason is accepted. "integer_gets_real" holds 1 and 1.5: its integer 1 comes
      // back as a real, which changes the digest and gives that single reason.
      EXPECT_NE(got.value("restore_sha256", ""), got["content_sha256"]);
      EXPECT_EQ(got.value("restore_differences", json()), json::array({table.expect.restore}));
    }
  }
  // The 63-byte name is kept. The 64-byte one becomes "src_" and 32 more characters, 36 in all,
  // and a short name is replaced the same way when it starts with the reserved "_zem_backup_".
  EXPECT_EQ(byName[kName63Bytes]["physical"], kName63Bytes);
  EXPECT_TRUE(byName[kName64Bytes]["physical"].get<std::string>().starts_with("src_"));
  EXPECT_EQ(byName[kName64Bytes]["physical"].get<std::string>().size(), 36u);
  EXPECT_TRUE(byName["_zem_backup_sneaky"]["physical"].get<std::string>().starts_with("src_"));

  std::map<std::string, std::string> notCarried;
  for (const json& omitted : doc["not_carried"]) notCarried[omitted["name"]] = omitted["reason"];
  for (const TortureIndex& index : TortureIndexes()) {
    // For an index the report does not list, operator[] yields "", which is also what TortureIndex
    // holds for a carried index, so one comparison covers both kinds.
    EXPECT_EQ(notCarried[index.name], index.notCarried) << index.name << ": " << doc["not_carried"];
  }
  // Only the verified tables remain, each as its stage table.
  std::size_t verified = 0;
  for (const TortureTable& table : TortureTables()) verified += table.expect.restore.empty() ? 0 : 1;
  EXPECT_EQ(schema.StageTables().size(), verified);
}

TEST_F(Torture, TheTablesThatStageArePublishedWithTheirIndexes) {
  // The system columns are kept because the queries at the end sort by _zem_backup_source_ordinal.
  std::vector<std::string> args{"--publish", "--keep-system-columns", db};
  for (const TortureTable& table : TortureTables()) {
    // Naming the tables leaves out those that are refused, which lets this run end with status 0.
    if (!table.expect.restore.empty()) args.push_back(table.name);
  }
  const Finished run = stage(args);
  ASSERT_EQ(run.Status, 0) << run.Err << run.Out;
  EXPECT_TRUE(schema.StageTables().empty());
  const std::vector<std::string> tables = schema.Tables();
  for (const std::string& name : {std::string("we\"ird ta'ble"), kName63Bytes, std::string("keyed"), std::string("_params")}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), name), tables.end()) << name;
  }
  for (const TortureIndex& index : TortureIndexes()) {
    if (!index.notCarried.empty()) continue;
    EXPECT_EQ(schema.Count("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + schema.Name() +
                           "' AND indexname = '" + index.name + "'"),
              1)
        << index.name;
  }
  // What PostgreSQL holds: negative zero, the int64 extremes, the key order of a table without row id.
  EXPECT_EQ(schema.Text("SELECT rooms_height::text FROM " + schema.Q("qarn_space_rooms") +
                        " ORDER BY _zem_backup_source_ordinal"),
            "-0|\n1.25|\n");
  // The NULL row is filtered out; the other three come back in the order they were inserted.
  EXPECT_EQ(schema.Text("SELECT v::text FROM " + schema.Q("integers") + " WHERE v IS NOT NULL ORDER BY "
                        "_zem_backup_source_ordinal"),
            "0|\n9223372036854775807|\n-9223372036854775808|\n");
  // The rows went in as (y, 2), (x, 1), (x, -1). A table without row id is read in key order, so
  // the ordinals follow (x, -1), (x, 1), (y, 2).
  EXPECT_EQ(schema.Text("SELECT c FROM " + schema.Q("keyed") + " ORDER BY _zem_backup_source_ordinal"),
            "before|\nfirst|\nlater|\n");
}

}  // namespace
}  // namespace cmdtest
