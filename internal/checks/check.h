// Named checks on GoogleTest. A check is a function of its own handle; it
// passes by returning, fails with Fatal or Fatalf, or skips with Skip. Those
// three end the check at once; then its clean-ups run, the last registered
// first, and the outcome is reported to GoogleTest under the check's name.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/format.h"

namespace checks {

class Check;
using CheckFunction = void (*)(Check&);

// A check function and the place of its definition, which the report gives
// as the check's own file and line.
struct Definition {
  CheckFunction fn;
  std::source_location where;
};

// Defines a check where it is written:
//   const checks::Definition TestName = checks::Define([](checks::Check& t) { ... });
constexpr Definition Define(CheckFunction fn, std::source_location where = std::source_location::current()) {
  return {fn, where};
}

struct NamedCheck {
  const char* name;
  const Definition* check;
};

// A value together with the place of the call it is passed to, so that a
// failure is reported where the check called Fatal, Fatalf or Skip.
template <class T>
struct Located {
  template <class U>
    requires std::constructible_from<T, const U&>
  Located(const U& value, std::source_location where = std::source_location::current())
      : value(value), where(where) {}

  T value;
  std::source_location where;
};

// The handle of one running check. Not copyable; valid only during the check.
class Check {
 public:
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

  // Fails with the values in their plain form (%v), separated by single
  // spaces; an error prints as its message. The report adds, below the
  // message, what the PostgreSQL server said with any error among the values
  // (SQLSTATE, detail, hint, context: for a COPY its line and column).
  template <class... Rest>
  [[noreturn]] void Fatal(Located<platform::FormatArg> first, const Rest&... rest) {
    fail(first.where, {first.value, platform::FormatArg(rest)...}, std::nullopt);
  }

  // Fails with platform::Sprintf(format, values...); reported as Fatal is.
  template <class... Values>
  [[noreturn]] void Fatalf(Located<std::string_view> format, const Values&... values) {
    fail(format.where, {platform::FormatArg(values)...}, format.value);
  }

  // Ends the check as skipped; a skipped check does not count as failed.
  [[noreturn]] void Skip(Located<std::string_view> message);

  // Registers a clean-up step. It runs when the check ends, on every way out.
  // A clean-up that fails (Fatal/Fatalf) marks the check failed; the
  // remaining clean-ups still run.
  void Cleanup(std::function<void()> fn);

 private:
  friend class CheckCase;

  struct Report {
    std::source_location where;
    std::string text;
  };

  Check() = default;
  // Records a failure with `args` joined by spaces, or formatted by `format`.
  [[noreturn]] void fail(std::source_location where, std::initializer_list<platform::FormatArg> args,
                         std::optional<std::string_view> format);

  std::vector<std::function<void()>> cleanups_;
  std::vector<Report> failures_;
  std::optional<Report> skipped_;
};

// What a run of checks is and how its command line is explained.
struct Run {
  std::string_view modulePath;
  std::string_view packagePath;
  // Lines that --help prints after GoogleTest's own: what the checks need.
  std::string_view help;
};

// The exit status of a run whose command line was refused: an argument that
// is not GoogleTest's, or a name selection that selects no check.
inline constexpr int kUsageStatus = 2;

// Registers `list` with GoogleTest in list order, as tests of the suite named
// by the last element of run.packagePath (e.g. "pgstore.TestX"), records the
// module and package paths as properties of the run, runs the checks that the
// command line selects and returns the run's status: 0 when no check failed,
// 1 when one failed, kUsageStatus when the command line was refused (with a
// usage line on stderr). The whole command line is GoogleTest's, plus --help.
// Call once per process.
int RunChecks(int argc, char** argv, std::span<const NamedCheck> list, const Run& run);

}  // namespace checks
