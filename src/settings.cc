/*
 * Copies the store's settings into and out of the configuration record, whose own Validate then
 * checks them.
 */
#include "qarn/pgstore/settings.h"

#include "src/settings_config.h"

namespace qarn::pgstore {

// A setting missing from this list would reach neither Validate nor Open, which both go through
// this function; FromConfig must name the same fields.
config::Config ToConfig(const StoreSettings& settings) {
  config::Config cfg;
  cfg.TargetDatabaseDSN = settings.TargetDatabaseDSN;
  cfg.TargetSchema = settings.TargetSchema;
  cfg.TargetPGMaxConns = settings.TargetPGMaxConns;
  cfg.TargetPGMinConns = settings.TargetPGMinConns;
  cfg.TargetPGConnectTimeout = settings.TargetPGConnectTimeout;
  return cfg;
}

StoreSettings FromConfig(const config::Config& cfg) {
  return StoreSettings{
      .TargetDatabaseDSN = cfg.TargetDatabaseDSN,
      .TargetSchema = cfg.TargetSchema,
      .TargetPGMaxConns = cfg.TargetPGMaxConns,
      .TargetPGMinConns = cfg.TargetPGMinConns,
      .TargetPGConnectTimeout = cfg.TargetPGConnectTimeout,
  };
}

Result<void> StoreSettings::Validate() const { return ToConfig(*this).Validate(); }

}  // namespace qarn::pgstore
