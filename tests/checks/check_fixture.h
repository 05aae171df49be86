// A fixed list of checks that exercise the check framework, run in a child
// process of unit_tests (see tests/main.cc) so that its report and exit status
// can be examined. Each check prints <markers> to show what ran.
#pragma once

namespace checks_test {

// Set in the environment of the child process.
inline constexpr const char* kFixtureVariable = "QARN_CHECK_FIXTURE";

// Runs the fixture list through checks::RunChecks as suite "fixture", under
// module "fixture_module" and package "fixture_module/internal/fixture".
// Without a name selection on the command line, every fixture check runs.
int RunCheckFixture(int argc, char** argv);

// The fixture's source file as its failures name it: exactly as the compiler
// was given it (a compiler cache may have made it relative).
extern const char* const kFixtureFile;

}  // namespace checks_test
