// Tables that PostgreSQL cannot hold as they are fail alone, each with the
// reason, and the rest of the run goes on; a server error that arrives with
// the COPY's last line read names no row.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;

class TableLimits : public testing::Test {
 protected:
  void SetUp() override { QARN_REQUIRE_PG(); }

  Finished stage(std::vector<std::string> args) {
    args.insert(args.begin(), {"--schema", schema.Name(), "--drop", "--report", report});
    return RunStage(args);
  }

  const json& tableOf(const json& doc, const std::string& name) {
    for (const json& table : doc["tables"]) {
      if (table["name"] == name) return table;
    }
    ADD_FAILURE() << "no table " << name << " in the report";
    static const json none;
    return none;
  }

  TempDir dir;
  Schema schema;
  const std::string report = dir.Path("report.json");
};

std::string columnList(int count, const std::string& type) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? ", c" : "c") + std::to_string(i) + " " + type;
  return out;
}

TEST_F(TableLimits, ATableWiderThanAStageTableFailsAlone) {
  const std::string path = dir.Path("wide.db");
  SQLiteFile file(path);
  file.AddNumberedTable("numbers", 3);
  for (const int columns : {1599, 2000}) {
    const std::string name = "wide" + std::to_string(columns);
    file.Exec("CREATE TABLE " + name + " (" + columnList(columns, "INTEGER") + ")");
    file.Exec("INSERT INTO " + name + " (c1) VALUES (1)");
  }
  file.Close();

  const Finished run = stage({path});
  EXPECT_EQ(run.Status, 1) << run.Err;
  const json doc = json::parse(ReadText(report));
  EXPECT_EQ(tableOf(doc, "numbers")["state"], "verified");
  for (const int columns : {1599, 2000}) {
    const std::string name = "wide" + std::to_string(columns);
    const json& table = tableOf(doc, name);
    EXPECT_EQ(table["state"], "failed") << name;
    EXPECT_EQ(table["failure"]["message"], "table " + name + " has " + std::to_string(columns) +
                                               " columns; with the stage table's two system columns that is "
                                               "more than PostgreSQL's 1600");
  }
  EXPECT_TRUE(schema.Tables().empty());
}

// Row 3 of 10 is wider than a PostgreSQL page: the server refuses it as the
// COPY writes its buffered rows, when the line last read is another.
TEST_F(TableLimits, ARowTooBigForAPageNamesNoRow) {
  const std::string path = dir.Path("big_row.db");
  SQLiteFile file(path);
  constexpr int kColumns = 1100;  // 8 bytes each in bigint: more than a page holds
  file.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, " + columnList(kColumns, "INTEGER") + ")");
  for (int id = 1; id <= 10; ++id) file.Exec("INSERT INTO t (id) VALUES (" + std::to_string(id) + ")");
  std::string filled = "UPDATE t SET ";
  for (int i = 1; i <= kColumns; ++i) filled += (i > 1 ? ", c" : "c") + std::to_string(i) + " = " + std::to_string(i);
  file.Exec(filled + " WHERE id = 3");
  file.Close();

  const std::vector<std::string> pageOptions[] = {{}, {"--page-rows", "4"}};
  for (const std::vector<std::string>& pages : pageOptions) {
    std::vector<std::string> args = pages;
    args.push_back(path);
    const Finished run = stage(args);
    EXPECT_EQ(run.Status, 1) << run.Err;
    const json doc = json::parse(ReadText(report));
    const json& failure = tableOf(doc, "t")["failure"];
    EXPECT_TRUE(failure["message"].get<std::string>().starts_with("row is too big")) << failure;
    EXPECT_FALSE(failure.contains("row")) << failure;
  }
}

// A backend ended by an administrator in the middle of a COPY: the report
// carries the line the COPY had reached, which is no row's fault.
TEST_F(TableLimits, ATerminatedBackendNamesNoRow) {
  const std::string path = dir.Path("large.db");
  {
    SQLiteFile file(path);
    file.AddNumberedTable("large", 300'000);
  }
  Child loader({"--schema", schema.Name(), "--report", report, path}, {});
  // Ends the loader's backend if it is in a COPY; how many ended.
  const auto terminateCopy = [&] {
    return schema.Count("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                        "application_name = 'web_zem_qarn_sync' AND state = 'active' AND query LIKE 'COPY %' "
                        "AND datname = current_database()");
  };
  ASSERT_TRUE(pgtest::Eventually([&] { return terminateCopy() > 0; }, std::chrono::seconds(60))) << "no COPY seen";
  const Finished run = loader.Wait();
  EXPECT_EQ(run.Status, 1) << run.Err;
  const json doc = json::parse(ReadText(report));
  const json& table = tableOf(doc, "large");
  EXPECT_EQ(table["state"], "failed");
  EXPECT_FALSE(table["failure"].contains("row")) << table["failure"];
  EXPECT_TRUE(schema.StageTables().empty());
}

// The server's detail and hint come with its error.
TEST_F(TableLimits, AServerErrorShowsItsDetailAndHint) {
  const std::string path = dir.Path("small.db");
  SQLiteFile file(path);
  file.AddNumberedTable("numbers", 3);
  file.Close();
  ASSERT_EQ(RunStage({"--schema", schema.Name(), "--publish", path}).Status, 0);
  schema.Exec("CREATE VIEW " + schema.Q("numbered") + " AS SELECT id FROM " + schema.Q("numbers"));
  const Finished run = RunStage({"--schema", schema.Name(), "--publish", "--replace", path});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("(view " + schema.Name() + ".numbered depends on table " + schema.Name() +
                         ".numbers) (hint: Use DROP ... CASCADE to drop the dependent objects too.)"),
            std::string::npos)
      << run.Err;
}

}  // namespace
}  // namespace cmdtest
