// A bounded pool of connections. At most MaxConns connections exist at once;
// a caller waits, under its context, while all are in use. MinConns are opened
// in the background under the context given to New and kept. A connection
// goes back to the pool only when it is healthy and idle; otherwise it is
// closed. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgclient/connection.h"
#include "internal/pgclient/copy.h"
#include "internal/pgclient/rows.h"
#include "internal/pgclient/settings.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace pgclient {

inline constexpr const char* kPoolClosed = "connection pool is closed";

struct PoolState;

// A connection borrowed from the pool; gives it back when destroyed.
class PooledConn {
 public:
  PooledConn(PooledConn&& other) noexcept;
  PooledConn& operator=(PooledConn&& other) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn();

  // False once given back (or moved from).
  explicit operator bool() const { return conn_ != nullptr; }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  // Gives the connection back now; the handle is empty afterwards.
  void Release();

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn);
  std::shared_ptr<PoolState> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  // Checks the settings and starts the background opening of MinConns; does
  // not contact the server itself. Refuses MaxConns below 1 and MinConns
  // below 0 or above MaxConns.
  static platform::Result<std::unique_ptr<Pool>> New(const platform::Context& ctx, PoolSettings settings);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();  // Close()

  // A connection for the caller alone: an idle one, a new one while fewer
  // than MaxConns exist, or else the next one given back.
  platform::Result<PooledConn> Acquire(const platform::Context& ctx);

  // Each of these borrows a connection for the one statement.
  platform::Result<void> Exec(const platform::Context& ctx, std::string_view sql);
  platform::Result<void> ExecParams(const platform::Context& ctx, std::string_view sql,
                                    const std::vector<std::string>& params);
  platform::Result<std::int64_t> QueryInt64(const platform::Context& ctx, std::string_view sql,
                                          const std::vector<std::string>& params = {});
  // The rows keep their connection until they are closed or destroyed.
  platform::Result<Rows> Query(const platform::Context& ctx, std::string_view sql,
                               const std::vector<std::string>& params = {});
  platform::Result<std::int64_t> CopyFrom(const platform::Context& ctx, std::string_view schema,
                                          std::string_view table, const CopyData& data);
  platform::Result<std::int64_t> CopyFrom(const platform::Context& ctx, std::string_view schema,
                                          std::string_view table, std::span<const std::string> columns,
                                          std::span<const std::string_view> pieces);

  platform::Result<std::int64_t> CopyTo(const platform::Context& ctx, std::string_view query,
                                        const CopyRowSink& sink);

  // Hands out no connection any more, waits until every borrowed connection
  // is back, closes all and ends the pool's threads. A second call does nothing.
  void Close();

  struct Stats {
    int Open = 0;      // connections that exist or are being opened
    int Borrowed = 0;  // handed out and not yet back
    int Idle = 0;
  };
  Stats stats() const;

 private:
  explicit Pool(std::shared_ptr<PoolState> state);
  std::shared_ptr<PoolState> state_;
};

}  // namespace pgclient
