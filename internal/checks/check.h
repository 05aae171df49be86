// Named checks on GoogleTest. A check is a function of its own handle; it
// passes by returning, fails with Fatal or Fatalf, or skips with Skip. Those
// three end the check at once; then its clean-ups run, the last registered
// first, and the outcome is reported to GoogleTest under the check's name.
#pragma once

#include <concepts>
#include <functional>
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

struct NamedCheck {
  const char* name;
  CheckFunction fn;
};

// A value together with the place of the call it is passed to, so that a
// failure is reported where the check called Fatal or Fatalf.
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
  // spaces; an error prints as its message.
  template <class... Rest>
  [[noreturn]] void Fatal(Located<platform::FormatArg> first, const Rest&... rest) {
    std::string message = first.value.described().plain;
    ((message += ' ', message += platform::FormatArg(rest).described().plain), ...);
    fail(first.where, std::move(message));
  }

  // Fails with platform::Sprintf(format, values...).
  template <class... Values>
  [[noreturn]] void Fatalf(Located<std::string_view> format, const Values&... values) {
    fail(format.where, platform::Sprintf(format.value, {platform::FormatArg(values)...}));
  }

  // Ends the check as skipped; a skipped check does not count as failed.
  [[noreturn]] void Skip(std::string_view message);

  // Registers a clean-up step. It runs when the check ends, on every way out.
  // A clean-up that fails (Fatal/Fatalf) marks the check failed; the
  // remaining clean-ups still run.
  void Cleanup(std::function<void()> fn);

 private:
  friend class CheckCase;

  struct Failure {
    std::source_location where;
    std::string message;
  };

  Check() = default;
  [[noreturn]] void fail(std::source_location where, std::string message);

  std::vector<std::function<void()>> cleanups_;
  std::vector<Failure> failures_;
  std::optional<std::string> skipped_;
};

// Registers `list` with GoogleTest in list order, as tests of the suite named
// by the last element of `packagePath` (e.g. "pgstore.TestX"), records the
// module and package paths as properties of the run, runs the checks that the
// command line selects and returns the run's status: 0 when no check failed.
// The whole command line is GoogleTest's. Call once per process.
int RunChecks(int argc, char** argv, std::span<const NamedCheck> list, std::string_view modulePath,
              std::string_view packagePath);

}  // namespace checks
