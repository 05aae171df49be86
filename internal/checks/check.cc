#include "internal/checks/check.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

namespace checks {
namespace {

// Thrown by Fatal, Fatalf and Skip to end a check; caught only by CheckCase.
struct CheckEnded {};

// Runs `fn`. Ending through Fatal, Fatalf or Skip is a normal way out; any
// other exception is returned for GoogleTest to report.
std::exception_ptr runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CheckEnded&) {
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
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

}  // namespace

void Check::Skip(std::string_view message) {
  if (!skipped_) skipped_ = std::string(message);
  throw CheckEnded{};
}

void Check::Cleanup(std::function<void()> fn) { cleanups_.push_back(std::move(fn)); }

void Check::fail(std::source_location where, std::string message) {
  failures_.push_back({where, std::move(message)});
  throw CheckEnded{};
}

// The GoogleTest test that runs one check, then its clean-ups last-first,
// then reports: every failure with its message, otherwise the skip.
class CheckCase : public testing::Test {
 public:
  explicit CheckCase(CheckFunction fn) : fn_(fn) {}

  void TestBody() override {
    Check t;
    std::exception_ptr crash = runGuarded([&] { fn_(t); });
    while (!t.cleanups_.empty()) {
      const std::function<void()> cleanup = std::move(t.cleanups_.back());
      t.cleanups_.pop_back();
      if (std::exception_ptr thrown = runGuarded(cleanup); thrown && !crash) crash = thrown;
    }
    for (const Check::Failure& failure : t.failures_) {
      ADD_FAILURE_AT(failure.where.file_name(), static_cast<int>(failure.where.line())) << failure.message;
    }
    if (crash) std::rethrow_exception(crash);
    if (t.skipped_ && t.failures_.empty()) GTEST_SKIP() << *t.skipped_;
  }

 private:
  CheckFunction fn_;
};

int RunChecks(int argc, char** argv, std::span<const NamedCheck> list, std::string_view modulePath,
              std::string_view packagePath) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new RunRecord(modulePath, packagePath));
  const std::string suite = lastElement(packagePath);
  for (const NamedCheck& check : list) {
    testing::RegisterTest(suite.c_str(), check.name, nullptr, nullptr, __FILE__, __LINE__,
                          [fn = check.fn]() -> testing::Test* { return new CheckCase(fn); });
  }
  return RUN_ALL_TESTS();
}

}  // namespace checks
