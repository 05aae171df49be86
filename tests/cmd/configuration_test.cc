// The pool size the loader's settings give: two connections per job and the
// lock's by default, a smaller pool from the environment as long as every job
// and the lock have one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cmd/qarn-stage/configuration.h"

namespace qarnstage {
namespace {

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const std::optional<std::string>& value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    if (value) {
      setenv(key, value->c_str(), 1);
    } else {
      unsetenv(key);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(key_, old_->c_str(), 1);
    } else {
      unsetenv(key_);
    }
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

TEST(LoaderSettings, PoolSizeIsTwoPerJobAndTheLocksUnlessSetAndLargeEnough) {
  static const struct Case {
    int jobs;
    std::optional<std::string> maxConns;
    int want;  // 0: refused
  } kCases[] = {
      {1, std::nullopt, 3}, {4, std::nullopt, 9}, {4, "5", 5}, {4, "12", 12}, {4, "4", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + c.maxConns.value_or("no setting"));
    const ScopedEnv conns(kMaxConnsKey, c.maxConns);
    const ScopedEnv workers(kWorkersKey, std::nullopt);
    Options options;
    options.DSN = "host=127.0.0.1 port=1";
    options.Jobs = c.jobs;
    const auto settings = LoadSettings(options);
    if (c.want == 0) {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error().message(),
                "TargetPGMaxConns 4 is too small for 4 jobs: one connection per job and one for the lock make 5");
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << settings.error().message();
    EXPECT_EQ(settings->Config.TargetPGMaxConns, c.want);
  }
}

}  // namespace
}  // namespace qarnstage
