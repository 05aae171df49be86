// The unit tests' entry point, in place of gtest_main: GoogleTest's usual run,
// or, when the check fixture variable is set, the fixture list of the check
// framework's tests (tests/checks/check_fixture.h), run as a child process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/checks/check_fixture.h"

int main(int argc, char** argv) {
  if (std::getenv(checks_test::kFixtureVariable) != nullptr) return checks_test::RunCheckFixture(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
