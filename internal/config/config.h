// The service's settings record. The staging store reads the five target
// database settings; the rest belongs to other parts of the service and is
// carried unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace config {

using Duration = std::chrono::nanoseconds;

struct Config {
  std::string ConfigFile;
  std::string AppEnv;
  std::string LogLevel;
  std::string HTTPAddress;
  std::string QARNBaseURL;
  std::string QARNClientID;
  std::string QARNClientSecret;  // secret
  Duration QARNRequestTimeout{};
  Duration QARNSnapshotTimeout{};
  std::int64_t QARNPageSize = 0;
  std::int64_t QARNMaxResponseBytes = 0;
  std::string TargetDatabaseDSN;  // may carry a password
  std::string TargetSchema;
  std::int32_t TargetPGMaxConns = 0;
  std::int32_t TargetPGMinConns = 0;
  Duration TargetPGConnectTimeout{};
  std::string SyncCron;
  bool SyncCronEnabled = false;
  bool SyncOnStart = false;
  std::string SQLiteBackupCron;
  bool SQLiteBackupEnabled = false;
  bool SQLiteBackupOnStart = false;
  std::int64_t SyncRetryMax = 0;
  Duration SyncRetryMin{};
  Duration SyncRetryMaxDelay{};
  std::int64_t FileDownloadWorkers = 0;
  std::int64_t TableDownloadWorkers = 0;
  std::string SQLiteArchiveDir;
  std::string AdminToken;  // secret

  // Success, or the first rule the record breaks. Changes nothing.
  platform::Result<void> Validate() const;
};

// "^[a-z][a-z0-9_]{0,47}$": the form of a schema name. Whole-text match.
bool MatchesSchemaPattern(std::string_view text);

}  // namespace config
