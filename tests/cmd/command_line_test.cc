// The command line and the configuration of qarn-stage: usage errors, help
// and version, configuration errors, where the settings come from, and the
// statuses of a target that cannot be reached, prepared or locked.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

// Compared as exact text after the error line, so rewording the command's usage lines breaks every
// case of the usage table below.
const std::string kUsageTail = "usage: qarn-stage [options] DATABASE [TABLE...]\nrun qarn-stage --help for the options\n";

// No setting but the target's DSN reaches the command unless a test gives it.
EnvChanges withoutSettings(EnvChanges changes = {}) {
  // The target's DSN is missing from this list on purpose: RunStage sets it to the run's own
  // database, and a test that wants none passes nullopt for it.
  for (const char* key : {"QARN_SYNC_TARGET_SCHEMA", "QARN_SYNC_TARGET_PG_MAX_CONNS",
                          "QARN_SYNC_TARGET_PG_MIN_CONNS", "QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT",
                          "QARN_SYNC_QARN_PAGE_SIZE", "QARN_SYNC_TABLE_DOWNLOAD_WORKERS"}) {
    // try_emplace adds a key only when it is absent, so what a test gave stays: a case with
    // QARN_SYNC_TARGET_SCHEMA set to "pg_toast" keeps it, while the other five keys are unset.
    // Plain assignment would wipe out the very setting under test.
    changes.try_emplace(key, std::nullopt);
  }
  return changes;
}

// The error is kept without the "qarn-stage: " prefix and the line end, which the loop adds.
struct UsageCase {
  std::vector<std::string> args;
  std::string error;  // the first line on stderr, before the usage line
};

TEST(CommandLine, RefusesBadOptionsWithTheUsageLineAndStatus2) {
  // Each number is tried just below its range (0 where 1 is the least), and a word in its place
  // gets the same range message from --jobs. The bare --dsn case leaves out x.db, because a word
  // after --dsn would be taken as its value.
  const UsageCase cases[] = {
      {{}, "DATABASE is required"},
      {{"--bogus", "x.db"}, "The following argument was not expected: --bogus"},
      {{"--replace", "x.db"}, "--replace requires --publish"},
      {{"--publish", "--drop", "x.db"}, "--publish excludes --drop"},
      {{"--strict-keys", "x.db"}, "--strict-keys requires --publish"},
      {{"--type", "t.c=int", "x.db"}, "--type requires --publish"},
      {{"--jobs", "0", "x.db"}, "--jobs: Value 0 not in range 1 to 64"},
      {{"--jobs", "many", "x.db"}, "--jobs: Value many not in range 1 to 64"},
      {{"--page-rows", "0", "x.db"}, "--page-rows: Value 0 not in range 1 to 1000000"},
      {{"--page-bytes", "0", "x.db"}, "--page-bytes: Value 0 not in range 1 to 1099511627776"},
      {{"--page-bytes", "lots", "x.db"},
       "--page-bytes: lots unit not recognized. Allowed values: "
       "{b,e,eb,ei,eib,g,gb,gi,gib,k,kb,ki,kib,m,mb,mi,mib,p,pb,pi,pib,t,tb,ti,tib}"},
      {{"--dsn"}, "--dsn: 1 required TEXT missing"},
      {{"--env-file", "/nonexistent/qarn.env", "x.db"}, "--env-file: File does not exist: /nonexistent/qarn.env"},
  };
  for (const UsageCase& c : cases) {
    const Finished run = RunStage(c.args);
    EXPECT_EQ(run.Status, 2) << c.error;
    // Equality, not a search: stderr must hold one error and the usage lines and nothing more.
    EXPECT_EQ(run.Err, "qarn-stage: " + c.error + "\n" + kUsageTail);
    EXPECT_EQ(run.Out, "");
  }
}

TEST(CommandLine, HelpAndVersionPrintAndExit0) {
  const Finished help = RunStage({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("Usage: qarn-stage [OPTIONS] DATABASE [TABLE...]"), std::string::npos) << help.Out;
  // The search looks through the whole help text, so a new option belongs in this list to be
  // checked at all.
  for (const char* option : {"--dsn", "--schema", "--env-file", "--jobs", "--page-rows", "--page-bytes", "--report",
                             "--quiet", "--publish", "--replace", "--exact", "--jsonb", "--type",
                             "--keep-system-columns", "--strict-keys", "--drop", "--version"}) {
    EXPECT_NE(help.Out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.Err, "");
  const Finished version = RunStage({"--version"});
  EXPECT_EQ(version.Status, 0);
  // The std::string comes first because two C strings cannot be joined with +.
  EXPECT_EQ(version.Out, std::string("qarn-stage ") + QARN_STAGE_VERSION + "\n");
}

// In an error, "ENV" stands for the path of the environment file, which is not known until the
// test has its directory.
struct ConfigCase {
  std::vector<std::string> args;
  EnvChanges env;
  std::string envFile;  // written to a file passed with --env-file when not empty
  std::string error;
};

TEST(CommandLine, RefusesBadConfigurationWithStatus2) {
  TempDir dir;
  // The password is a marker word: each case that gives a DSN carries it, even the malformed ones,
  // and the loop looks for it in stderr.
  const std::string dsn = "host=127.0.0.1 port=1 user=x password=hunter2";
  const ConfigCase cases[] = {
      {{"x.db"}, {{"QARN_SYNC_TARGET_DATABASE_DSN", std::nullopt}}, "",
       "no target database: give --dsn or set QARN_SYNC_TARGET_DATABASE_DSN"},
      {{"--dsn", "host=h password=hunter2 bogus_key=1", "x.db"}, {}, "",
       "TargetDatabaseDSN cannot be parsed: invalid connection option"},
      {{"--dsn", "postgresql://loader@127.0.0.1:55432/postgres?passwordhunter2", "x.db"}, {}, "",
       "TargetDatabaseDSN cannot be parsed: invalid URI query parameter (did you mean \"password\"?)"},
      {{"--dsn", dsn, "--schema", "Bad-Schema", "x.db"}, {}, "",
       "TargetSchema \"Bad-Schema\" is not a schema name of 1 to 48 lower-case letters, digits or underscores "
       "starting with a letter"},
      {{"--dsn", dsn, "--jobs", "3", "x.db"}, {{"QARN_SYNC_TARGET_PG_MAX_CONNS", "3"}}, "",
       "TargetPGMaxConns 3 is too small for 3 jobs: one connection per job and one for the lock make 4"},
      {{"--dsn", dsn, "x.db"}, {{"QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT", "10x"}}, "",
       "QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT: \"10x\" is not a duration (a whole number with ms, s, m or h)"},
      {{"--dsn", dsn, "x.db"}, {{"QARN_SYNC_TARGET_PG_MIN_CONNS", "-1"}}, "", "TargetPGMinConns must not be negative, got -1"},
      {{"--dsn", dsn, "x.db"}, {{"QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT", "9223372036854775807h"}}, "",
       "QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT: \"9223372036854775807h\" is too large (at most 2562047 hours)"},
      {{"--dsn", dsn, "x.db"}, {{"QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT", "153722867281m"}}, "",
       "QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT: \"153722867281m\" is too large (at most 2562047 hours)"},
      {{"--dsn", dsn, "--schema", "information_schema", "x.db"}, {}, "",
       "TargetSchema \"information_schema\" is a system schema of PostgreSQL"},
      {{"--dsn", dsn, "--schema", "pg_catalog", "x.db"}, {}, "",
       "TargetSchema \"pg_catalog\" is a system schema of PostgreSQL"},
      {{"--dsn", dsn, "x.db"}, {{"QARN_SYNC_TARGET_SCHEMA", "pg_toast"}}, "",
       "TargetSchema \"pg_toast\" is a system schema of PostgreSQL"},
      {{"--dsn", dsn, "--schema", "pg_anything", "x.db"}, {}, "",
       "TargetSchema \"pg_anything\" is a system schema of PostgreSQL"},
      {{"--dsn", dsn, "x.db"}, {{"QARN_SYNC_QARN_PAGE_SIZE", "five"}}, "",
       "QARN_SYNC_QARN_PAGE_SIZE: \"five\" is not a whole number"},
      {{"--dsn", dsn, "x.db"}, {}, "# settings\nQARN_SYNC_TARGET_SCHEMA=qarn_backup\nnot a setting\n",
       "environment file ENV line 3: not a KEY=VALUE setting"},
      {{"--dsn", dsn, "x.db"}, {}, "\n1KEY=value\n", "environment file ENV line 2: \"1KEY\" is not a key"},
      {{"--dsn", dsn, "x.db"}, {}, "QARN_SYNC_TARGET_SCHEMA=\"open\n", "environment file ENV line 1: the quoted value has no closing quote"},
  };
  for (const ConfigCase& c : cases) {
    std::vector<std::string> args = c.args;
    std::string error = c.error;
    if (!c.envFile.empty()) {
      // Cases share this one path. Opening the stream truncates what the last case wrote, and the
      // temporary stream closes at the end of its statement, so the text is on disk before the
      // child starts.
      const std::string path = dir.Path("settings.env");
      std::ofstream(path) << c.envFile;
      args.insert(args.begin(), {"--env-file", path});
      // A case with an envFile must have "ENV" in its error: without it find returns npos and
      // replace throws. The search is case-sensitive, so the word "environment" before it does not
      // match.
      error.replace(error.find("ENV"), 3, path);
    }
    const Finished run = RunStage(args, withoutSettings(c.env));
    EXPECT_EQ(run.Status, 2) << c.error;
    EXPECT_EQ(run.Err, "qarn-stage: configuration: " + error + "\n");
    // Still fails if an expected message above is ever changed to one that shows the password.
    EXPECT_EQ(run.Err.find("hunter2"), std::string::npos);
  }
}

TEST(CommandLine, ASQLiteFileThatCannotBeOpenedIsStatus2AndNothingIsCreated) {
  TempDir dir;
  const std::string missing = dir.Path("missing.db");
  // The DSN is well formed, so the configuration passes and the run gets as far as the SQLite
  // file. Status 2, not the 3 of an unreachable target, tells the two failures apart.
  const Finished run = RunStage({"--dsn", "host=127.0.0.1 port=1", missing}, withoutSettings());
  EXPECT_EQ(run.Status, 2);
  // Only the start is compared, which leaves the wording of the reason after the colon open.
  EXPECT_TRUE(run.Err.starts_with("qarn-stage: open SQLite database \"" + missing + "\": ")) << run.Err;
  // SQLite by default creates a database that does not exist when it is opened, so a mistyped path
  // could otherwise leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Gives each test a small SQLite database and needs the PostgreSQL server of the run. The tests
// differ in the target they name, not in the source.
class CommandTarget : public testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    // The SQLiteFile lives only inside SetUp, so it is destroyed before a test starts the command
    // on the same path.
    SQLiteFile file(path);
    file.AddNumberedTable("numbers", 3);
  }
  TempDir dir;
  // Must stay declared after dir: members are initialized in order of declaration, and this one
  // calls dir.Path.
  const std::string path = dir.Path("small.db");
};

TEST_F(CommandTarget, ATargetThatCannotBeReachedIsStatus3WithoutThePassword) {
  // Passed as an option, this DSN wins over the one RunStage puts in the environment, which would
  // reach a live server.
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(pgtest::ClosedPort()) + " user=x password=hunter2";
  const Finished run = RunStage({"--dsn", dsn, path}, withoutSettings());
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_NE(run.Err.find("qarn-stage: target: PostgreSQL server does not answer: "), std::string::npos) << run.Err;
  // Both streams are searched, since a password in a progress line on stdout would be as bad as
  // one in the error.
  EXPECT_EQ((run.Out + run.Err).find("hunter2"), std::string::npos);
}

TEST_F(CommandTarget, AMissingSchemaIsStatus3) {
  // Without --dsn the command takes the run's own database from its environment, so the connection
  // works and the schema is what fails.
  const Finished run = RunStage({"--schema", "qarn_cmdt_no_such_schema", path}, withoutSettings());
  EXPECT_EQ(run.Status, 3);
  EXPECT_NE(run.Err.find("qarn-stage: target: target schema \"qarn_cmdt_no_such_schema\" does not exist\n"),
            std::string::npos)
      << run.Err;
}

// The options win over the environment, which wins over the environment file.
TEST_F(CommandTarget, SettingsComeFromTheOptionsThenTheEnvironmentThenTheEnvironmentFile) {
  Schema schema;
  const std::string envFile = dir.Path("qarn.env");
  std::ofstream(envFile) << "export QARN_SYNC_TARGET_DATABASE_DSN='" << pgtest::Dsn() << "'\n"
                         << "QARN_SYNC_TARGET_SCHEMA=qarn_cmdt_from_file\n";
  // Unsetting the DSN here removes the one RunStage would add. The file is then the only source,
  // and reaching the server at all shows that it was read.
  const EnvChanges noTestDSN = withoutSettings({{"QARN_SYNC_TARGET_DATABASE_DSN", std::nullopt}});
  EnvChanges fromEnv = noTestDSN;
  fromEnv["QARN_SYNC_TARGET_SCHEMA"] = "qarn_cmdt_from_env";

  // Neither qarn_cmdt_from_file nor qarn_cmdt_from_env exists, so the name in the error tells
  // which source won.
  const Finished fileOnly = RunStage({"--env-file", envFile, path}, noTestDSN);
  EXPECT_NE(fileOnly.Err.find("target schema \"qarn_cmdt_from_file\" does not exist"), std::string::npos)
      << fileOnly.Err;
  const Finished envOverFile = RunStage({"--env-file", envFile, path}, fromEnv);
  EXPECT_NE(envOverFile.Err.find("target schema \"qarn_cmdt_from_env\" does not exist"), std::string::npos)
      << envOverFile.Err;
  // All three sources now name a schema and only the option's exists, so status 0 means that the
  // option won. With --drop the run leaves no tables for the next check to find.
  const Finished option = RunStage({"--env-file", envFile, "--schema", schema.Name(), "--drop", path}, fromEnv);
  EXPECT_EQ(option.Status, 0) << option.Err;
  EXPECT_TRUE(schema.Tables().empty());
}

}  // namespace
}  // namespace cmdtest
