// Runs of qarn-stage against the test server: kept, dropped and published
// stage tables, the summary and the report, a publish that must not happen,
// a second loader on the same schema, and cancelling in the middle of a table.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// gtest builds a new fixture for each test, so each has its own TempDir and Schema objects, and
// the checks look only at what the test's own runs did in that schema.
class StagingCommand : public testing::Test {
 protected:
  void SetUp() override { QARN_REQUIRE_PG(); }

  // Two tables, a NOCASE index, a view (not carried), and a jsonb column
  // whose text PostgreSQL normalises.
  std::string sampleDatabase(const std::string& name, std::int64_t rows = 5) {
    // The SQLiteFile closes its connection when this function returns, so the run that is given
    // the path meets no open writer. The row count can be varied to tell one database from another
    // by its contents.
    const std::string path = dir.Path(name);
    SQLiteFile file(path);
    file.AddNumberedTable("numbers", rows);
    file.Exec("CREATE INDEX numbers_note ON numbers (note COLLATE NOCASE)");
    file.Exec("CREATE TABLE sys_auth_api_clients (id INTEGER PRIMARY KEY, api_clients_scopes JSON)");
    // The array has no space after its comma, while jsonb prints one: ["backup", "schema:read"].
    // The value is the same and the text is not, which is what the restore check has to report.
    file.Exec(R"(INSERT INTO sys_auth_api_clients VALUES (1, '["backup","schema:read"]'))");
    file.Exec("CREATE VIEW numbered AS SELECT id FROM numbers");
    return path;
  }

  Finished stage(std::vector<std::string> args) {
    // The option goes in front so that the database path and the table names stay last, in the
    // order the test gave them.
    args.insert(args.begin(), {"--schema", schema.Name()});
    return RunStage(args);
  }

  std::string snapshotOf(const std::string& table) {
    // DISTINCT folds the rows into one line per snapshot id. A table loaded by a single run
    // therefore gives exactly "<id>|\n", and a mixture of two runs would give two lines and fail
    // the comparison.
    return schema.Text("SELECT DISTINCT _zem_backup_snapshot_id::text FROM " + schema.Q(table));
  }

  TempDir dir;
  Schema schema;
};

// A final newline adds no empty element: "a\nb\n" gives two lines, so counting back from the end
// reaches the last printed text.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(StagingCommand, KeepsTheVerifiedStageTablesAndReportsThem) {
  const std::string db = sampleDatabase("sample.db");
  const std::string report = dir.Path("report.json");
  // Carried as jsonb, PostgreSQL's text of the document comes back in place of the source text.
  const Finished run =
      stage({"--report", report, "--carrier", "sys_auth_api_clients.api_clients_scopes=jsonb", db});
  ASSERT_EQ(run.Status, 0) << run.Err << run.Out;

  const std::vector<std::string> stages = schema.StageTables();
  // Fatal, because stages[0] and stages[1] are read below.
  ASSERT_EQ(stages.size(), 2u);
  const std::vector<std::string> out = lines(run.Out);
  ASSERT_GE(out.size(), 2u);
  // The last two lines of the output name the stage tables. They are sorted because their printed
  // order is not part of the check; the comparison relies on StageTables returning its names
  // sorted.
  std::vector<std::string> printed{out.end() - 2, out.end()};
  std::sort(printed.begin(), printed.end());
  EXPECT_EQ(printed, (std::vector<std::string>{schema.Name() + "." + stages[0], schema.Name() + "." + stages[1]}));
  EXPECT_NE(run.Out.find("not carried: view numbered (table numbered): "), std::string::npos) << run.Out;

  const json doc = json::parse(ReadText(report));
  EXPECT_EQ(doc["exit_status"], 0);
  EXPECT_EQ(doc["schema"], schema.Name());
  EXPECT_EQ(doc["published"], false);
  ASSERT_EQ(doc["tables"].size(), 2u);
  const json& numbers = doc["tables"][0];
  EXPECT_EQ(numbers["name"], "numbers");
  EXPECT_EQ(numbers["rows"], 5);
  EXPECT_EQ(numbers["state"], "verified");
  EXPECT_EQ(numbers["fate"], "kept");
  EXPECT_EQ(numbers["restore_equal"], true);
  // With no converted column, the digest of what PostgreSQL would give back equals the digest of
  // the source content.
  EXPECT_EQ(numbers["restore_sha256"], numbers["content_sha256"]);
  EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q(numbers["stage"])), 5);
  EXPECT_EQ(snapshotOf(numbers["stage"]), doc["snapshot"].get<std::string>() + "|\n");
  const json& clients = doc["tables"][1];
  EXPECT_EQ(clients["name"], "sys_auth_api_clients");
  // A difference in the text does not fail the table: the run has ended with status 0, and the
  // report names the column and how many documents changed.
  EXPECT_EQ(clients["restore_equal"], false);
  EXPECT_EQ(clients["restore_differences"],
            json::array({R"(jsonb column "api_clients_scopes": 1 document in PostgreSQL's text, proven the same JSON value)"}));
  EXPECT_EQ(doc["not_carried"][0]["name"], "numbered");
  EXPECT_EQ(doc["not_carried"][0]["type"], "view");

  // The summary row of each table: rows, the short digest, the restore verdict, the outcome.
  const std::string digest = numbers["content_sha256"].get<std::string>().substr(0, 12);
  // The summary shows only the first 12 characters of the digest, followed by two spaces and the
  // verdict.
  EXPECT_NE(run.Out.find(digest + "  equal"), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find(R"(differs: jsonb column "api_clients_scopes": 1 document in PostgreSQL's text, proven the same JSON value  verified, kept)"),
            std::string::npos)
      << run.Out;
}

TEST_F(StagingCommand, EachTableReportsTheSizeOfItsOwnStageTable) {
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--report", report, sampleDatabase("sizes.db", 2000)});
  ASSERT_EQ(run.Status, 0) << run.Err << run.Out;
  const json doc = json::parse(ReadText(report));
  ASSERT_EQ(doc["tables"].size(), 2u);
  std::vector<std::int64_t> sizes;
  for (const json& table : doc["tables"]) {
    const std::string stage = table["stage"];
    // The quoted name stands inside an SQL string, and the cast to regclass resolves it to the
    // table. The size counts the indexes and TOAST data as well as the rows.
    sizes.push_back(schema.Count("SELECT pg_total_relation_size('" + schema.Q(stage) + "'::regclass)"));
    // A missing "bytes" reads as null and fails the comparison without throwing.
    EXPECT_EQ(table.value("bytes", json()), sizes.back()) << table["name"];
  }
  // With 2000 rows against one, the sizes must differ. If they were equal, a report that swapped
  // the two tables' sizes would still pass the loop above.
  EXPECT_GT(sizes[0], sizes[1]) << "the tables' sizes cannot tell them apart";
}

TEST_F(StagingCommand, AReportThatCannotBeWrittenFailsTheRun) {
  // The parent folder is never created, so opening the report fails. The tables can still be
  // staged, and the empty schema at the end shows that --drop was carried out all the same.
  const std::string report = dir.Path("no-such-folder/report.json");
  const Finished run = stage({"--drop", "--report", report, sampleDatabase("sample.db")});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("qarn-stage: write report " + report + ": No such file or directory\n"), std::string::npos)
      << run.Err;
  EXPECT_TRUE(schema.Tables().empty());
}

TEST_F(StagingCommand, DropLeavesNothingBehind) {
  const Finished run = stage({"--drop", sampleDatabase("sample.db"), "numbers"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("verified, dropped"), std::string::npos) << run.Out;
  EXPECT_TRUE(schema.Tables().empty());
}

TEST_F(StagingCommand, PublishReplacesAnExistingTableOnlyWhenAsked) {
  const std::string db = sampleDatabase("sample.db");
  const std::string report = dir.Path("report.json");
  // The snapshot checks read _zem_backup_snapshot_id from the published table, so the publishing
  // runs whose tables they inspect keep the system columns.
  const Finished first = stage({"--publish", "--keep-system-columns", "--report", report, db});
  ASSERT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(schema.Tables(), (std::vector<std::string>{"numbers", "sys_auth_api_clients"}));
  // The NOCASE index is expected in PostgreSQL as an expression index over translate(note, ...),
  // under the name it had in SQLite.
  EXPECT_EQ(schema.Count("SELECT count(*) FROM pg_indexes WHERE schemaname = '" + schema.Name() +
                         "' AND indexname = 'numbers_note' AND indexdef LIKE '%translate(note%'"),
            1);
  const std::string firstSnapshot = json::parse(ReadText(report))["snapshot"];
  EXPECT_EQ(snapshotOf("numbers"), firstSnapshot + "|\n");

  const Finished refused = stage({"--publish", db, "numbers"});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_NE(refused.Err.find("qarn-stage: table \"numbers\": table \"numbers\" exists in schema \"" + schema.Name() +
                             "\" (--replace replaces it)\nqarn-stage: nothing staged: the publish cannot succeed\n"),
            std::string::npos)
      << refused.Err;
  EXPECT_EQ(schema.Tables(), (std::vector<std::string>{"numbers", "sys_auth_api_clients"}));
  // The unchanged id shows that the refused run left the rows of the first one in place; the table
  // name alone could not show it.
  EXPECT_EQ(snapshotOf("numbers"), firstSnapshot + "|\n");

  const Finished replaced =
      stage({"--publish", "--replace", "--keep-system-columns", "--report", report, db, "numbers"});
  EXPECT_EQ(replaced.Status, 0) << replaced.Err;
  EXPECT_EQ(snapshotOf("numbers"), json::parse(ReadText(report))["snapshot"].get<std::string>() + "|\n");
  // Both runs load the same five rows, so a row count could not tell the new table from the old
  // one. Only the snapshot id can.
  EXPECT_NE(snapshotOf("numbers"), firstSnapshot + "|\n");
  EXPECT_TRUE(schema.StageTables().empty());
}

TEST_F(StagingCommand, PublishWithATableThatFailsLeavesThePhysicalTablesAsTheyWere) {
  const std::string report = dir.Path("report.json");
  // The first run publishes five rows in numbers and the second database holds seven, so a later
  // count of 5 means that the old table is still there.
  ASSERT_EQ(stage({"--publish", "--keep-system-columns", "--report", report, sampleDatabase("first.db")}).Status, 0);
  const std::string firstSnapshot = json::parse(ReadText(report))["snapshot"];

  const std::string second = sampleDatabase("second.db", 7);
  {
    // Opens the file sampleDatabase has already written and adds a third table. The block closes
    // the connection before the run starts.
    SQLiteFile file(second);
    file.Exec("CREATE TABLE flags (id INTEGER PRIMARY KEY, flag JSON)");
    // SQLite does not check a column declared JSON, so it stores 'yes' as plain text. The jsonb
    // carrier makes PostgreSQL parse it, and row 2 fails.
    file.Exec("INSERT INTO flags VALUES (1, '{\"a\":1}'), (2, 'yes')");
  }
  // The server refuses the second document while the table is staged.
  const Finished run =
      stage({"--publish", "--replace", "--report", report, "--carrier", "flags.flag=jsonb", second});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Out.find("failed: table flags, column \"flag\", row 2: invalid input syntax for type json"),
            std::string::npos)
      << run.Out;
  // The list has no flags table and no stage table.
  EXPECT_EQ(schema.Tables(), (std::vector<std::string>{"numbers", "sys_auth_api_clients"}));
  EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q("numbers")), 5);
  EXPECT_EQ(snapshotOf("numbers"), firstSnapshot + "|\n");
  const json doc = json::parse(ReadText(report));
  EXPECT_EQ(doc["published"], false);
  EXPECT_EQ(doc.value("error", ""), "a table failed: nothing published, every stage table dropped");
  // flags was created last but is expected first, so the report does not follow the order of
  // creation.
  EXPECT_EQ(doc["tables"][0]["name"], "flags");
  // An absent failure becomes an empty object, and the checks below then fail on their default
  // values without throwing.
  const json failure = doc["tables"][0].value("failure", json::object());
  EXPECT_EQ(failure.value("message", ""), "invalid input syntax for type json");
  EXPECT_EQ(failure.value("column", ""), "flag");
  EXPECT_EQ(failure.value("row", 0), 2);
  // Publishing is all or nothing: one failed table costs the others their stage tables too.
  EXPECT_EQ(doc["tables"][1]["fate"], "dropped");
}

// Bytes that are not UTF-8 would not survive the envelope of the parameters
// column: the table is refused before staging, naming that value's row.
TEST_F(StagingCommand, TextThatIsNotUTF8IsRefusedInTheParametersColumn) {
  const std::string db = dir.Path("params.db");
  {
    SQLiteFile file(db);
    file.Exec("CREATE TABLE _params (key TEXT, value JSON)");
    // The byte 0xFF occurs nowhere in valid UTF-8. It is bound as text unchanged, so the file
    // really holds the bad value. The table has no primary key of its own, so SQLite numbers the
    // rows 1 and 2, and the row and the row id in the message agree.
    file.Insert("INSERT INTO _params VALUES (?, ?)", {{Text{"ok"}, Text{"fine"}}, {Text{"bad"}, Text{"a\xff"}}});
  }
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--report", report, db});
  EXPECT_EQ(run.Status, 1) << run.Err;
  EXPECT_EQ(json::parse(ReadText(report))["tables"][0].value("failure", json()),
            json({{"message", "cannot be carried: column \"value\": 1 text PostgreSQL cannot hold, the first in row 2 "
                              "(row id 2): bytes that are not UTF-8"},
                  {"column", "value"},
                  {"row", 2}}));
  // Even without --drop no stage table is left, since the refusal comes before staging.
  EXPECT_TRUE(schema.Tables().empty());
}

// Rows larger than the page's byte bound go one to a page, each verified.
TEST_F(StagingCommand, RowsLargerThanThePageByteBoundAreStagedWhole) {
  const std::string db = dir.Path("blobs.db");
  {
    SQLiteFile file(db);
    file.Exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, payload BLOB)");
    std::vector<std::vector<Bound>> rows;
    // Payload i is 3000 + i bytes long and filled with the byte i, so each one is beyond the 1 KiB
    // bound by itself and no two are alike. The first consists of zero bytes.
    for (std::int64_t i = 0; i < 20; ++i) rows.push_back({i, Blob{std::string(3000 + i, static_cast<char>(i))}});
    file.Insert("INSERT INTO blobs VALUES (?, ?)", rows);
  }
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--page-bytes", "1KiB", "--report", report, db});
  ASSERT_EQ(run.Status, 0) << run.Err;
  const json table = json::parse(ReadText(report))["tables"][0];
  EXPECT_EQ(table["state"], "verified");
  EXPECT_EQ(table["restore_sha256"], table["content_sha256"]);
  // The lengths add up to 20 × 3000 plus 0 + 1 + ... + 19 = 190, which is 60190 bytes. A lost or
  // shortened payload would change the sum.
  EXPECT_EQ(schema.Count("SELECT sum(length(payload)) FROM " + schema.Q(table["stage"])), 20 * 3000 + 190);
}

// A loader in the middle of a large table, for the tests that need one running.
class RunningLoader : public StagingCommand {
 protected:
  // A failed ASSERT returns only from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void startLoader() {
    // Each call writes a new file, large1.db and then large2.db, because CREATE TABLE would fail
    // in a file that already holds these tables.
    const std::string db = dir.Path("large" + std::to_string(++started) + ".db");
    {
      SQLiteFile file(db);
      // At 500 rows a page this makes 600 pages, enough work for the loader to be still copying
      // when the test acts.
      file.AddNumberedTable("large", 300'000);
      file.AddNumberedTable("small", 3);
    }
    loader = std::make_unique<Child>(
        std::vector<std::string>{"--schema", schema.Name(), "--jobs", "2", "--page-rows", "500", db}, EnvChanges{});
    // The small table staged and verified, the large one copying.
    const bool copying = pgtest::Eventually(
        [&] {
          const std::vector<std::string> stages = schema.StageTables();
          // Exactly two stage tables are expected, so the schema must hold none from an earlier
          // loader when this one starts.
          if (stages.size() != 2) return false;
          std::vector<std::int64_t> counts;
          for (const std::string& stage : stages) counts.push_back(schema.Count("SELECT count(*) FROM " + schema.Q(stage)));
          std::sort(counts.begin(), counts.end());
          // Another session sees only committed rows, so a count above 3 means that part of the
          // large table is already stored. After sorting, {3, 500} is ready, while {0, 500} still
          // waits for the small table.
          return counts[0] == 3 && counts[1] > 3;
        },
        60s);
    ASSERT_TRUE(copying) << "the loader did not start copying";
    std::this_thread::sleep_for(500ms);
  }
  // Empty until startLoader runs; a second call puts a new process in place of the old one, which
  // the test has waited for by then.
  std::unique_ptr<Child> loader;
  int started = 0;
};

TEST_F(RunningLoader, ASecondLoaderOnTheSameSchemaIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startLoader());
  const std::vector<std::string> stagesBefore = schema.StageTables();
  const Finished second = stage({sampleDatabase("sample.db")});
  EXPECT_EQ(second.Status, 3);
  EXPECT_NE(second.Err.find("qarn-stage: target: another store holds the advisory lock for schema \"" +
                            schema.Name() + "\"\n"),
            std::string::npos)
      << second.Err;
  // Comparing the names, not just their number, shows that the refused run neither added a stage
  // table nor removed one of the running loader's.
  EXPECT_EQ(schema.StageTables(), stagesBefore);
  // The first loader is still copying, so the test ends it and waits for it.
  loader->Signal(SIGTERM);
  EXPECT_EQ(loader->Wait().Status, 143);
}

TEST_F(RunningLoader, CancellingInTheMiddleOfATableLeavesNoStageTable) {
  // The expected status is 128 plus the signal number: 130 for SIGINT (2) and 143 for SIGTERM
  // (15).
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    ASSERT_NO_FATAL_FAILURE(startLoader());
    loader->Signal(signal);
    const Finished run = loader->Wait();
    EXPECT_EQ(run.Status, status);
    EXPECT_NE(run.Err.find(
                  "qarn-stage: cancelled by signal " + std::to_string(signal) + "; every stage table dropped\n"),
              std::string::npos)
        << run.Err;
    // Also what the next round needs, since startLoader waits for exactly two stage tables.
    EXPECT_TRUE(schema.StageTables().empty());
  }
}

}  // namespace
}  // namespace cmdtest
