/*
 * Builds the settings of a run by resolving each one through its sources in order and then
 * checking the result as a whole. The environment file is read first, because the lookup that
 * serves the later steps falls back on it. Target settings and loader settings then fill one
 * shared config, and the pool size is derived last since it depends on the number of jobs. The
 * first error ends the load, so a returned Settings has passed every check.
 */
#include "cmd/qarn-stage/configuration.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cmd/qarn-stage/env_file.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {
namespace {

using namespace std::chrono_literals;
using platform::Errorf;
using platform::Fail;
using platform::Result;

constexpr config::Duration kDefaultConnectTimeout = 10s;
constexpr int kMostDefaultJobs = 4;

// The environment, then the environment file.
class Lookup {
 public:
  explicit Lookup(EnvSettings file) : file_(std::move(file)) {}

  // An empty value counts as unset at both levels: a variable exported as "" does not hide the
  // file's value, and an empty value in the file leaves the default in force.
  std::optional<std::string> get(const char* key) const {
    if (const char* value = std::getenv(key); value != nullptr && *value != '\0') return value;
    if (auto it = file_.find(key); it != file_.end() && !it->second.empty()) return it->second;
    return std::nullopt;
  }

 private:
  EnvSettings file_;
};

// `bits` is the width the number must fit; callers that narrow the result to 32 bits rely on
// passing 32 here.
Result<std::int64_t> integerSetting(const char* key, const std::string& text, int bits) {
  auto value = platform::ParseInt(text, bits);
  if (!value) return Fail(Errorf("%s: %q is not a whole number", {key, text}));
  return *value;
}

// Splits the text after its leading digits: "1500ms" gives the count 1500 and the unit "ms". A
// sign leaves no digits and "1.5s" leaves the unit ".5s", so both are refused, as is a space
// before the unit.
Result<config::Duration> durationSetting(const char* key, const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view unit = std::string_view(text).substr(digits);
  auto count = platform::ParseInt(text.substr(0, digits));
  const auto bad = [&] {
    return Fail(Errorf("%s: %q is not a duration (a whole number with ms, s, m or h)", {key, text}));
  };
  // With digits present, the count can still fail to parse when it is too long for the integer
  // type.
  if (digits == 0 || !count) return bad();
  std::optional<config::Duration> one;
  if (unit == "ms") one = std::chrono::milliseconds(1);
  if (unit.empty() || unit == "s") one = std::chrono::seconds(1);
  if (unit == "m") one = std::chrono::minutes(1);
  if (unit == "h") one = std::chrono::hours(1);
  if (!one) return bad();
  // Compared by division before multiplying, because the product itself could overflow the
  // duration's counter, which is undefined for signed integers.
  if (*count > config::Duration::max() / *one) {
    return Fail(Errorf("%s: %q is too large (at most %d hours)",
                       {key, text, std::chrono::duration_cast<std::chrono::hours>(config::Duration::max()).count()}));
  }
  return *count * *one;
}

// PostgreSQL's own schemas, where no loader may put its tables.
bool isSystemSchema(const std::string& schema) {
  return schema == "information_schema" || schema.starts_with("pg_");
}

int defaultJobs() {
  // hardware_concurrency may return 0 when the number is not known; that counts as one core. So 0
  // gives 1 job, 2 cores give 2 and 16 give 4.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::min<unsigned>(kMostDefaultJobs, cores));
}

Result<void> readTargetSettings(const Options& options, const Lookup& lookup, config::Config& cfg) {
  if (options.DSN) {
    cfg.TargetDatabaseDSN = *options.DSN;
  } else if (auto dsn = lookup.get(kDSNKey)) {
    cfg.TargetDatabaseDSN = *dsn;
  } else if (const char* test = std::getenv(kTestDSNKey); test != nullptr) {
    // This may set an empty string; LoadSettings refuses an empty DSN after all sources have been
    // tried.
    cfg.TargetDatabaseDSN = test;
  }
  cfg.TargetSchema = options.Schema ? *options.Schema : lookup.get(kSchemaKey).value_or(kDefaultSchema);
  if (auto text = lookup.get(kMinConnsKey)) {
    QARN_ASSIGN_OR_RETURN(const std::int64_t conns, integerSetting(kMinConnsKey, *text, 32));
    cfg.TargetPGMinConns = static_cast<std::int32_t>(conns);
  }
  cfg.TargetPGConnectTimeout = kDefaultConnectTimeout;
  if (auto text = lookup.get(kConnectTimeoutKey)) {
    QARN_ASSIGN_OR_RETURN(cfg.TargetPGConnectTimeout, durationSetting(kConnectTimeoutKey, *text));
  }
  return {};
}

Result<void> readLoaderSettings(const Options& options, const Lookup& lookup, config::Config& cfg) {
  if (options.PageRows) {
    cfg.QARNPageSize = *options.PageRows;
  } else if (auto text = lookup.get(kPageSizeKey)) {
    QARN_ASSIGN_OR_RETURN(cfg.QARNPageSize, integerSetting(kPageSizeKey, *text, 64));
  } else {
    cfg.QARNPageSize = sqlitesource::kDefaultPageRows;
  }
  if (options.Jobs) {
    cfg.TableDownloadWorkers = *options.Jobs;
  } else if (auto text = lookup.get(kWorkersKey)) {
    QARN_ASSIGN_OR_RETURN(cfg.TableDownloadWorkers, integerSetting(kWorkersKey, *text, 32));
  } else {
    cfg.TableDownloadWorkers = defaultJobs();
  }
  // Checked after the sources are merged, so a value from the command line meets the same limits
  // as one from the environment.
  if (cfg.QARNPageSize < 1) return Fail(Errorf("QARNPageSize must be at least 1, got %d", {cfg.QARNPageSize}));
  if (cfg.TableDownloadWorkers < 1 || cfg.TableDownloadWorkers > 64) {
    return Fail(Errorf("TableDownloadWorkers must be 1 to 64, got %d", {cfg.TableDownloadWorkers}));
  }
  // The advisory lock keeps a connection for itself, so 4 jobs need at least 5, while the default
  // below gives them 9. The limit of 64 jobs above keeps that default at 129 or less, well within
  // 32 bits.
  const std::int64_t needed = cfg.TableDownloadWorkers + 1;
  if (auto text = lookup.get(kMaxConnsKey)) {
    QARN_ASSIGN_OR_RETURN(const std::int64_t conns, integerSetting(kMaxConnsKey, *text, 32));
    if (conns < needed) {
      return Fail(Errorf("TargetPGMaxConns %d is too small for %d jobs: one connection per job and one "
                         "for the lock make %d",
                         {conns, cfg.TableDownloadWorkers, needed}));
    }
    cfg.TargetPGMaxConns = static_cast<std::int32_t>(conns);
  } else {
    // Two per job, so that a staging can begin the COPY of its next page while
    // the one before is running (with fewer, it waits for a connection).
    cfg.TargetPGMaxConns = static_cast<std::int32_t>(2 * cfg.TableDownloadWorkers + 1);
  }
  return {};
}

}  // namespace

Result<Settings> LoadSettings(const Options& options, const platform::Context& ctx) {
  EnvSettings file;
  config::Config cfg;
  if (options.EnvFile) {
    QARN_ASSIGN_OR_RETURN(file, ReadEnvFile(*options.EnvFile, ctx));
    cfg.ConfigFile = *options.EnvFile;
  }
  const Lookup lookup(std::move(file));
  QARN_TRY(readTargetSettings(options, lookup, cfg));
  QARN_TRY(readLoaderSettings(options, lookup, cfg));
  // Comes before Validate so that the most likely omission gets a message that tells how to supply
  // the DSN.
  if (cfg.TargetDatabaseDSN.empty()) {
    return Fail(Errorf("no target database: give --dsn or set %s", {kDSNKey}));
  }
  QARN_TRY(cfg.Validate());
  if (isSystemSchema(cfg.TargetSchema)) {
    return Fail(Errorf("TargetSchema %q is a system schema of PostgreSQL", {cfg.TargetSchema}));
  }
  // Jobs and page rows are copied out of the checked config, so the two places agree; the cast to
  // int fits because jobs are at most 64.
  return Settings{cfg, static_cast<int>(cfg.TableDownloadWorkers), cfg.QARNPageSize,
                  options.PageBytes.value_or(sqlitesource::kDefaultPageBytes)};
}

}  // namespace qarnstage
