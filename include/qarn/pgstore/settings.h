// The settings the store is opened with. Open copies them: later changes do
// not reach an open store.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "qarn/pgstore/result.h"

namespace qarn::pgstore {

struct StoreSettings {
  // The target database's connection string, key/value or URL form.
  // pool_max_conns, pool_min_conns and connect_timeout in it are overridden
  // by the three settings below; application_name by "web_zem_qarn_sync".
  // Empty: libpq's defaults and the PG* environment variables.
  std::string TargetDatabaseDSN;
  // The schema of the stage tables, and the key of the store's advisory lock.
  std::string TargetSchema;
  // The largest number of pooled connections; below 1 Open fails.
  std::int32_t TargetPGMaxConns = 0;
  // Connections opened in the background at Open and kept; 0 opens them
  // when first needed.
  std::int32_t TargetPGMinConns = 0;
  // The limit for establishing one connection; zero or less stands for 120 s.
  // A context's earlier deadline wins.
  std::chrono::nanoseconds TargetPGConnectTimeout{};

  // Success, or the first setting that is unusable, checked in field order:
  // the DSN present and parseable, the schema 1 to 48 characters of
  // [a-z0-9_] starting with a letter, 1 <= TargetPGMaxConns, 0 <=
  // TargetPGMinConns <= TargetPGMaxConns, a timeout not below zero. The
  // message names the setting, never the DSN or a password. Open does not
  // call it.
  Result<void> Validate() const;
};

}  // namespace qarn::pgstore
