// The store handle: the service's own copy of its configuration and the
// connection pool to the target database, optionally holding the store's
// advisory lock on a dedicated connection. Usable from several threads
// between Open and Close; Close must not overlap other operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/pgclient/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace pgstore {

inline constexpr const char* kApplicationName = "web_zem_qarn_sync";

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();  // Close()

  // Gives up the advisory lock, if held, and closes the pool. Reports
  // nothing; a second call does nothing.
  void Close();

  // Takes the store's advisory lock on a connection held for the store's
  // life. Fails at once when another store holds it for the same database
  // and target schema.
  platform::Result<void> AcquireLock(const platform::Context& ctx);

  // One round trip to the server.
  platform::Result<void> Ping(const platform::Context& ctx);
  // The server answers, the target schema exists, the role may create tables
  // in it and the server encoding is UTF8.
  platform::Result<void> Preflight(const platform::Context& ctx);

  // `name` qualified with the target schema, both parts quoted.
  std::string q(std::string_view name) const;

  // The store's own pool, for statements of the store's callers.
  pgclient::Pool& Pool() { return *pool; }

 private:
  friend platform::Result<std::unique_ptr<Store>> Open(const platform::Context& ctx, config::Config cfg);
  Store(config::Config cfgCopy, std::unique_ptr<pgclient::Pool> poolOwned);

  config::Config cfg;
  std::unique_ptr<pgclient::Pool> pool;
  std::optional<pgclient::PooledConn> lock;
};

// Opens a store on cfg.TargetDatabaseDSN with the pool sized by the
// configuration. Does not wait for the server: an unreachable server is
// reported by the first statement. Fails with "parse target database DSN" or
// "connect target database", never with the connection string's details.
platform::Result<std::unique_ptr<Store>> Open(const platform::Context& ctx, config::Config cfg);

}  // namespace pgstore
