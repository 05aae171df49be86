#include "internal/checks/check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "internal/platform/text.h"

namespace checks {
namespace {

// Thrown by Fatal, Fatalf and Skip to end a check; caught only by CheckCase.
struct CheckEnded {};

// Runs `fn`. Ending through Fatal, Fatalf or Skip is a normal way out; any
// other exception is returned for the check to be failed with.
std::exception_ptr runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CheckEnded&) {
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::string describeException(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return std::string("C++ exception with description \"") + e.what() + "\" thrown in the check";
  } catch (...) {
    return "unknown C++ exception thrown in the check";
  }
}

// Records the module and package of the run as properties of the whole run
// (attributes of the report's top element), before the first check starts.
class RunRecord : public testing::Environment {
 public:
  RunRecord(std::string_view modulePath, std::string_view packagePath)
      : modulePath_(modulePath), packagePath_(packagePath) {}

  void SetUp() override {
    testing::Test::RecordProperty("module", modulePath_);
    testing::Test::RecordProperty("package", packagePath_);
  }

 private:
  std::string modulePath_;
  std::string packagePath_;
};

std::string lastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Says on stderr, after whatever GoogleTest printed, why the command line is
// refused and how it is written; the status of the refusal.
int refuse(const std::string& program, const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
  std::fprintf(stderr, "usage: %s [--gtest_filter=PATTERN] [--gtest_list_tests] [other GoogleTest flags]\n",
               program.c_str());
  std::fprintf(stderr, "       %s --help  lists the flags and what the checks need\n", program.c_str());
  return kUsageStatus;
}

void printHelp(const Run& run) {
  std::printf("\n%.*s", static_cast<int>(run.help.size()), run.help.data());
  std::printf(
      "Exit status: 0 when no check failed (skipped checks allowed), 1 when one failed,\n"
      "%d when the command line was refused or selects no check.\n",
      kUsageStatus);
  std::fflush(stdout);
}

}  // namespace

void Check::Skip(Located<std::string_view> message) {
  if (!skipped_) skipped_ = Report{message.where, std::string(message.value)};
  throw CheckEnded{};
}

void Check::Cleanup(std::function<void()> fn) { cleanups_.push_back(std::move(fn)); }

void Check::fail(std::source_location where, std::initializer_list<platform::FormatArg> args,
                 std::optional<std::string_view> format) {
  std::string text;
  if (format) {
    text = platform::Sprintf(*format, args);
  } else {
    for (const platform::FormatArg& arg : args) {
      if (&arg != args.begin()) text += ' ';
      text += arg.described().plain;
    }
  }
  for (const platform::FormatArg& arg : args) {
    if (arg.error() != nullptr) text += platform::DescribeServerReport(*arg.error());
  }
  failures_.push_back({where, std::move(text)});
  throw CheckEnded{};
}

// The GoogleTest test that runs one check, then its clean-ups last-first,
// then reports: every failure with its message, otherwise the skip. A check
// that throws fails at its definition.
class CheckCase : public testing::Test {
 public:
  explicit CheckCase(const Definition& check) : check_(check) {}

  void TestBody() override {
    Check t;
    std::exception_ptr crash = runGuarded([&] { check_.fn(t); });
    while (!t.cleanups_.empty()) {
      const std::function<void()> cleanup = std::move(t.cleanups_.back());
      t.cleanups_.pop_back();
      if (std::exception_ptr thrown = runGuarded(cleanup); thrown && !crash) crash = thrown;
    }
    for (const Check::Report& failure : t.failures_) reportAt(failure, testing::TestPartResult::kNonFatalFailure);
    if (crash) reportAt({check_.where, describeException(crash)}, testing::TestPartResult::kNonFatalFailure);
    if (t.skipped_ && t.failures_.empty() && !crash) reportAt(*t.skipped_, testing::TestPartResult::kSkip);
  }

 private:
  // GoogleTest's own way to record a result at a given place (as
  // ADD_FAILURE_AT and GTEST_SKIP do).
  static void reportAt(const Check::Report& report, testing::TestPartResult::Type type) {
    GTEST_MESSAGE_AT_(report.where.file_name(), static_cast<int>(report.where.line()), report.text.c_str(), type);
  }

  const Definition& check_;
};

int RunChecks(int argc, char** argv, std::span<const NamedCheck> list, const Run& run) {
  testing::InitGoogleTest(&argc, argv);
  const std::string program = lastElement(argc > 0 ? argv[0] : "checks");
  // GoogleTest removes the flags it knows and leaves the rest, --help among them.
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      help = true;
      continue;
    }
    return refuse(program, "unknown argument " + platform::Quote(argv[i]));
  }
  if (help) {
    printHelp(run);
    return 0;
  }

  testing::AddGlobalTestEnvironment(new RunRecord(run.modulePath, run.packagePath));
  const std::string suite = lastElement(run.packagePath);
  for (const NamedCheck& named : list) {
    const Definition& check = *named.check;
    testing::RegisterTest(suite.c_str(), named.name, nullptr, nullptr, check.where.file_name(),
                          static_cast<int>(check.where.line()),
                          [&check]() -> testing::Test* { return new CheckCase(check); });
  }
  const int status = RUN_ALL_TESTS();
  if (status == 0 && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    return refuse(program, "the name selection " + platform::Quote(GTEST_FLAG_GET(filter)) + " selects no check");
  }
  return status;
}

}  // namespace checks
