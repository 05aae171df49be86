/*
 * Shares a bounded set of connections between callers and one background thread that keeps a
 * minimum open. Both work on a common state under one mutex and reserve a place in its counters
 * before they unlock to connect, so the limit holds during a slow opening. Callers, the background
 * thread and the closing of the pool wait on the same condition variable and check their own
 * condition again after waking. Borrowed handles share ownership of the state and return their
 * connection through it.
 */
#include "internal/pgclient/pool.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace pgclient {
namespace {

// Pause after a failed background connection attempt.
constexpr std::chrono::seconds kFillRetry{1};

}  // namespace

struct PoolState {
  // The child context lets Close() stop the filler without touching the caller's context, while
  // the end of that context still stops the filler too.
  PoolState(PoolSettings s, const platform::Context& ctx) : settings(std::move(s)) {
    auto [child, cancel] = platform::WithCancel(ctx);
    fillCtx = std::move(child);
    stopFill.emplace(std::move(cancel));
  }

  void giveBack(std::unique_ptr<Connection> conn);
  void fill(const std::weak_ptr<PoolState>& self);
  // Waits on cv until notified, the deadline of `ctx` passes or its cancel.
  void waitFor(std::unique_lock<std::mutex>& lock, const platform::Context& ctx);

  const PoolSettings settings;
  const std::shared_ptr<Canceller> canceller = std::make_shared<Canceller>();
  platform::Context fillCtx = platform::Context::Background();
  std::optional<platform::CancelFunc> stopFill;
  // Close() must join it before the state goes: destroying a joinable std::thread terminates the
  // program.
  std::thread filler;

  // Guards idle, open, borrowed and closed; settings is const and is read without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;      // idle, borrowed and being opened
  int borrowed = 0;  // handed out, or being opened for a caller
  bool closed = false;
};

// Takes back a connection counted in both open and borrowed. A reusable one keeps its place in
// open and becomes idle; any other, or one returned after closing began, is destroyed and gives up
// both.
void PoolState::giveBack(std::unique_ptr<Connection> conn) {
  if (conn->Reusable()) {
    std::lock_guard guard(mu);
    if (!closed) {
      idle.push_back(std::move(conn));
      --borrowed;
      // Wakes all, since a single wake-up could go to a waiter that has no use for this change.
      cv.notify_all();
      return;
    }
  }
  // Closed before the counters fall, so that no waiter opens a replacement while this connection
  // still exists, and without holding mu.
  conn.reset();
  std::lock_guard guard(mu);
  --borrowed;
  --open;
  cv.notify_all();
}

void PoolState::waitFor(std::unique_lock<std::mutex>& lock, const platform::Context& ctx) {
  if (auto deadline = ctx.deadline()) {
    cv.wait_until(lock, *deadline);
  } else {
    cv.wait(lock);
  }
}

void PoolState::fill(const std::weak_ptr<PoolState>& self) {
  // The callback takes mu so that its notification cannot fall between the loop's check and its
  // wait. The weak pointer keeps the callback from owning the state.
  auto wake = fillCtx.onCancel([self] {
    if (auto state = self.lock()) {
      std::lock_guard guard(state->mu);
      state->cv.notify_all();
    }
  });
  std::unique_lock lock(mu);
  while (!closed && !fillCtx.done()) {
    // Enough are open: sleep until a lost connection lowers the count, or the pool or context
    // ends.
    if (open >= settings.MinConns) {
      waitFor(lock, fillCtx);
      continue;
    }
    // Counts the coming connection before unlocking, so that callers in Acquire() see its place as
    // taken.
    ++open;
    lock.unlock();
    auto conn = Connection::Connect(fillCtx, settings, canceller);
    lock.lock();
    if (conn && !closed) {
      idle.push_back(std::move(*conn));
      cv.notify_all();
      continue;
    }
    // Gives the place up and tells the waiters, as one of them may now open a connection itself.
    --open;
    cv.notify_all();
    if (conn) break;  // closed meanwhile: the connection is dropped below
    // With the predicate, ordinary notifications do not shorten the pause; only closing or
    // cancelling does.
    cv.wait_for(lock, kFillRetry, [&] { return closed || fillCtx.done(); });
  }
}

PooledConn::PooledConn(std::shared_ptr<PoolState> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConn::PooledConn(PooledConn&& other) noexcept = default;

PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first, otherwise its borrowed count would never fall.
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
  // The move leaves conn_ null, so a later Release() or the destructor gives nothing back twice.
  if (conn_) pool_->giveBack(std::move(conn_));
  pool_.reset();
}

platform::Result<std::unique_ptr<Pool>> Pool::New(const platform::Context& ctx, PoolSettings settings) {
  if (settings.MaxConns < 1) return platform::Fail("pool max connections must be at least 1");
  if (settings.MinConns < 0 || settings.MinConns > settings.MaxConns) {
    return platform::Fail("pool min connections must be between 0 and the max connections");
  }
  auto state = std::make_shared<PoolState>(std::move(settings), ctx);
  if (state->settings.MinConns > 0) {
    // The raw pointer stays valid because the pool owns the state and its destructor joins this
    // thread through Close().
    state->filler = std::thread([raw = state.get(), self = std::weak_ptr<PoolState>(state)] { raw->fill(self); });
  }
  return std::unique_ptr<Pool>(new Pool(std::move(state)));
}

Pool::Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}

Pool::~Pool() { Close(); }

// Closing and the caller's context are checked before anything is handed out, so an ended context
// fails even while connections are idle.
platform::Result<PooledConn> Pool::Acquire(const platform::Context& ctx) {
  PoolState& s = *state_;
  auto wake = ctx.onCancel([state = state_] {
    std::lock_guard guard(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(s.mu);
  while (true) {
    if (s.closed) return platform::Fail(kPoolClosed);
    if (auto err = ctx.err()) return platform::Fail(*err);
    if (!s.idle.empty()) {
      // Takes the connection returned last.
      std::unique_ptr<Connection> conn = std::move(s.idle.back());
      s.idle.pop_back();
      ++s.borrowed;
      // Probed without the lock; it counts as borrowed meanwhile, so Close() waits for it. If the
      // probe fails, its place is freed and the loop starts over with the next idle connection or
      // a new one.
      lock.unlock();
      if (conn->Probe()) return PooledConn(state_, std::move(conn));
      conn.reset();
      lock.lock();
      --s.borrowed;
      --s.open;
      s.cv.notify_all();
      continue;
    }
    if (s.open < s.settings.MaxConns) {
      // Reserved under the lock: with MaxConns 1 the first caller raises open to 1, and a second
      // one finds 1 < 1 false and waits.
      ++s.open;
      ++s.borrowed;
      lock.unlock();
      auto conn = Connection::Connect(ctx, s.settings, s.canceller);
      if (conn) return PooledConn(state_, std::move(*conn));
      lock.lock();
      --s.borrowed;
      --s.open;
      s.cv.notify_all();
      return platform::Fail(std::move(conn).error());
    }
    s.waitFor(lock, ctx);
  }
}

platform::Result<void> Pool::Exec(const platform::Context& ctx, std::string_view sql) {
  QARN_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  return conn->Exec(ctx, sql);
}

platform::Result<void> Pool::ExecParams(const platform::Context& ctx, std::string_view sql,
                                        const std::vector<std::string>& params) {
  QARN_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  return conn->ExecParams(ctx, sql, params);
}

platform::Result<std::int64_t> Pool::QueryInt64(const platform::Context& ctx, std::string_view sql,
                                                const std::vector<std::string>& params) {
  QARN_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  return conn->QueryInt64(ctx, sql, params);
}

platform::Result<Rows> Pool::Query(const platform::Context& ctx, std::string_view sql,
                                   const std::vector<std::string>& params) {
  QARN_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  QARN_ASSIGN_OR_RETURN(Rows rows, conn->Query(ctx, sql, params));
  // Moving the handle leaves the Connection at its address, so the pointer inside rows stays
  // valid. Without the lease it would return to the pool while rows are still being read.
  rows.lease_ = std::make_unique<PooledConn>(std::move(conn));
  return rows;
}

platform::Result<std::int64_t> Pool::CopyTo(const platform::Context& ctx, std::string_view query,
                                            const CopyRowSink& sink) {
  QARN_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  return conn->CopyTo(ctx, query, sink);
}

platform::Result<std::int64_t> Pool::CopyFrom(const platform::Context& ctx, std::string_view schema,
                                              std::string_view table, const CopyData& data) {
  QARN_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  return conn->CopyFrom(ctx, schema, table, data);
}

platform::Result<std::int64_t> Pool::CopyFrom(const platform::Context& ctx, std::string_view schema,
                                              std::string_view table, std::span<const std::string> columns,
                                              std::span<const std::string_view> pieces) {
  QARN_ASSIGN_OR_RETURN(PooledConn conn, Acquire(ctx));
  return conn->CopyFrom(ctx, schema, table, columns, pieces);
}

void Pool::Close() {
  PoolState& s = *state_;
  {
    std::lock_guard guard(s.mu);
    if (s.closed) return;
    s.closed = true;
    s.cv.notify_all();
  }
  (*s.stopFill)();
  // Joined with mu free, because the filler needs it to leave its loop; afterwards nothing adds
  // idle connections except borrowers giving theirs back.
  if (s.filler.joinable()) s.filler.join();
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::unique_lock lock(s.mu);
    // The calling thread must hold no PooledConn or leased Rows here, or the count cannot reach
    // zero.
    s.cv.wait(lock, [&] { return s.borrowed == 0; });
    closing.swap(s.idle);
    s.open -= static_cast<int>(closing.size());
  }
  // Connections are closed outside the lock, and before the canceller they were given is stopped.
  closing.clear();
  s.canceller->Stop();
}

Pool::Stats Pool::stats() const {
  std::lock_guard guard(state_->mu);
  return Stats{state_->open, state_->borrowed, static_cast<int>(state_->idle.size())};
}

}  // namespace pgclient
