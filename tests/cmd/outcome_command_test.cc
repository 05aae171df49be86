// Runs of qarn-stage that the world breaks, and what they must report: a
// publish whose COMMIT is held up, interrupted, cut off or left unanswered;
// the advisory lock lost mid-run; stage tables that cannot be dropped; and
// `qarn-stage clean`, which drops what runs left behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/pgclient/pool.h"
#include "internal/pgstore/names.h"
#include "tests/cmd/command_support.h"
#include "tests/integration/dedicated_server.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs qarn-stage as a child process, disturbs its server, its locks or its connection at a chosen
// moment, and checks the exit status, output, JSON report and tables that result. HeldCommit and
// StoppedServer each own a dedicated server, which they can stop and watch through ServerSql;
// TroubledRun works in a schema of its own. A run to be disturbed is first polled from the server
// until it has reached the wanted state, then disturbed, then waited for before its results are
// read. The loader's backends are found by application_name, which kLoader holds.
constexpr const char* kLoader = "web_zem_qarn_sync";

// Statements on one server, for the tests of a dedicated server.
class ServerSql {
 public:
  explicit ServerSql(const std::string& dsn) {
    auto settings = pgclient::ParseSettings(dsn);
    EXPECT_TRUE(settings.has_value());
    if (!settings) return;
    settings->MaxConns = 3;
    settings->MinConns = 0;
    settings->ConnectTimeout = 5s;
    // A name other than kLoader keeps these sessions out of the queries that look for the loader's
    // backends by application_name.
    settings->RuntimeParams["application_name"] = "qarn_test_observer";
    auto pool = pgclient::Pool::New(platform::Context::Background(), *settings);
    EXPECT_TRUE(pool.has_value());
    if (pool) pool_ = std::move(*pool);
  }

  std::int64_t Count(const std::string& sql, const std::vector<std::string>& params = {}) const {
    auto [ctx, stop] = platform::WithTimeout(platform::Context::Background(), 10s);
    auto n = pool_->QueryInt64(ctx, sql, params);
    EXPECT_TRUE(n.has_value()) << sql << ": " << pgtest::ErrorOf(n);
    return n.value_or(-1);
  }
  void Exec(const std::string& sql) const {
    auto [ctx, stop] = platform::WithTimeout(platform::Context::Background(), 10s);
    auto done = pool_->Exec(ctx, sql);
    EXPECT_TRUE(done.has_value()) << sql << ": " << pgtest::ErrorOf(done);
  }
  std::int64_t StageTables() const {
    // starts_with takes the prefix literally; in LIKE each underscore of it would match any
    // character.
    return Count("SELECT count(*) FROM pg_tables WHERE schemaname = 'qarn_backup' AND "
                 "starts_with(tablename::text, '_zem_backup_stage_')");
  }
  pgclient::Pool& pool() const { return *pool_; }

 private:
  std::unique_ptr<pgclient::Pool> pool_;
};

// The loader's backend that waits for `event` (its wait_event), or 0.
int backendWaitingFor(const ServerSql& server, const std::string& event) {
  // max picks one pid when several backends wait, and coalesce turns no match into 0, which is no
  // backend's pid. PostgreSQL reports 'relation' for a wait on a table lock and 'SyncRep' for a
  // commit waiting for a synchronous standby.
  return static_cast<int>(server.Count(
      "SELECT coalesce(max(pid), 0) FROM pg_stat_activity WHERE application_name = $1 AND wait_event = $2",
      {kLoader, event}));
}

// The backend that holds the store's advisory lock for `schema` in the current database, or 0.
constexpr const char* kLockHolder =
    "SELECT coalesce(max(pid), 0) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
    "AND classid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND objid::bigint = (hashtext($1)::bigint & 4294967295)";

std::string numberedDatabase(const TempDir& dir, const std::string& name,
                             const std::vector<std::pair<std::string, std::int64_t>>& tables) {
  const std::string path = dir.Path(name);
  SQLiteFile file(path);
  for (const auto& [table, rows] : tables) file.AddNumberedTable(table, rows);
  return path;
}

EnvChanges targeting(const pgtest::DedicatedServer& server) {
  return {{"QARN_SYNC_TARGET_DATABASE_DSN", server.Dsn()}};
}

// A publish with --replace whose COMMIT waits for a synchronous standby that
// does not exist: the test holds a lock on a published table so that the
// publish stops before its COMMIT, makes every commit wait for the standby,
// then lets the publish go on.
class HeldCommit : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server.Dsn().empty());
    db = numberedDatabase(dir, "four.db", {{"t1", 2000}, {"t2", 2000}, {"t3", 2000}, {"t4", 2000}});
    // This publish gives the later --replace run something to replace and creates the t1 that the
    // blocker locks. The system columns are kept because snapshotOf reads one of them.
    ASSERT_EQ(RunStage({"--publish", "--keep-system-columns", db}, targeting(server)).Status, 0);
    oldSnapshot = snapshotOf("t1");
  }

  // Starts the publish and returns once its COMMIT waits for the standby.
  void publishUntilCommitWaits() {
    // The blocker must hold its lock before the loader starts and until the standby setting is in
    // force. A failed ASSERT leaves only this function, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto blocker = sql.pool().Acquire(platform::Context::Background());
    ASSERT_TRUE(blocker.has_value());
    // ACCESS SHARE conflicts with ACCESS EXCLUSIVE alone, so the loader can still read t1 and
    // stops only where it takes that strongest mode on it. The open transaction keeps the lock
    // until the ROLLBACK below.
    ASSERT_TRUE((*blocker)->Exec(platform::Context::Background(), "BEGIN; LOCK TABLE qarn_backup.t1 IN ACCESS SHARE MODE")
                    .has_value());
    loader = std::make_unique<Child>(
        std::vector<std::string>{"--publish", "--replace", "--keep-system-columns", "--report", report, db},
        targeting(server));
    ASSERT_TRUE(pgtest::Eventually([&] { return backendWaitingFor(sql, "relation") != 0; }, 60s))
        << "the publish did not reach the held table";
    // 'nobody' matches no standby, so a commit is written locally and then waits without end.
    // ALTER SYSTEM cannot run in a transaction block, and statements sent together would form one,
    // hence the separate call for the reload.
    sql.Exec("ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
    sql.Exec("SELECT pg_reload_conf()");
    // pg_reload_conf returns once the signal is sent, not once the setting is applied, and
    // releasing the lock too early would let the COMMIT pass without waiting.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE((*blocker)->Exec(platform::Context::Background(), "ROLLBACK").has_value());
    ASSERT_TRUE(pgtest::Eventually([&] { return (committer = backendWaitingFor(sql, "SyncRep")) != 0; }, 30s))
        << "the COMMIT did not wait for the standby";
  }

  void releaseCommits() {
    // Once the reload leaves no standby named, PostgreSQL lets the waiting commits go. ALTER
    // SYSTEM changes a configuration file and writes no commit record, so it is not held up
    // itself.
    sql.Exec("ALTER SYSTEM RESET synchronous_standby_names");
    sql.Exec("SELECT pg_reload_conf()");
  }

  std::string snapshotOf(const std::string& table) {
    // DISTINCT yields one value per run that wrote rows, each closed by a semicolon: a table
    // holding rows of two runs gives "a;b;" and cannot equal the expected "a;", and an empty table
    // gives an empty string. A failed query comes back as text, so it shows up in the failed
    // comparison.
    auto rows = sql.pool().Query(platform::Context::Background(),
                                 "SELECT DISTINCT _zem_backup_snapshot_id::text FROM qarn_backup." + table);
    std::string out;
    if (!rows) return "error: " + rows.error().message();
    while (rows->Next()) out += std::get<std::string>(rows->Values().at(0)) + ";";
    return out;
  }

  // Every table holds the snapshot of the run the report describes.
  void expectPublishedBy(const json& doc) {
    for (const char* table : {"t1", "t2", "t3", "t4"}) {
      EXPECT_EQ(snapshotOf(table), doc["snapshot"].get<std::string>() + ";") << table;
    }
    EXPECT_EQ(sql.StageTables(), 0);
  }

  // The order of these members matters: sql needs server for its DSN and report needs dir for its
  // path. Members are destroyed in reverse, so the child goes before the directory and the server
  // it uses.
  pgtest::DedicatedServer server;
  ServerSql sql{server.Dsn()};
  TempDir dir;
  std::string db;
  std::string report = dir.Path("report.json");
  std::string oldSnapshot;
  std::unique_ptr<Child> loader;
  int committer = 0;
};

TEST_F(HeldCommit, ASignalDuringTheCommitDoesNotCancelIt) {
  ASSERT_NO_FATAL_FAILURE(publishUntilCommitWaits());
  loader->Signal(SIGINT);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(backendWaitingFor(sql, "SyncRep"), committer) << "the COMMIT was cancelled";
  releaseCommits();
  const Finished run = loader->Wait();
  // The commit won, so the status is 0 and not 130, which is 128 + 2 for a run that SIGINT did
  // cancel.
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(run.Err, Not(HasSubstr("every stage table dropped")));
  EXPECT_THAT(run.Err, HasSubstr("qarn-stage: signal 2 came during the COMMIT, too late to cancel: published\n"));
  json doc = json::parse(ReadText(report));
  EXPECT_EQ(doc["published"], true);
  EXPECT_EQ(doc["publish_outcome"], "published");
  for (const json& table : doc["tables"]) EXPECT_EQ(table["fate"], "published") << table["name"];
  expectPublishedBy(doc);
}

TEST_F(HeldCommit, ACommitWhoseBackendIsTerminatedIsLookedUpAndFoundCommitted) {
  ASSERT_NO_FATAL_FAILURE(publishUntilCommitWaits());
  // The FILTER counts the rows for which pg_terminate_backend returned true, so 1 means the signal
  // went to the committing backend. Its transaction is already written locally; ending the wait
  // for the standby costs the loader its answer, not the commit.
  ASSERT_EQ(sql.Count("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid = $1",
                      {std::to_string(committer)}),
            1);
  // Unlike the signal test, this one waits before it releases the commits: the run has to learn
  // the outcome over another connection while the standby is still missing.
  const Finished run = loader->Wait();
  releaseCommits();
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_THAT(run.Err, Not(HasSubstr("nothing published")));
  json doc = json::parse(ReadText(report));
  EXPECT_EQ(doc["published"], true);
  EXPECT_EQ(doc["publish_outcome"], "published");
  expectPublishedBy(doc);
}

TEST_F(HeldCommit, ACommitThatNobodyCanAnswerForIsReportedUnknownAndNothingIsDropped) {
  ASSERT_NO_FATAL_FAILURE(publishUntilCommitWaits());
  // An immediate stop takes away the answer to the COMMIT and also the server that could be asked
  // about it, so neither success nor failure can be claimed.
  ASSERT_TRUE(server.Stop("immediate"));
  const Finished run = loader->Wait();
  EXPECT_EQ(run.Status, 4) << run.Err;
  EXPECT_THAT(run.Err, HasSubstr("qarn-stage: publish outcome unknown: COMMIT of transaction "));
  EXPECT_THAT(run.Err, HasSubstr("SELECT txid_status("));
  EXPECT_THAT(run.Err, Not(HasSubstr("dropped")));
  json doc = json::parse(ReadText(report));
  EXPECT_EQ(doc["published"], false);
  EXPECT_EQ(doc["publish_outcome"], "unknown");
  EXPECT_EQ(doc["exit_status"], 4);
  for (const json& table : doc["tables"]) EXPECT_EQ(table["fate"], "unknown") << table["name"];

  // The COMMIT had been written before it waited for the standby: it stands.
  ASSERT_TRUE(server.Start()) << server.Log();
  expectPublishedBy(doc);
}

// A loader in the middle of a large table (a small one verified already).
class LoaderAtWork {
 public:
  LoaderAtWork(const TempDir& dir, const std::string& name, const std::vector<std::string>& options,
               const EnvChanges& env, std::function<std::int64_t(const std::string&)> count,
               std::function<std::vector<std::string>()> stages)
      : count_(std::move(count)), stages_(std::move(stages)) {
    // At 500 rows a page the large table takes 800 pages, while the small one fits in its first;
    // with two jobs the small one can finish while the other is being copied.
    const std::string db = numberedDatabase(dir, name, {{"large", 400'000}, {"small", 3}});
    std::vector<std::string> args{"--jobs", "2", "--page-rows", "500"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(db);
    child = std::make_unique<Child>(args, env);
  }

  // Waits until the small table is verified and the large one is copying.
  bool Copying() {
    return pgtest::Eventually(
        [&] {
          const std::vector<std::string> stages = stages_();
          if (stages.size() != 2) return false;
          std::vector<std::int64_t> counts;
          for (const std::string& stage : stages) counts.push_back(count_(stage));
          std::sort(counts.begin(), counts.end());
          // Sorting makes the order of the stage names irrelevant: counts of 1500 and 3 become 3
          // and 1500 and pass, while 0 and 3, before the first page of the large table is
          // committed, do not.
          return counts[0] == 3 && counts[1] > 3;
        },
        60s);
  }

  std::unique_ptr<Child> child;

 private:
  std::function<std::int64_t(const std::string&)> count_;
  std::function<std::vector<std::string>()> stages_;
};

class TroubledRun : public testing::Test {
 protected:
  void SetUp() override { QARN_REQUIRE_PG(); }

  LoaderAtWork startLoader(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"--schema", schema.Name()};
    args.insert(args.end(), options.begin(), options.end());
    // Both lambdas reach schema through this, so they stay valid after startLoader returns; a
    // local captured by reference would dangle, since Copying calls them later.
    return LoaderAtWork(
        dir, "large" + std::to_string(++started) + ".db", args, {},
        [&](const std::string& stage) { return schema.Count("SELECT count(*) FROM " + schema.Q(stage)); },
        [&] { return schema.StageTables(); });
  }

  Finished clean(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"clean", "--schema", schema.Name()};
    args.insert(args.end(), options.begin(), options.end());
    return RunStage(args);
  }

  // "dropped: <schema>.<stage>" lines, or another prefix, one per stage table.
  std::string listed(const std::string& prefix, const std::vector<std::string>& stages) const {
    std::string out;
    for (const std::string& stage : stages) out += prefix + schema.Name() + "." + stage + "\n";
    return out;
  }

  TempDir dir;
  Schema schema;
  // Numbers the database files, so the first loader of a test reads large1.db, which a later run
  // can name.
  int started = 0;
};

TEST_F(TroubledRun, ALoaderWhoseLockBackendIsTerminatedStopsAndDropsItsStageTables) {
  LoaderAtWork first = startLoader();
  ASSERT_TRUE(first.Copying()) << "the loader did not start copying";
  // PostgreSQL shows an advisory lock taken with two integer keys as objsubid 2, the first key in
  // classid and the second in objid. hashtext can be negative but objid is unsigned, so
  // kLockHolder masks it to 32 bits: -1 becomes 4294967295.
  const int holder = static_cast<int>(pgtest::Count(kLockHolder, {schema.Name()}));
  ASSERT_NE(holder, 0);
  ASSERT_EQ(pgtest::TerminateBackend(holder, kLoader), 1);
  const Finished run = first.child->Wait(30s);
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_THAT(run.Err, HasSubstr("qarn-stage: lost the advisory lock: "));
  EXPECT_TRUE(schema.StageTables().empty());
  // The schema is free again for a loader that can prove its lock.
  const Finished second = RunStage({"--schema", schema.Name(), "--drop", dir.Path("large1.db"), "small"});
  EXPECT_EQ(second.Status, 0) << second.Err;
}

TEST(CleanCommandLine, TakesOnlyTheTargetOptionsAndDryRun) {
  const std::string usage =
      "usage: qarn-stage clean [--dsn DSN] [--schema S] [--env-file F] [--dry-run]\n"
      "run qarn-stage clean --help for the options\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"clean", "x.db"}, "The following argument was not expected: x.db"},
      {{"clean", "--publish"}, "The following argument was not expected: --publish"},
      {{"clean", "--schema"}, "--schema: 1 required TEXT missing"},
  };
  for (const Case& c : cases) {
    const Finished run = RunStage(c.args);
    EXPECT_EQ(run.Status, 2) << c.error;
    EXPECT_EQ(run.Err, "qarn-stage: " + c.error + "\n" + usage);
    EXPECT_EQ(run.Out, "");
  }
  const Finished help = RunStage({"clean", "--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_THAT(help.Out, HasSubstr("Usage: qarn-stage clean [OPTIONS]"));
  EXPECT_THAT(RunStage({"--help"}).Out, HasSubstr("qarn-stage clean [--schema S] [--dry-run]"));
}

TEST_F(TroubledRun, CleanRefusesWhileALoaderHoldsTheLock) {
  LoaderAtWork loader = startLoader();
  ASSERT_TRUE(loader.Copying()) << "the loader did not start copying";
  const std::vector<std::string> stages = schema.StageTables();
  // --dry-run is refused too, although it drops nothing: while a loader works, the stage tables it
  // would list are in use. The first element is written out as a vector so that the list's type
  // can be deduced.
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--dry-run"}}) {
    const Finished refused = clean(options);
    EXPECT_EQ(refused.Status, 3);
    EXPECT_EQ(refused.Err,
              "qarn-stage: target: another store holds the advisory lock for schema \"" + schema.Name() + "\"\n");
    EXPECT_EQ(refused.Out, "");
    EXPECT_EQ(schema.StageTables(), stages);
  }
  loader.child->Signal(SIGTERM);
  EXPECT_EQ(loader.child->Wait().Status, 143);
}

TEST_F(TroubledRun, AStalledCopyCancelledNamesTheStageTablesItCouldNotDropAndCleanDropsThem) {
  const std::string report = dir.Path("report.json");
  LoaderAtWork loader = startLoader({"--report", report});
  ASSERT_TRUE(loader.Copying()) << "the loader did not start copying";
  const std::vector<std::string> stages = schema.StageTables();
  // The names of the stage tables are not used to tell which is which; the row count is, and the
  // one with 3 rows is small.
  const std::string large = schema.Count("SELECT count(*) FROM " + schema.Q(stages[0])) == 3 ? stages[1] : stages[0];
  const std::string small = large == stages[0] ? stages[1] : stages[0];
  // The next COPY of the large table waits for this session, and so do both drops.
  auto holder = pgtest::Observer().Acquire(platform::Context::Background());
  ASSERT_TRUE(holder.has_value());
  // SHARE conflicts with the ROW EXCLUSIVE mode of COPY, so taking it waits for the page in
  // progress and then blocks the next. For the finished small table ACCESS SHARE is enough, since
  // DROP TABLE asks for ACCESS EXCLUSIVE.
  ASSERT_TRUE((*holder)->Exec(platform::Context::Background(), "BEGIN; LOCK TABLE " + schema.Q(large) +
                                                                   " IN SHARE MODE; LOCK TABLE " + schema.Q(small) +
                                                                   " IN ACCESS SHARE MODE")
                  .has_value());
  ASSERT_TRUE(pgtest::Eventually(
      [&] {
        return pgtest::Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND "
                             "wait_event_type = 'Lock' AND datname = current_database()",
                             {kLoader}) > 0;
      },
      30s))
      << "the COPY did not stall";
  loader.child->Signal(SIGINT);
  // The locks are still held here, so the run has to give up on its drops by itself before it can
  // exit.
  const Finished run = loader.child->Wait(90s);
  EXPECT_EQ(run.Status, 130);
  // The loader names what is left in name order, not in the order of the source tables, so both
  // halves are sorted with min and max.
  const std::string left = schema.Name() + "." + std::min(large, small) + " " + schema.Name() + "." +
                           std::max(large, small);
  EXPECT_THAT(run.Err, HasSubstr("qarn-stage: cancelled by signal 2; stage tables left behind: " + left +
                                 " (qarn-stage clean --schema " + schema.Name() + " drops them)\n"));
  EXPECT_THAT(run.Out, HasSubstr("left behind: " + schema.Name() + "." + large + "\n"));
  json doc = json::parse(ReadText(report));
  EXPECT_EQ(doc["stages_left"], json(std::vector<std::string>{std::min(large, small), std::max(large, small)}));
  EXPECT_EQ(doc["tables"][1]["name"], "small");
  EXPECT_EQ(doc["tables"][1]["fate"], "not dropped");
  ASSERT_TRUE((*holder)->Exec(platform::Context::Background(), "ROLLBACK").has_value());
  holder->Release();

  const Finished dry = clean({"--dry-run"});
  EXPECT_EQ(dry.Status, 0) << dry.Err;
  EXPECT_EQ(dry.Out, listed("stage table: ", {std::min(large, small), std::max(large, small)}) +
                         "2 stage tables in schema " + schema.Name() + "; --dry-run: nothing dropped\n");
  EXPECT_EQ(schema.StageTables().size(), 2u);
  const Finished cleaned = clean();
  EXPECT_EQ(cleaned.Status, 0) << cleaned.Err;
  EXPECT_EQ(cleaned.Out, listed("dropped: ", {std::min(large, small), std::max(large, small)}) +
                             "2 stage tables dropped from schema " + schema.Name() + "\n");
  EXPECT_TRUE(schema.StageTables().empty());
}

// A dedicated server stopped, or restarted, under a running loader.
class StoppedServer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.Dsn().empty()); }

  std::vector<std::string> stageNames() const {
    // The order by name lets left[0] and left[1] be matched with the lines clean prints. A failed
    // query returns an empty list, which Copying takes as not ready yet.
    auto rows = sql.pool().Query(platform::Context::Background(),
                                 "SELECT tablename::text FROM pg_tables WHERE schemaname = 'qarn_backup' AND "
                                 "starts_with(tablename::text, '_zem_backup_stage_') ORDER BY 1");
    std::vector<std::string> names;
    if (!rows) return names;
    while (rows->Next()) names.push_back(std::get<std::string>(rows->Values().at(0)));
    return names;
  }

  pgtest::DedicatedServer server;
  ServerSql sql{server.Dsn()};
  TempDir dir;
};

TEST_F(StoppedServer, AServerStoppedMidLoadLeavesStageTablesThatTheRunDoesNotClaimDroppedAndCleanDrops) {
  // A fast stop rolls back and disconnects the sessions before an orderly shutdown; an immediate
  // one quits without that and recovers at the next start. Both rounds share the server, so each
  // must end with no stage table left, since Copying waits for exactly two.
  for (const char* mode : {"fast", "immediate"}) {
    SCOPED_TRACE(mode);
    LoaderAtWork loader(
        dir, std::string(mode) + ".db", {}, targeting(server),
        [&](const std::string& stage) { return sql.Count("SELECT count(*) FROM qarn_backup." + stage); },
        [&] { return stageNames(); });
    ASSERT_TRUE(loader.Copying()) << "the loader did not start copying";
    ASSERT_TRUE(server.Stop(mode));
    const Finished run = loader.child->Wait(60s);
    EXPECT_EQ(run.Status, 3) << run.Err;
    EXPECT_THAT(run.Err, HasSubstr("qarn-stage: lost the advisory lock: "));
    EXPECT_THAT(run.Err, Not(HasSubstr("every stage table dropped")));
    EXPECT_THAT(run.Err, HasSubstr("(qarn-stage clean --schema qarn_backup drops them)\n"));

    ASSERT_TRUE(server.Start()) << server.Log();
    const std::vector<std::string> left = stageNames();
    ASSERT_EQ(left.size(), 2u) << "the verified table and the one cut off";
    EXPECT_THAT(run.Out, HasSubstr("left behind: qarn_backup." + [&] {
                  return sql.Count("SELECT count(*) FROM qarn_backup." + left[0]) == 3 ? left[0] : left[1];
                }() + "\n"));
    const Finished dry = RunStage({"clean", "--dry-run"}, targeting(server));
    EXPECT_EQ(dry.Status, 0) << dry.Err;
    EXPECT_EQ(dry.Out, "stage table: qarn_backup." + left[0] + "\nstage table: qarn_backup." + left[1] +
                           "\n2 stage tables in schema qarn_backup; --dry-run: nothing dropped\n");
    EXPECT_EQ(stageNames(), left);
    const Finished cleaned = RunStage({"clean"}, targeting(server));
    EXPECT_EQ(cleaned.Status, 0) << cleaned.Err;
    EXPECT_EQ(cleaned.Out, "dropped: qarn_backup." + left[0] + "\ndropped: qarn_backup." + left[1] +
                               "\n2 stage tables dropped from schema qarn_backup\n");
    EXPECT_TRUE(stageNames().empty());
  }
}

TEST_F(StoppedServer, ARestartDuringTheCatalogPassLosesTheLockAndStopsTheRun) {
  // Without row id, the table's rows are counted in one pass, not in spans at once: a long catalog pass.
  const std::string db = dir.Path("big.db");
  {
    SQLiteFile file(db);
    file.Exec("CREATE TABLE big (id INTEGER PRIMARY KEY, note TEXT) WITHOUT ROWID; "
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000000) "
              "INSERT INTO big SELECT i, 'note ' || i FROM n");
  }
  Child loader({db}, targeting(server));
  // A nonzero pid of the lock holder is the sign that the loader is past its start.
  // current_database() in the query is that of the observer, which works because both use the same
  // DSN.
  ASSERT_TRUE(pgtest::Eventually([&] { return sql.Count(kLockHolder, {"qarn_backup"}) != 0; }, 30s))
      << "the loader did not take its lock";
  // Past the listing of the stage tables that follows the lock, into the catalog pass.
  std::this_thread::sleep_for(300ms);
  // A session's advisory lock ends with the session. The server is back at once and would accept a
  // new connection, so the run must stop because of the lost lock, not because the server is
  // unreachable.
  ASSERT_TRUE(server.Stop("fast"));
  ASSERT_TRUE(server.Start()) << server.Log();
  const Finished run = loader.Wait(120s);
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_THAT(run.Err, HasSubstr("qarn-stage: lost the advisory lock: "));
  EXPECT_THAT(run.Err, Not(HasSubstr("big: staging"))) << "the restart came after the catalog pass";
  EXPECT_TRUE(stageNames().empty());
}

}  // namespace
}  // namespace cmdtest
