// The built self-check, run as its users run it: its list of checks, its
// help, the bootstrap check's failure away from internal/pgstore, and the
// places its report gives.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "tests/checks/check_report.h"
#include "tests/checks/child_process.h"

namespace {

using checks_test::ChildRun;

const std::string kSourceDir = QARN_SOURCE_DIR;
// The default working directory of runSelfcheck, because the bootstrap check opens its script by a
// path relative to this folder.
const std::string kStoreDir = kSourceDir + "/internal/pgstore";

// The self-check from `workingDirectory`, never reaching for a database.
ChildRun runSelfcheck(const std::vector<std::string>& args, const std::string& workingDirectory = kStoreDir) {
  std::vector<std::string> arguments = {"pgstore_selfcheck", "--gtest_color=no"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  // The variable is removed from the child's environment even when the developer has it set, so
  // results do not depend on a database. The full run below still expects status 0 without it.
  return checks_test::RunChild(QARN_SELFCHECK_PATH, arguments,
                               {.unsetEnv = {"QARN_SYNC_TEST_PG_DSN"}, .workingDirectory = workingDirectory});
}

// A fresh empty folder, removed with the object.
class TemporaryFolder {
 public:
  // The name depends on the process id alone, so two objects alive at once in this process would
  // share a folder, and the first one destroyed would delete it for both.
  TemporaryFolder()
      : path_(std::filesystem::temp_directory_path() / ("selfcheck_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  // Takes everything below the folder along, such as nested folders and reports that a test wrote.
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole output is compared, standard error included, so a stray warning fails this test just
// as a missing or reordered check does.
TEST(Selfcheck, ListsItsNineChecksInTheirOrder) {
  const ChildRun run = runSelfcheck({"--gtest_list_tests"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output,
            "pgstore.\n"
            "  TestBusinessJSONAndInternalJSONMappings\n"
            "  TestStructuredIndexDDLQuotesIdentifiersAndLiterals\n"
            "  TestStructuredViewASTCompilesWithoutSQLiteDDL\n"
            "  TestRealNegativeZeroIsPreserved\n"
            "  TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation\n"
            "  TestParamsJSONProjectionPreservesSQLiteDynamicTypes\n"
            "  TestPhysicalNameAndQuotingAreDeterministic\n"
            "  TestPostgreSQLJSONBRestoreHashAndSourceOrdinal\n"
            "  TestBootstrapContainsOnlyFiveFixedTables\n");
}

TEST(Selfcheck, HelpNamesTheDatabaseVariableAndTheWorkingDirectory) {
  const ChildRun run = runSelfcheck({"--help"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  // The newline before an expected text ties it to the start of a line. The indented variable must
  // be an entry of its own, not a mention inside another sentence.
  EXPECT_EQ(checks_test::FirstMissingInOrder(
                run.output, {"--gtest_filter=", "\n  QARN_SYNC_TEST_PG_DSN  connection string of the database",
                             "\nRun it from internal/pgstore: the bootstrap check reads\n"
                             "../../sql/001_bootstrap_qarn_backup.sql from the working directory.\n"}),
            "")
      << run.output;
  EXPECT_EQ(checks_test::StartedChecks(run.output), std::vector<std::string>{}) << run.output;
}

TEST(Selfcheck, BootstrapFailureNamesTheWorkingDirectoryAndThePathTried) {
  const TemporaryFolder folder;
  // Two levels deep, so that "../../sql" from here leads back into the temporary folder:
  // a/b/../../sql is its own sql folder, which was never created. The open fails whatever lies
  // elsewhere on the machine.
  const std::filesystem::path workingDirectory = folder.path() / "a" / "b";
  std::filesystem::create_directories(workingDirectory);
  const ChildRun run = runSelfcheck({"--gtest_filter=pgstore.TestBootstrapContainsOnlyFiveFixedTables"},
                                    workingDirectory.string());
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  // The message must give the relative path as written, the working directory, and the path that
  // results from the two with its ".." parts resolved.
  EXPECT_NE(run.output.find(": Failure\nopen ../../sql/001_bootstrap_qarn_backup.sql: No such file or directory "
                            "(working directory " +
                            workingDirectory.string() + ", path tried " +
                            (folder.path() / "sql" / "001_bootstrap_qarn_backup.sql").string() + ")\n"),
            std::string::npos)
      << run.output;
}

TEST(Selfcheck, ReportsEachCheckInItsOwnSourceFile) {
  // Pairs a check with the source file that defines it, so a report that credited one shared file
  // for all of them would fail.
  static const struct Case {
    const char* check;
    const char* file;
  } kCases[] = {
      {"TestBusinessJSONAndInternalJSONMappings", "mapping_test.cc"},
      {"TestStructuredIndexDDLQuotesIdentifiersAndLiterals", "mapping_test.cc"},
      {"TestStructuredViewASTCompilesWithoutSQLiteDDL", "mapping_test.cc"},
      {"TestRealNegativeZeroIsPreserved", "mapping_test.cc"},
      {"TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation", "mapping_test.cc"},
      {"TestParamsJSONProjectionPreservesSQLiteDynamicTypes", "mapping_test.cc"},
      {"TestPhysicalNameAndQuotingAreDeterministic", "mapping_test.cc"},
      {"TestPostgreSQLJSONBRestoreHashAndSourceOrdinal", "postgres_integration_test.cc"},
      {"TestBootstrapContainsOnlyFiveFixedTables", "sql_contract_test.cc"},
  };
  const TemporaryFolder folder;
  const std::string report = (folder.path() / "report.xml").string();
  // Runs from internal/pgstore by default, where the bootstrap check finds its script; that is
  // needed for status 0.
  const ChildRun run = runSelfcheck({"--gtest_output=xml:" + report});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  const platform::Result<std::string> xml = platform::ReadFile(report);
  ASSERT_TRUE(xml.has_value()) << xml.error().message();
  const std::map<std::string, std::string> places = checks_test::ReportedLocations(*xml);
  for (const Case& c : kCases) {
    // The reported place may be relative to the build folder, so it is made absolute before
    // comparing. If the definition is not in the listed file, LocationOf ends in ":0" and the
    // comparison fails.
    EXPECT_EQ(checks_test::AbsolutePlace(places.at(c.check)),
              checks_test::LocationOf(kStoreDir + "/" + c.file, std::string("Definition ") + c.check + " ="));
  }
}

}  // namespace
