// The service's settings record. The staging store reads the five target
// database settings; the rest belongs to other parts of the service and is
// carried unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/format.h"

namespace re2 {
class RE2;
}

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

  // Success, or the first rule the record breaks, checked in field order:
  // TargetDatabaseDSN present and parseable, TargetSchema matching
  // schemaPattern, 1 <= TargetPGMaxConns, 0 <= TargetPGMinConns <=
  // TargetPGMaxConns, and no negative duration or count. The message names the
  // field and never holds a secret or the DSN; for a DSN that cannot be parsed
  // it adds the parser's reason, which may name a keyword but no value.
  // Changes nothing.
  platform::Result<void> Validate() const;
};

// How a Config prints (%v, %#v): every field, but QARNClientSecret and
// AdminToken as "[redacted]" when set, and the DSN as its parsed settings with
// password and sslpassword redacted ("[redacted]" alone if it cannot be
// parsed). Nothing else prints a Config.
platform::Formatted Describe(const Config& config);

// "^[a-z][a-z0-9_]{0,47}$": the form of a schema name, 1 to 48 characters.
// Compiled once on first use; read-only and safe from any thread. Use it with
// RE2::FullMatch: "$" matches only at the very end, never before a line break.
const re2::RE2& schemaPattern();

// Whether the whole of `text` matches schemaPattern.
bool MatchesSchemaPattern(std::string_view text);

}  // namespace config
