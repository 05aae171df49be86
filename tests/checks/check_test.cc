// The check framework, observed from outside: the fixture list of
// check_fixture.cc runs in a child process, and its report and exit status are
// examined.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/checks/check.h"
#include "internal/platform/file.h"
#include "tests/checks/check_fixture.h"
#include "tests/checks/check_report.h"
#include "tests/checks/child_process.h"

namespace {

using checks_test::ChildRun;
using checks_test::FirstMissingInOrder;
using checks_test::StartedChecks;

// The absolute path for opening the source. Failures may name the file differently, which is why
// fixtureLine swaps this prefix for kFixtureFile.
const std::string kFixturePath = std::string(QARN_SOURCE_DIR) + "/tests/checks/check_fixture.cc";
const std::string kUsage =
    "usage: unit_tests [--gtest_filter=PATTERN] [--gtest_list_tests] [other GoogleTest flags]\n"
    "       unit_tests --help  lists the flags and what the checks need\n";

// Runs this executable again with the fixture variable set and `args` as its
// command line.
ChildRun runFixture(const std::vector<std::string>& args) {
  // The first entry is the program name, which the usage and error texts repeat. Colour is off so
  // that no escape codes split the bracketed words the tests search for.
  std::vector<std::string> arguments = {"unit_tests", "--gtest_color=no"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  // The link leads to the running executable itself, so the tests need no path to the build
  // folder.
  return checks_test::RunChild("/proc/self/exe", arguments,
                               {.setEnv = {std::string(checks_test::kFixtureVariable) + "=1"}});
}

// Where the fixture's source holds `text`, as GoogleTest prints a place.
std::string fixtureLine(const std::string& text) {
  // LocationOf gives "PATH:12"; cutting off the path leaves ":12", which is put behind the name
  // the compiler was given. The first occurrence in the source counts, so `text` must be specific
  // enough to appear nowhere earlier. Text that is not found gives ":0", which matches no real
  // place.
  return checks_test::kFixtureFile + checks_test::LocationOf(kFixturePath, text).substr(kFixturePath.size());
}

// No filter is passed, although the child holds the unit tests as well. The exact list of started
// checks therefore also shows that the default selection in RunCheckFixture keeps those out.
TEST(CheckRunner, RunsEveryCheckInListOrderAndFailsWhenOneFailed) {
  const ChildRun run = runFixture({});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(StartedChecks(run.output),
            (std::vector<std::string>{"fixture.FailsWithValues", "fixture.FailsFormatted", "fixture.Skips",
                                      "fixture.Passes", "fixture.FailsInCleanup", "fixture.Throws",
                                      "fixture.FailsWithServerReport"}))
      << run.output;
  // The start list alone does not show how a check ended; this looks for the closing line of each
  // check, in the same order.
  EXPECT_EQ(FirstMissingInOrder(run.output, {"[  FAILED  ] fixture.FailsWithValues", "[  FAILED  ] fixture.FailsFormatted",
                                             "[  SKIPPED ] fixture.Skips", "[       OK ] fixture.Passes",
                                             "[  FAILED  ] fixture.FailsInCleanup", "[  FAILED  ] fixture.Throws",
                                             "[  FAILED  ] fixture.FailsWithServerReport"}),
            "")
      << run.output;
}

// Runs the checks one at a time and holds each to its exit status, the order of its output and a
// text that must be absent. Clean-up markers stand before the failure or skip message in the
// expectations, because the message is printed after the clean-ups have run.
TEST(CheckRunner, EachCheckEndsAndCleansUpAsItShould) {
  // The expected places are computed from the fixture's source when the test first runs, so moving
  // a check within its file needs no change here. The absent text is mostly the marker behind the
  // call that should have ended the body; for Passes it is the word of a failure report.
  static const struct Case {
    const char* check;
    int exitStatus;
    std::vector<std::string> inOrder;
    const char* neverPrinted;
  } kCases[] = {
      {"FailsWithValues", 1,
       {"<fails: second clean-up>", "<fails: first clean-up>",
        fixtureLine("t.Fatal(\"joined\"") + ": Failure\njoined 42 an error end\n", "[  FAILED  ] fixture.FailsWithValues"},
       "<fails: after Fatal>"},
      {"FailsFormatted", 1,
       {fixtureLine("t.Fatalf(\"count=") + ": Failure\ncount=6 name=\"a\\\"b\"\n", "[  FAILED  ] fixture.FailsFormatted"},
       "<formatted: after Fatalf>"},
      {"Skips", 0,
       {"<skips: clean-up>", fixtureLine("t.Skip(") + ": Skipped\nskipped for a reason\n", "[  SKIPPED ] fixture.Skips"},
       "<skips: after Skip>"},
      {"Passes", 0, {"<passes: body>", "<passes: second clean-up>", "<passes: first clean-up>",
                     "[       OK ] fixture.Passes"},
       "Failure"},
      {"FailsInCleanup", 1,
       {"<clean-up: first>", "<clean-up: last>", "\nclean-up failed\n", "[  FAILED  ] fixture.FailsInCleanup"},
       "<clean-up: after Fatal>"},
      // A check that throws fails at its own definition.
      {"Throws", 1,
       {"<throws: clean-up>",
        fixtureLine("Definition Throws =") +
            ": Failure\nC++ exception with description \"unexpected\" thrown in the check\n",
        "[  FAILED  ] fixture.Throws"},
       "[       OK ]"},
      // The message stays as it is; the server's report follows it.
      {"FailsWithServerReport", 1,
       {": Failure\nstage: invalid input syntax for type json\n"
        "  SQLSTATE: 22P02\n"
        "  severity: ERROR\n"
        "  detail: Token \"x\" is invalid.\n"
        "  context: JSON data, line 1: x\n"
        "    COPY t, line 2, column c\n"
        "  column: c\n",
        "[  FAILED  ] fixture.FailsWithServerReport"},
       "hint:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.check);
    // One child per check, so output of another check can neither satisfy an expected text nor
    // trip the absent one.
    const ChildRun run = runFixture({std::string("--gtest_filter=fixture.") + c.check});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    EXPECT_EQ(StartedChecks(run.output), std::vector<std::string>{std::string("fixture.") + c.check}) << run.output;
    EXPECT_EQ(FirstMissingInOrder(run.output, c.inOrder), "") << run.output;
    EXPECT_EQ(run.output.find(c.neverPrinted), std::string::npos) << run.output;
  }
}

// A skip counts as no failure: the status stays 0 for one skipped and one passed check.
TEST(CheckRunner, ExitsZeroWhenChecksPassOrSkip) {
  const ChildRun run = runFixture({"--gtest_filter=fixture.Skips:fixture.Passes"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(StartedChecks(run.output), (std::vector<std::string>{"fixture.Skips", "fixture.Passes"})) << run.output;
}

TEST(CheckRunner, SelectsChecksByPattern) {
  // FailsFormatted is the one fixture name with this ending, and it fails by design, hence status
  // 1.
  const ChildRun run = runFixture({"--gtest_filter=*Formatted"});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(StartedChecks(run.output), std::vector<std::string>{"fixture.FailsFormatted"}) << run.output;
}

// Covers an unknown flag, a short option, a bare word, a misspelt GoogleTest flag and a real flag
// without its value.
TEST(CheckRunner, RefusesArgumentsThatAreNotGoogleTestsWithoutRunningAnything) {
  static const char* const kArguments[] = {"--bogus", "-h", "list", "--gtest_filtr=fixture.Passes", "--gtest_filter"};
  for (const char* argument : kArguments) {
    SCOPED_TRACE(argument);
    // The valid selection comes first on purpose: a runner that overlooked the bad argument would
    // start fixture.Passes, and the empty start list below would catch it.
    const ChildRun run = runFixture({"--gtest_filter=fixture.Passes", argument});
    EXPECT_EQ(run.exitStatus, checks::kUsageStatus) << run.output;
    // The message and the usage text are searched as one string, so nothing may be printed between
    // them.
    EXPECT_NE(run.output.find(std::string("unit_tests: unknown argument \"") + argument + "\"\n" + kUsage),
              std::string::npos)
        << run.output;
    EXPECT_EQ(StartedChecks(run.output), std::vector<std::string>{}) << run.output;
  }
}

// Refuses a name that does not exist, a pattern whose exclusion removes its one match, and an
// empty selection combined with listing. The last shows that --gtest_list_tests does not bypass
// the refusal.
TEST(CheckRunner, RefusesANameSelectionThatSelectsNoCheck) {
  static const struct Case {
    std::vector<std::string> args;
    const char* selection;
  } kCases[] = {
      {{"--gtest_filter=fixture.NoSuchCheck"}, "fixture.NoSuchCheck"},
      {{"--gtest_filter=fixture.Passes:-*Passes"}, "fixture.Passes:-*Passes"},
      {{"--gtest_list_tests", "--gtest_filter=nothing*"}, "nothing*"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.selection);
    const ChildRun run = runFixture(c.args);
    EXPECT_EQ(run.exitStatus, checks::kUsageStatus) << run.output;
    EXPECT_NE(run.output.find(std::string("unit_tests: the name selection \"") + c.selection +
                              "\" selects no check\n" + kUsage),
              std::string::npos)
        << run.output;
  }
}

TEST(CheckRunner, HelpAddsTheRunsOwnLinesToGoogleTests) {
  const ChildRun run = runFixture({"--help"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  // The order shows that the run's own help line follows GoogleTest's flags and precedes the exit
  // statuses. The newlines around it require a line of its own.
  EXPECT_EQ(FirstMissingInOrder(run.output, {"--gtest_list_tests", "--gtest_filter=", "\n<fixture help line>\n",
                                             "Exit status: 0 when no check failed (skipped checks allowed), 1 when "
                                             "one failed,\n2 when the command line was refused or selects no check.\n"}),
            "")
      << run.output;
  EXPECT_EQ(StartedChecks(run.output), std::vector<std::string>{}) << run.output;
}

TEST(CheckRunner, ReportsEachCheckAtItsDefinition) {
  // The process id in the name keeps test processes that run at the same time from sharing a
  // report.
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("check_runner_places_" + std::to_string(::getpid()) + ".xml");
  // The whole list runs, failing checks included, so status 1 would be normal here; the test
  // judges the report alone.
  const ChildRun run = runFixture({"--gtest_output=xml:" + report.string()});
  const platform::Result<std::string> xml = platform::ReadFile(report.string());
  // Removed before the assertion, so a failed read leaves no file behind either.
  std::filesystem::remove(report);
  ASSERT_TRUE(xml.has_value()) << xml.error().message() << run.output;
  const std::map<std::string, std::string> places = checks_test::ReportedLocations(*xml);
  for (const char* check : {"FailsWithValues", "Skips", "Passes", "Throws", "FailsWithServerReport"}) {
    // The trailing " =" ends the name, so a longer name with the same start cannot match. A check
    // absent from the report makes at() throw, which fails the test.
    EXPECT_EQ(places.at(check), fixtureLine(std::string("Definition ") + check + " =")) << check;
  }
}

TEST(CheckRunner, RecordsModuleAndPackageOfTheRun) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("check_runner_report_" + std::to_string(::getpid()) + ".xml");
  const ChildRun run = runFixture({"--gtest_filter=fixture.Passes", "--gtest_output=xml:" + report.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const platform::Result<std::string> xml = platform::ReadFile(report.string());
  std::filesystem::remove(report);
  ASSERT_TRUE(xml.has_value()) << xml.error().message();
  // Searched as one string, so the two attributes must stand next to each other in this order.
  EXPECT_NE(xml->find(R"(module="fixture_module" package="fixture_module/internal/fixture")"), std::string::npos)
      << *xml;
}

}  // namespace
