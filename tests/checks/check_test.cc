// The check framework, observed from outside: the fixture list of
// check_fixture.cc runs in a child process, and its report and exit status are
// examined.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/file.h"
#include "tests/checks/check_fixture.h"

extern char** environ;

namespace {

struct ChildRun {
  int exitStatus = -1;
  std::string output;  // stdout and stderr together
};

// Runs this executable again with the fixture variable set and `args` as its
// command line.
ChildRun runFixture(const std::vector<std::string>& args) {
  std::vector<std::string> arguments = {"unit_tests", "--gtest_color=no"};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::string fixtureSetting = std::string(checks_test::kFixtureVariable) + "=1";
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(fixtureSetting.data());
  envp.push_back(nullptr);

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);

  ChildRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(pipeEnds[0]);
  if (spawned != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

// The names of the checks that started, in report order.
std::vector<std::string> startedChecks(const std::string& output) {
  static constexpr std::string_view kRunLine = "[ RUN      ] ";
  std::vector<std::string> names;
  for (std::size_t at = output.find(kRunLine); at != std::string::npos; at = output.find(kRunLine, at)) {
    at += kRunLine.size();
    names.push_back(output.substr(at, output.find('\n', at) - at));
  }
  return names;
}

// Empty when `parts` occur in `output` in this order; otherwise the first
// part not found after the previous one.
std::string firstMissingInOrder(const std::string& output, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = output.find(part, from);
    if (at == std::string::npos) return part;
    from = at + part.size();
  }
  return "";
}

TEST(CheckRunner, RunsEveryCheckInListOrderAndFailsWhenOneFailed) {
  const ChildRun run = runFixture({});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(startedChecks(run.output),
            (std::vector<std::string>{"fixture.FailsWithValues", "fixture.FailsFormatted", "fixture.Skips",
                                      "fixture.Passes", "fixture.FailsInCleanup", "fixture.Throws"}))
      << run.output;
  EXPECT_EQ(firstMissingInOrder(run.output, {"[  FAILED  ] fixture.FailsWithValues", "[  FAILED  ] fixture.FailsFormatted",
                                             "[  SKIPPED ] fixture.Skips", "[       OK ] fixture.Passes",
                                             "[  FAILED  ] fixture.FailsInCleanup", "[  FAILED  ] fixture.Throws"}),
            "")
      << run.output;
}

TEST(CheckRunner, EachCheckEndsAndCleansUpAsItShould) {
  static const struct Case {
    const char* check;
    int exitStatus;
    std::vector<std::string> inOrder;
    const char* neverPrinted;
  } kCases[] = {
      {"FailsWithValues", 1,
       {"<fails: second clean-up>", "<fails: first clean-up>", "tests/checks/check_fixture.cc:",
        "\njoined 42 an error end\n", "[  FAILED  ] fixture.FailsWithValues"},
       "<fails: after Fatal>"},
      {"FailsFormatted", 1, {"\ncount=6 name=\"a\\\"b\"\n", "[  FAILED  ] fixture.FailsFormatted"},
       "<formatted: after Fatalf>"},
      {"Skips", 0, {"<skips: clean-up>", "\nskipped for a reason\n", "[  SKIPPED ] fixture.Skips"},
       "<skips: after Skip>"},
      {"Passes", 0, {"<passes: body>", "<passes: second clean-up>", "<passes: first clean-up>",
                     "[       OK ] fixture.Passes"},
       "Failure"},
      {"FailsInCleanup", 1,
       {"<clean-up: first>", "<clean-up: last>", "\nclean-up failed\n", "[  FAILED  ] fixture.FailsInCleanup"},
       "<clean-up: after Fatal>"},
      {"Throws", 1, {"<throws: clean-up>", "unexpected", "[  FAILED  ] fixture.Throws"}, "[       OK ]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.check);
    const ChildRun run = runFixture({std::string("--gtest_filter=fixture.") + c.check});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
    EXPECT_EQ(startedChecks(run.output), std::vector<std::string>{std::string("fixture.") + c.check}) << run.output;
    EXPECT_EQ(firstMissingInOrder(run.output, c.inOrder), "") << run.output;
    EXPECT_EQ(run.output.find(c.neverPrinted), std::string::npos) << run.output;
  }
}

TEST(CheckRunner, ExitsZeroWhenChecksPassOrSkip) {
  const ChildRun run = runFixture({"--gtest_filter=fixture.Skips:fixture.Passes"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(startedChecks(run.output), (std::vector<std::string>{"fixture.Skips", "fixture.Passes"})) << run.output;
}

TEST(CheckRunner, SelectsChecksByPattern) {
  const ChildRun run = runFixture({"--gtest_filter=*Formatted"});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(startedChecks(run.output), std::vector<std::string>{"fixture.FailsFormatted"}) << run.output;
}

TEST(CheckRunner, RecordsModuleAndPackageOfTheRun) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("check_runner_report_" + std::to_string(::getpid()) + ".xml");
  const ChildRun run = runFixture({"--gtest_filter=fixture.Passes", "--gtest_output=xml:" + report.string()});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const platform::Result<std::string> xml = platform::ReadFile(report.string());
  std::filesystem::remove(report);
  ASSERT_TRUE(xml.has_value()) << xml.error().message();
  EXPECT_NE(xml->find(R"(module="fixture_module" package="fixture_module/internal/fixture")"), std::string::npos)
      << *xml;
}

}  // namespace
