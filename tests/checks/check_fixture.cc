/*
 * Defines seven checks that end in different ways, and an entry point that hands just those to
 * checks::RunChecks. Their bodies and clean-ups print markers, so whoever reads the output can
 * tell which code ran and in what order. The order of kFixture is the run order. The parent tests
 * compare markers, messages and the places of definitions with this source text, so a change here
 * needs the same change in their expectations.
 */
#include "tests/checks/check_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "internal/checks/check.h"
#include "internal/platform/error.h"
#include "internal/platform/format.h"

namespace checks_test {

const char* const kFixtureFile = __FILE__;

namespace {

// Standard output is a pipe in the child and therefore fully buffered; the flush puts a marker out
// at once, in its place among the other output.
void say(const char* marker) {
  std::printf("<%s>\n", marker);
  std::fflush(stdout);
}

const checks::Definition FailsWithValues = checks::Define([](checks::Check& t) {
  t.Cleanup([] { say("fails: first clean-up"); });
  t.Cleanup([] { say("fails: second clean-up"); });
  // Values of different types are joined with single blanks: "joined 42 an error end".
  t.Fatal("joined", 42, platform::Error("an error"), std::string("end"));
  say("fails: after Fatal");
});

const checks::Definition FailsFormatted = checks::Define([](checks::Check& t) {
  // %q quotes and escapes its argument, which gives name="a\"b".
  t.Fatalf("count=%d name=%q", 6, "a\"b");
  say("formatted: after Fatalf");
});

const checks::Definition Skips = checks::Define([](checks::Check& t) {
  t.Cleanup([] { say("skips: clean-up"); });
  t.Skip("skipped for a reason");
  say("skips: after Skip");
});

const checks::Definition Passes = checks::Define([](checks::Check& t) {
  t.Cleanup([] { say("passes: first clean-up"); });
  t.Cleanup([] { say("passes: second clean-up"); });
  say("passes: body");
});

// Clean-ups run last registered first, so the failing one runs between the two markers. Its Fatal
// ends that clean-up alone; "last" is still printed.
const checks::Definition FailsInCleanup = checks::Define([](checks::Check& t) {
  t.Cleanup([] { say("clean-up: last"); });
  t.Cleanup([&t] {
    t.Fatal("clean-up failed");
    say("clean-up: after Fatal");
  });
  t.Cleanup([] { say("clean-up: first"); });
});

const checks::Definition Throws = checks::Define([](checks::Check& t) {
  t.Cleanup([] { say("throws: clean-up"); });
  throw std::runtime_error("unexpected");
});

const checks::Definition FailsWithServerReport = checks::Define([](checks::Check& t) {
  // The hint is left unset, so the report must contain no hint line.
  platform::Error copy("invalid input syntax for type json");
  copy.SetSQLState("22P02").SetServerReport({
      .Severity = "ERROR",
      .Detail = "Token \"x\" is invalid.",
      .Context = "JSON data, line 1: x\nCOPY t, line 2, column c",
      .ColumnName = "c",
  });
  t.Fatal(platform::Errorf("stage: %w", {copy}));
});

constexpr std::array<checks::NamedCheck, 7> kFixture = {{
    {"FailsWithValues", &FailsWithValues},
    {"FailsFormatted", &FailsFormatted},
    {"Skips", &Skips},
    {"Passes", &Passes},
    {"FailsInCleanup", &FailsInCleanup},
    {"Throws", &Throws},
    {"FailsWithServerReport", &FailsWithServerReport},
}};

}  // namespace

int RunCheckFixture(int argc, char** argv) {
  // The unit tests are registered in the same process; a run without a name
  // selection must still take the fixture list alone.
  GTEST_FLAG_SET(filter, "fixture.*");
  return checks::RunChecks(argc, argv, kFixture,
                           {.modulePath = "fixture_module",
                            .packagePath = "fixture_module/internal/fixture",
                            .help = "<fixture help line>\n"});
}

}  // namespace checks_test
