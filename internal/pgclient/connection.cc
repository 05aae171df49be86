/*
 * Runs statements on a libpq connection without blocking in libpq. startStatement checks, sends
 * and flushes a statement; nextResult then waits for each result, and drain reads on to the null
 * result that ends the statement and frees the connection for the next one. Waiting goes through
 * waitFor, which polls the socket together with the context's wake descriptor. A failed send or
 * read, or a context that ends midway, sets `broken_`; no code here clears it, and checkReady
 * refuses further statements.
 */
#include "internal/pgclient/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "internal/pgclient/decode.h"
#include "internal/pgclient/pq_error.h"
#include "internal/platform/format.h"

namespace pgclient {
namespace {

using Clock = platform::Context::Clock;

constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Milliseconds until `until` for poll(), rounded up so that the wait never
// ends early; -1 without a limit.
int pollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // With 0.3 ms left this gives 1; rounding down would give 0 and make waitFor spin until the time
  // is reached.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A longer wait is cut to INT_MAX, after which the loop in waitFor polls again.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

enum class Waited { Ready, LimitReached, ContextDone };

// Waits until `sock` is ready for `events`, the context ends (cancel or
// deadline) or `limit` passes.
Waited waitFor(int sock, short events, const platform::Context& ctx, std::optional<Clock::time_point> limit) {
  const auto until = earliest(ctx.deadline(), limit);
  // The wake descriptor's own events are not examined: they only end the poll, and the next round
  // asks ctx.done().
  pollfd fds[2] = {{sock, events, 0}, {ctx.wakeFd(), POLLIN, 0}};
  while (true) {
    // Tested before the limit, so a context that ended is reported as such even when the limit has
    // passed too.
    if (ctx.done()) return Waited::ContextDone;
    if (limit && Clock::now() >= *limit) return Waited::LimitReached;
    const int n = ::poll(fds, 2, pollTimeout(until));
    if (n < 0 && errno == EINTR) continue;
    // A failing poll leaves the socket to libpq, which reports its error.
    if (n < 0 || fds[0].revents != 0) return Waited::Ready;
  }
}

// Keeps libpq from printing notices to stderr, its default, while the connection is being made.
void ignoreNotice(void*, const PGresult*) {}

// A FATAL report outside a statement (an administrator's termination, for
// instance) arrives as a notice: the session is ending.
void noticeEndsSession(void* arg, const PGresult* notice) {
  // The non-localized severity stays in English whatever the server's message language, so it can
  // be compared with fixed words.
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    *static_cast<bool*>(arg) = true;
  }
}

bool isCopy(ExecStatusType status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ConnectKeywords(const PoolSettings& settings) {
  std::vector<std::pair<std::string, std::string>> keywords = settings.ConnParams;
  for (const auto& [key, value] : kDefaultKeepalives) {
    const auto named = std::ranges::find(settings.ConnParams, std::string_view(key),
                                         [](const auto& param) { return std::string_view(param.first); });
    // A keepalives_idle=5 in the settings stays as it is, and the other three defaults are still
    // added.
    if (named == settings.ConnParams.end()) keywords.emplace_back(key, value);
  }
  keywords.insert(keywords.end(), settings.RuntimeParams.begin(), settings.RuntimeParams.end());
  // Comes last so that it wins over a client_encoding among the settings.
  keywords.emplace_back("client_encoding", "UTF8");
  return keywords;
}

platform::Result<std::unique_ptr<Connection>> Connection::Connect(const platform::Context& ctx,
                                                                  const PoolSettings& settings,
                                                                  std::shared_ptr<Canceller> canceller) {
  if (auto err = ctx.err()) return platform::Fail(*err);
  // Must stay alive and unchanged until the start call below: `keys` and `values` only point into
  // its strings.
  const std::vector<std::pair<std::string, std::string>> keywords = ConnectKeywords(settings);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : keywords) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // expand_dbname = 0: a dbname value is a name, never another connection string.
  ConnHandle conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return platform::Fail("out of memory while connecting to PostgreSQL");
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    return platform::Fail(WithoutConnectionText(PqError(conn.get(), nullptr), settings.ConnParams));
  }
  PQsetNoticeReceiver(conn.get(), ignoreNotice, nullptr);

  // Taken once, before the loop, so that all rounds of the attempt share one limit.
  const auto limit = Clock::now() + EffectiveConnectTimeout(settings);
  while (true) {
    // Read before polling, because a failing poll changes the status and the stage reached would
    // be lost to PqConnectError.
    const ConnStatusType reached = PQstatus(conn.get());
    const PostgresPollingStatusType state = PQconnectPoll(conn.get());
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      return platform::Fail(WithoutConnectionText(PqConnectError(conn.get(), reached), settings.ConnParams));
    }
    const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    // The socket is asked for in each round, since libpq may change it while connecting.
    switch (waitFor(PQsocket(conn.get()), events, ctx, limit)) {
      case Waited::Ready:
        break;
      case Waited::LimitReached:
        return platform::Fail("timeout while connecting to the PostgreSQL server");
      case Waited::ContextDone:
        return platform::Fail(*ctx.err());
    }
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return platform::Fail(PqError(conn.get(), nullptr));
  std::unique_ptr<Connection> connection(new Connection(std::move(conn), std::move(canceller)));
  // Hands libpq the address of `broken_`, so it has to wait until the Connection sits at its final
  // place on the heap.
  PQsetNoticeReceiver(connection->conn_.get(), noticeEndsSession, &connection->broken_);
  return connection;
}

Connection::Connection(ConnHandle conn, std::shared_ptr<Canceller> canceller)
    : conn_(std::move(conn)), canceller_(std::move(canceller)) {}

Connection::~Connection() = default;

platform::Result<void> Connection::Exec(const platform::Context& ctx, std::string_view sql) {
  QARN_TRY(startStatement(ctx, sql, {}, Send::Simple));
  return drain(ctx, std::nullopt);
}

platform::Result<void> Connection::ExecParams(const platform::Context& ctx, std::string_view sql,
                                              const std::vector<std::string>& params) {
  QARN_TRY(startStatement(ctx, sql, params, Send::TextResult));
  return drain(ctx, std::nullopt);
}

platform::Result<std::int64_t> Connection::QueryInt64(const platform::Context& ctx, std::string_view sql,
                                                      const std::vector<std::string>& params) {
  QARN_TRY(startStatement(ctx, sql, params, Send::BinaryResult));
  QARN_ASSIGN_OR_RETURN(ResultHandle result, nextResult(ctx));
  if (!result) return platform::Fail("no rows in result set");
  const PGresult* r = result.get();
  const ExecStatusType status = PQresultStatus(r);
  // An error found in the first result is kept, not returned at once: the remaining results must
  // be read first, or the connection would stay busy.
  std::optional<platform::Error> error;
  std::int64_t number = 0;
  // The status is tested before the row accessors, which have nothing to read in a failed result.
  if (status != PGRES_TUPLES_OK) {
    error = IsFailure(status) ? PqError(conn_.get(), r) : platform::Error("statement returned no rows");
  } else if (PQntuples(r) == 0 || PQnfields(r) == 0) {
    error = platform::Error("no rows in result set");
  } else if (PQgetisnull(r, 0, 0)) {
    error = platform::Error("cannot read NULL into a 64-bit integer");
  } else if (auto decoded = DecodeInt64(PQftype(r, 0), PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0))) {
    number = *decoded;
  } else {
    error = decoded.error();
  }
  result.reset();
  // An error passed in takes precedence over later ones. A number already decoded is returned only
  // if the rest of the statement succeeds as well.
  QARN_TRY(drain(ctx, std::move(error)));
  return number;
}

platform::Result<Rows> Connection::Query(const platform::Context& ctx, std::string_view sql,
                                         const std::vector<std::string>& params) {
  QARN_TRY(startStatement(ctx, sql, params, Send::BinaryRows));
  // No result has been read yet, so a statement that the server rejects still gets this far.
  return Rows(*this, ctx);
}

platform::Result<void> Connection::AwaitStatementEnd(const platform::Context& ctx) {
  // Set before the first wait, so that abandon sends no further cancel request if this context
  // ends too.
  broken_ = true;
  // Part of the statement may still be in libpq's buffer, and the server cannot end what it has
  // not fully received.
  QARN_TRY(flush(ctx));
  while (true) {
    QARN_ASSIGN_OR_RETURN(ResultHandle result, nextResult(ctx));
    if (!result) return {};
    if (isCopy(PQresultStatus(result.get()))) return platform::Fail("COPY is not supported by this call");
  }
}

bool Connection::Reusable() const {
  PGconn* conn = conn_.get();
  // libpq's status alone does not do: it can still be CONNECTION_OK after a statement was cut off,
  // hence the flags kept here.
  return !broken_ && !reading_ && !copyBegun_ && PQstatus(conn) == CONNECTION_OK &&
         PQtransactionStatus(conn) == PQTRANS_IDLE && PQisBusy(conn) == 0;
}

bool Connection::Probe() {
  // Four rounds at most, each with a poll that does not wait, so a server that keeps sending
  // cannot hold the caller. A closed connection also counts as readable, and PQconsumeInput then
  // fails.
  for (int round = 0; round < 4 && Reusable(); ++round) {
    pollfd fd{PQsocket(conn_.get()), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    // Reading and parsing what arrived may end the session (see noticeEndsSession).
    if (PQconsumeInput(conn_.get()) == 0) broken_ = true;
    // Called for its side effect: it parses the buffered input, which runs the notice receiver and
    // may set `broken_`. The loop condition looks at the outcome.
    PQisBusy(conn_.get());
  }
  return Reusable();
}

int Connection::BackendPid() const { return PQbackendPID(conn_.get()); }

platform::Result<void> Connection::startStatement(const platform::Context& ctx, std::string_view sql,
                                                  const std::vector<std::string>& params, Send mode) {
  QARN_TRY(checkReady(sql));
  std::vector<const char*> values;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Parameters go out as NUL-terminated text, so a value of a, NUL, b would arrive as just a.
    // The message counts from 1, as $1 does.
    if (params[i].find('\0') != std::string::npos) {
      return platform::Fail(platform::Sprintf("statement parameter $%d contains a NUL byte", {i + 1}));
    }
    values.push_back(params[i].c_str());
  }
  // Nothing has been sent yet, so the connection stays usable and no cancel request is needed.
  if (auto err = ctx.err()) return platform::Fail(*err);

  // libpq needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  PGconn* conn = conn_.get();
  int sent = 0;
  if (mode == Send::Simple) {
    sent = PQsendQuery(conn, text.c_str());
  } else {
    const int format = mode == Send::TextResult ? kTextFormat : kBinaryFormat;
    // The null arrays leave the parameter types to the server and declare each parameter as text;
    // `format` concerns the results only.
    sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, format);
  }
  if (sent == 0) return platform::Fail(markBroken());
  // Has to come right after the send, before any result is fetched, or libpq does not switch to
  // single rows.
  if (mode == Send::BinaryRows) PQsetSingleRowMode(conn);
  return flush(ctx);
}

platform::Result<void> Connection::checkReady(std::string_view sql) const {
  if (broken_) return platform::Fail(brokenError());
  if (reading_) return platform::Fail("connection is busy with an open row reader");
  if (copyBegun_) return platform::Fail("connection is busy with a COPY begun");
  if (sql.find('\0') != std::string_view::npos) return platform::Fail("statement text contains a NUL byte");
  return {};
}

platform::Result<void> Connection::flush(const platform::Context& ctx) {
  while (true) {
    const int pending = PQflush(conn_.get());
    if (pending == 0) return {};
    if (pending < 0) return platform::Fail(markBroken());
    // Waits for reading as well as writing: a server blocked on sending to this side may stop
    // taking input, and unless its data is read both would wait for each other.
    QARN_TRY(waitSocket(ctx, POLLIN | POLLOUT));
    if (PQconsumeInput(conn_.get()) == 0) return platform::Fail(markBroken());
  }
}

platform::Result<ResultHandle> Connection::nextResult(const platform::Context& ctx) {
  // Asked first, so that an ended context stops the statement even when results are already
  // buffered.
  if (ctx.done()) return platform::Fail(abandon(ctx));
  while (PQisBusy(conn_.get()) != 0) {
    QARN_TRY(waitSocket(ctx, POLLIN));
    if (PQconsumeInput(conn_.get()) == 0) {
      // The results read so far may say why (a server's FATAL error).
      if (PQisBusy(conn_.get()) != 0) return platform::Fail(markBroken());
      broken_ = true;
      break;
    }
  }
  // Does not block, because the loop ends only when PQisBusy is 0. Null marks the end of the
  // statement.
  return ResultHandle(PQgetResult(conn_.get()));
}

// `first` is an error the caller has already found, or none. Later failures do not replace it, but
// their results are still read so that the statement ends.
platform::Result<void> Connection::drain(const platform::Context& ctx, std::optional<platform::Error> first) {
  while (true) {
    QARN_ASSIGN_OR_RETURN(ResultHandle result, nextResult(ctx));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (isCopy(status)) {
      // A COPY started by a plain statement: end it without data.
      broken_ = true;
      if (status == PGRES_COPY_IN) PQputCopyEnd(conn_.get(), "COPY is not supported by this call");
      // Returns without reading to the end, which is acceptable only because `broken_` keeps the
      // connection from being used again.
      return platform::Fail("COPY is not supported by this call");
    }
    if (IsFailure(status) && !first) first = PqError(conn_.get(), result.get());
  }
  if (first) return platform::Fail(std::move(*first));
  return {};
}

platform::Result<void> Connection::waitSocket(const platform::Context& ctx, short events) {
  // Without a limit only the context bounds the wait; after a failed poll the next libpq call
  // reports the error.
  if (waitFor(PQsocket(conn_.get()), events, ctx, std::nullopt) == Waited::ContextDone) {
    return platform::Fail(abandon(ctx));
  }
  return {};
}

platform::Error Connection::abandon(const platform::Context& ctx) {
  // A cancel request goes out only while a statement is running and the connection was not yet
  // given up. Since `broken_` is set right after, a second call sends none.
  if (!broken_ && PQtransactionStatus(conn_.get()) == PQTRANS_ACTIVE) {
    // PQgetCancel copies what the request needs, so the worker can send it even after this
    // connection is closed.
    canceller_->Send(CancelHandle(PQgetCancel(conn_.get())));
  }
  broken_ = true;
  if (auto err = ctx.err()) return *err;
  return platform::Error(platform::kCanceled);
}

platform::Error Connection::markBroken() {
  broken_ = true;
  return PqError(conn_.get(), nullptr);
}

platform::Error Connection::brokenError() const {
  return platform::Error("connection is unusable after an earlier failure");
}

}  // namespace pgclient
