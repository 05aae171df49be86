// One live connection to the server, driven without blocking: every wait
// (connecting, sending, reading) ends when the context ends. When a statement
// is cut off by its context, the server is sent a cancel request and the
// connection becomes unusable (Reusable() is false), so the pool drops it.
// Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pgclient/canceller.h"
#include "internal/pgclient/copy.h"
#include "internal/pgclient/copy_out.h"
#include "internal/pgclient/handles.h"
#include "internal/pgclient/rows.h"
#include "internal/pgclient/settings.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace pgclient {

// The connection keyword of the run-time parameter that names the client.
inline constexpr const char* kApplicationNameKey = "application_name";

// TCP keepalives for a server that vanishes without closing the connection (a
// network partition, a frozen host): an idle wait for its answer then ends
// after about two minutes (60 s idle, then 6 probes 10 s apart), not when the
// kernel gives up. Each applies only where the connection string does not
// name that keyword.
inline constexpr std::pair<const char*, const char*> kDefaultKeepalives[] = {
    {"keepalives", "1"}, {"keepalives_idle", "60"}, {"keepalives_interval", "10"}, {"keepalives_count", "6"}};

// The keywords and values a connection starts with, in this order:
// settings.ConnParams, the default keepalives that ConnParams does not name,
// settings.RuntimeParams, client_encoding=UTF8. Later keywords win over
// earlier ones and over the environment.
std::vector<std::pair<std::string, std::string>> ConnectKeywords(const PoolSettings& settings);

class Connection {
 public:
  // Connects with ConnectKeywords(settings). Bounded by the context and by the
  // settings' connect limit. Cancel requests go through `canceller`. A failed
  // attempt's error holds no text of the connection string
  // (WithoutConnectionText).
  static platform::Result<std::unique_ptr<Connection>> Connect(const platform::Context& ctx,
                                                               const PoolSettings& settings,
                                                               std::shared_ptr<Canceller> canceller);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs statement text without parameters (several statements allowed);
  // rows are discarded. The first failing statement's error is returned.
  platform::Result<void> Exec(const platform::Context& ctx, std::string_view sql);
  // Runs one statement with text parameters $1..$n.
  platform::Result<void> ExecParams(const platform::Context& ctx, std::string_view sql,
                                    const std::vector<std::string>& params);
  // The first column of the first row as a 64-bit integer (smallint, integer
  // or bigint), with text parameters $1..$n. An error when the statement
  // fails, yields no row or a NULL.
  platform::Result<std::int64_t> QueryInt64(const platform::Context& ctx, std::string_view sql,
                                          const std::vector<std::string>& params = {});
  // Streams the rows of one statement, with text parameters $1..$n. The
  // connection serves nothing else until the Rows are closed; they must not
  // outlive the connection.
  platform::Result<Rows> Query(const platform::Context& ctx, std::string_view sql,
                               const std::vector<std::string>& params = {});
  // Sends `data` by binary COPY into schema.table (its column list comes from
  // the encoder) and returns the number of rows the server reports copied.
  platform::Result<std::int64_t> CopyFrom(const platform::Context& ctx, std::string_view schema,
                                          std::string_view table, const CopyData& data);
  // As above, for a stream that the caller hands over in pieces, sent in
  // order as one stream: the header opens the first, the trailer ends the last.
  platform::Result<std::int64_t> CopyFrom(const platform::Context& ctx, std::string_view schema,
                                          std::string_view table, std::span<const std::string> columns,
                                          std::span<const std::string_view> pieces);
  // The same COPY in two steps, for a caller whose rows are not ready yet:
  // BeginCopyFrom sends the statement and returns without waiting for the
  // server, which starts the COPY meanwhile; SendCopyData waits until the
  // server is ready for the rows, sends the pieces and returns the number of
  // rows copied. Between the two the connection serves nothing else; given
  // back with the COPY begun and not sent, it is not reused, and the server
  // discards the COPY as the connection closes.
  platform::Result<void> BeginCopyFrom(const platform::Context& ctx, std::string_view schema,
                                       std::string_view table, std::span<const std::string> columns);
  platform::Result<std::int64_t> SendCopyData(const platform::Context& ctx, std::span<const std::string_view> pieces);

  // Describes `query` (a SELECT), then runs it as `COPY (query) TO STDOUT
  // (FORMAT binary)` and hands every row to `sink`; the number of rows. When
  // `sink` fails, the statement is cancelled and the connection is not used
  // again.
  platform::Result<std::int64_t> CopyTo(const platform::Context& ctx, std::string_view query,
                                        const CopyRowSink& sink);

  // After a statement failed on the client's side (cut off by its context,
  // for instance): waits under `ctx` until the server has ended it, by running
  // it to its end or on the cancel request, and reads its results, whatever
  // they say. Afterwards nothing of the statement can still take effect. An
  // error when the wait fails (the context ends, the connection breaks). The
  // connection stays unusable either way.
  platform::Result<void> AwaitStatementEnd(const platform::Context& ctx);

  // Healthy, idle, no transaction or result open, not cut off.
  bool Reusable() const;
  // Reads whatever the server sent while the connection was idle (a
  // termination notice, for instance) and then answers Reusable().
  bool Probe();
  // The server process serving this connection.
  int BackendPid() const;

 private:
  friend class Rows;
  // How a statement is sent: as a simple query (several statements, text
  // results), or extended with text results, binary results, or binary
  // results streamed one row at a time.
  enum class Send { Simple, TextResult, BinaryResult, BinaryRows };

  Connection(ConnHandle conn, std::shared_ptr<Canceller> canceller);

  platform::Result<void> startStatement(const platform::Context& ctx, std::string_view sql,
                                        const std::vector<std::string>& params, Send mode);
  // Usable, no row reader open, no NUL byte in `sql`.
  platform::Result<void> checkReady(std::string_view sql) const;
  platform::Result<void> flush(const platform::Context& ctx);
  // The next result of the running statement; null after the last one.
  platform::Result<ResultHandle> nextResult(const platform::Context& ctx);
  // Reads the remaining results; the first error among them, if any.
  platform::Result<void> drain(const platform::Context& ctx, std::optional<platform::Error> first);
  // Sends a COPY statement and reads its first result, which must be `expected`
  // (PGRES_COPY_IN or PGRES_COPY_OUT); otherwise the server's error, or "COPY did
  // not start".
  platform::Result<void> startCopy(const platform::Context& ctx, const std::string& sql, int expected);
  // The second half of startCopy, once the statement is sent.
  platform::Result<void> awaitCopyStart(const platform::Context& ctx, int expected);
  platform::Result<void> waitSocket(const platform::Context& ctx, short events);
  // The column type oids of the result of `query`, described without running it.
  platform::Result<std::vector<unsigned>> describe(const platform::Context& ctx, const std::string& query);
  // The next message of a running COPY TO, or null after the last one.
  platform::Result<PqMemory> nextCopyMessage(const platform::Context& ctx, int& length);
  // Sends a cancel request for the running statement and marks the
  // connection unusable; returns the context's error.
  platform::Error abandon(const platform::Context& ctx);
  // After libpq failed on the client's side (sending, flushing, reading):
  // marks the connection unusable and returns libpq's error for it.
  platform::Error markBroken();
  platform::Error brokenError() const;

  ConnHandle conn_;
  std::shared_ptr<Canceller> canceller_;
  bool broken_ = false;
  bool reading_ = false;     // a Rows is open on this connection
  bool copyBegun_ = false;  // BeginCopyFrom sent a COPY that SendCopyData has not ended
};

}  // namespace pgclient
