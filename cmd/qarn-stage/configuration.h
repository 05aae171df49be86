// The settings of one qarn-stage run, from (first wins) the command line, the
// environment, the environment file given by --env-file, and the defaults:
//
//   setting                 environment key                       default
//   TargetDatabaseDSN       QARN_SYNC_TARGET_DATABASE_DSN         QARN_SYNC_TEST_PG_DSN (--dsn)
//   TargetSchema            QARN_SYNC_TARGET_SCHEMA               qarn_backup (--schema)
//   TargetPGMaxConns        QARN_SYNC_TARGET_PG_MAX_CONNS         2 x jobs + 1 (at least jobs + 1)
//   TargetPGMinConns        QARN_SYNC_TARGET_PG_MIN_CONNS         0
//   TargetPGConnectTimeout  QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT   10s
//   QARNPageSize            QARN_SYNC_QARN_PAGE_SIZE              5000 (--page-rows)
//   TableDownloadWorkers    QARN_SYNC_TABLE_DOWNLOAD_WORKERS      min(4, cores) (--jobs)
//   PageBytes               (none)                                32 MiB (--page-bytes)
//
// QARN_SYNC_TEST_PG_DSN (the server scripts/with-postgres starts) is read
// from the environment only, and only when no other DSN is given. Durations
// are a whole number with the unit ms, s, m or h (a bare number is seconds).
#pragma once

#include <cstdint>
#include <string>

#include "cmd/qarn-stage/options.h"
#include "internal/config/config.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

inline constexpr const char* kDSNKey = "QARN_SYNC_TARGET_DATABASE_DSN";
inline constexpr const char* kSchemaKey = "QARN_SYNC_TARGET_SCHEMA";
inline constexpr const char* kMaxConnsKey = "QARN_SYNC_TARGET_PG_MAX_CONNS";
inline constexpr const char* kMinConnsKey = "QARN_SYNC_TARGET_PG_MIN_CONNS";
inline constexpr const char* kConnectTimeoutKey = "QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT";
inline constexpr const char* kPageSizeKey = "QARN_SYNC_QARN_PAGE_SIZE";
inline constexpr const char* kWorkersKey = "QARN_SYNC_TABLE_DOWNLOAD_WORKERS";
inline constexpr const char* kTestDSNKey = "QARN_SYNC_TEST_PG_DSN";
inline constexpr const char* kDefaultSchema = "qarn_backup";

struct Settings {
  config::Config Config;   // validated; the DSN may hold a password: never print it
  int Jobs = 1;            // tables staged at once, = Config.TableDownloadWorkers
  std::int64_t PageRows = 0;  // = Config.QARNPageSize
  std::int64_t PageBytes = 0;
};

// The run's settings, validated (Config::Validate and the loader's own rules:
// jobs and page rows of at least 1, a pool with room for every job and the
// lock, a duration that fits, no system schema: information_schema or one
// whose name begins "pg_"). Errors name the setting, never its value when it
// is the DSN. `ctx` bounds the wait for an environment file that is a pipe.
platform::Result<Settings> LoadSettings(const Options& options,
                                        const platform::Context& ctx = platform::Context::Background());

}  // namespace qarnstage
