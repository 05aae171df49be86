/*
 * Checks the limits a connection pool must keep: its size, connect timeouts, callers' deadlines
 * and cancellations, broken connections and shutdown. Statements run either through the pool or on
 * an acquired connection, which goes back on Release or at the end of its scope. Results are
 * judged from two sides, the pool's stats and the server's own list of sessions. That list is
 * searched by application name, so each test on the live server gives its pool a distinct one. The
 * server reacts a little later than the client, so many of those checks poll with Eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "internal/pgclient/pool.h"
#include "tests/integration/pg_support.h"

namespace pgclient {
namespace {

using namespace std::chrono_literals;
using pgtest::Clock;
using pgtest::ErrorOf;
using platform::Context;

platform::Context bg() { return Context::Background(); }

// The counting statement contains pg_sleep in its own text and is active while it runs. It stays
// out of the count only because it runs under an application name other than the one asked for.
std::int64_t runningSleeps(const std::string& applicationName) {
  return pgtest::Count(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND state = 'active' "
      "AND query LIKE '%pg_sleep%' AND datname = current_database()",
      {applicationName});
}

TEST(PgPool, CreationChecksSizesAndDoesNotContactTheServer) {
  static const struct Case {
    int max;
    int min;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {0, 0, "pool max connections must be at least 1"},
      {-1, 0, "pool max connections must be at least 1"},
      {2, 3, "pool min connections must be between 0 and the max connections"},
      {2, -1, "pool min connections must be between 0 and the max connections"},
      {1, 0, nullptr},
  };
  for (const Case& c : kCases) {
    PoolSettings settings;
    // Nobody listens on this port, so New can succeed only if it does not wait for a connection.
    settings.ConnParams = {{"host", "127.0.0.1"}, {"port", std::to_string(pgtest::ClosedPort())}};
    settings.MaxConns = c.max;
    settings.MinConns = c.min;
    auto pool = Pool::New(bg(), settings);
    if (c.error == nullptr) {
      ASSERT_TRUE(pool.has_value());
      EXPECT_EQ((*pool)->stats().Open, 0);
    } else {
      EXPECT_EQ(ErrorOf(pool), c.error);
    }
  }
}

TEST(PgPool, UnansweringServerFailsTheStatementWithinTheConnectTimeout) {
  pgtest::SilentListener silent;
  // The two ways of getting no server: a connection that opens but never answers, which only the
  // timeout can end, and one refused outright, which must fail well before its 5 s. Only the start
  // of the message is compared, and the host and port are masked in it.
  const struct Case {
    const char* name;
    int port;
    std::chrono::milliseconds timeout;
    const char* error;  // prefix
  } kCases[] = {
      {"accepts and stays silent", silent.port(), 700ms, "timeout while connecting to the PostgreSQL server"},
      {"refuses", pgtest::ClosedPort(), 5s, "connection to server at \"…\", port … failed: Connection refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PoolSettings settings;
    settings.ConnParams = {{"host", "127.0.0.1"}, {"port", std::to_string(c.port)}, {"dbname", "x"},
                           {"user", "x"}, {"sslmode", "disable"}};
    settings.MaxConns = 2;
    settings.ConnectTimeout = c.timeout;
    auto pool = Pool::New(bg(), settings);
    ASSERT_TRUE(pool.has_value());
    const auto start = Clock::now();
    auto one = (*pool)->QueryInt64(bg(), "SELECT 1");
    const auto took = Clock::now() - start;
    EXPECT_TRUE(ErrorOf(one).starts_with(c.error)) << ErrorOf(one);
    EXPECT_LT(took, c.timeout + 1s);
    // A failed attempt must give up its place in the pool. If it still counted as open, repeated
    // failures would fill the pool with connections that do not exist.
    EXPECT_EQ((*pool)->stats().Open, 0);
  }
  // The caller's deadline bounds a connection attempt too.
  PoolSettings settings;
  settings.ConnParams = {{"host", "127.0.0.1"}, {"port", std::to_string(silent.port())}};
  // Far longer than the caller's 300 ms, so the deadline is what ends the attempt, and the message
  // has to name it instead of the connect timeout.
  settings.ConnectTimeout = 60s;
  auto pool = Pool::New(bg(), settings);
  auto [ctx, cancel] = platform::WithTimeout(bg(), 300ms);
  const auto start = Clock::now();
  EXPECT_EQ(ErrorOf((*pool)->Exec(ctx, "SELECT 1")), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(PgPool, DeadlineCancelsTheStatementOnTheServer) {
  QARN_REQUIRE_PG();
  const std::string app = "qarn_test_deadline";
  auto pool = pgtest::NewPool(app);
  ASSERT_TRUE(pool->Exec(bg(), "SELECT 1").has_value());  // connected before the clock starts
  // Taken before the context is made, so the elapsed time cannot come out below the full second.
  const auto start = Clock::now();
  auto [ctx, cancel] = platform::WithTimeout(bg(), 1s);
  auto slept = pool->Exec(ctx, "SELECT pg_sleep(30)");
  const auto took = Clock::now() - start;
  EXPECT_EQ(ErrorOf(slept), "context deadline exceeded");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + 300ms);
  EXPECT_EQ(pool->stats().Open, 0) << "a cut-off connection is not reused";
  // Failing on the client is not enough: the sleep would go on for 30 s on the server. Seeing it
  // gone within 3 s shows that the statement was cancelled there too.
  EXPECT_TRUE(pgtest::Eventually([&] { return runningSleeps(app) == 0; }, 3s)) << "the server still sleeps";
  EXPECT_EQ(pool->QueryInt64(bg(), "SELECT 2").value_or(0), 2);
}

TEST(PgPool, CancelFromAnotherThreadEndsTheStatement) {
  QARN_REQUIRE_PG();
  const std::string app = "qarn_test_cancel";
  auto pool = pgtest::NewPool(app);
  auto [ctx, cancel] = platform::WithCancel(bg());
  std::thread canceller([&] {
    // Waits until the server is running the sleep, so that the cancellation hits a statement in
    // progress and not one still to be sent.
    EXPECT_TRUE(pgtest::Eventually([&] { return runningSleeps(app) == 1; }));
    cancel();
  });
  // Query hands over the rows while the sleep is still running, so the wait, and with it the
  // cancellation, falls into Next.
  auto rows = pool->Query(ctx, "SELECT 1 FROM pg_sleep(30)");
  ASSERT_TRUE(rows.has_value());
  const auto start = Clock::now();
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(ErrorOf(rows->Err()), "context canceled");
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  EXPECT_TRUE(pgtest::Eventually([&] { return runningSleeps(app) == 0; }, 3s));
}

TEST(PgPool, TerminatedConnectionIsNotHandedOutAgain) {
  QARN_REQUIRE_PG();
  const std::string app = "qarn_test_terminated";
  // With room for a single connection, the next Acquire has to deal with the terminated one and
  // cannot pick another.
  auto pool = pgtest::NewPool(app, 1);
  int pid = 0;
  {
    auto conn = pool->Acquire(bg());
    ASSERT_TRUE(conn.has_value());
    pid = (*conn)->BackendPid();
  }
  ASSERT_EQ(pgtest::TerminateBackend(pid, app), 1);
  // Terminating a backend only signals it. The test waits until its session has left the server's
  // list, so that Acquire meets a connection that is really dead.
  ASSERT_TRUE(pgtest::Eventually(
      [&] { return pgtest::Count("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {std::to_string(pid)}) == 0; }));
  auto conn = pool->Acquire(bg());
  ASSERT_TRUE(conn.has_value());
  EXPECT_NE((*conn)->BackendPid(), pid);
  EXPECT_EQ((*conn)->QueryInt64(bg(), "SELECT 3").value_or(0), 3);

  // Terminated while borrowed: the statement fails with the server's reason
  // and the connection is closed on return.
  const int second = (*conn)->BackendPid();
  ASSERT_EQ(pgtest::TerminateBackend(second, app), 1);
  ASSERT_TRUE(pgtest::Eventually([&] {
    return pgtest::Count("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {std::to_string(second)}) == 0;
  }));
  EXPECT_EQ(ErrorOf((*conn)->Exec(bg(), "SELECT 1")), "terminating connection due to administrator command");
  conn->Release();
  EXPECT_EQ(pool->stats().Open, 0);
}

TEST(PgPool, ConnectionLeftInATransactionIsClosedNotReused) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_tx", 1);
  int pid = 0;
  {
    auto conn = pool->Acquire(bg());
    ASSERT_TRUE(conn.has_value());
    pid = (*conn)->BackendPid();
    // The transaction is left open on purpose. Handed out again, this connection would run the
    // next borrower's statements inside it.
    ASSERT_TRUE((*conn)->Exec(bg(), "BEGIN").has_value());
    EXPECT_FALSE((*conn)->Reusable());
  }
  // Leaving the block gave the connection back, and the pool closed it, so nothing is left open
  // and the next Acquire gets a different backend.
  EXPECT_EQ(pool->stats().Open, 0);
  auto conn = pool->Acquire(bg());
  ASSERT_TRUE(conn.has_value());
  EXPECT_NE((*conn)->BackendPid(), pid);
}

TEST(PgPool, NeverExceedsItsLargestSize) {
  QARN_REQUIRE_PG();
  const std::string app = "qarn_test_bound";
  constexpr int kMax = 3;
  auto pool = pgtest::NewPool(app, kMax);
  std::atomic<bool> stop{false};
  std::atomic<int> worst{0};
  std::atomic<int> worstServer{0};
  // Only this thread writes the two maxima, so a separate load and store is enough. They are
  // atomic because the main thread reads them.
  std::thread sampler([&] {
    while (!stop) {
      worst = std::max(worst.load(), pool->stats().Open);
      worstServer = std::max<int>(worstServer.load(), static_cast<int>(pgtest::Backends(app)));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  // 12 callers with 8 statements each make 96 sleeps of 10 ms. Over 3 connections that takes at
  // least 320 ms, long enough for the sampler to find the pool full.
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        if (!pool->Exec(bg(), "SELECT pg_sleep(0.01)").has_value()) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  // Set only after the callers have finished, so the sampling covers their whole run.
  stop = true;
  sampler.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(worst.load(), kMax);
  EXPECT_EQ(worst.load(), kMax) << "the callers should have filled the pool";
  EXPECT_LE(worstServer.load(), kMax);
}

TEST(PgPool, WaitingCallerGivesUpAtItsDeadline) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_wait", 1);
  // Holds the only connection, so each Acquire below has to wait.
  auto held = pool->Acquire(bg());
  ASSERT_TRUE(held.has_value());
  // The deadline counts from the context's making, so the clock starts before it.
  const auto start = Clock::now();
  auto [ctx, cancel] = platform::WithTimeout(bg(), 200ms);
  EXPECT_EQ(ErrorOf(pool->Acquire(ctx)), "context deadline exceeded");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 500ms);

  // A cancelled waiter wakes at once; a waiter gets the connection given back.
  auto [cancellable, cancelNow] = platform::WithCancel(bg());
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    cancelNow();
  });
  EXPECT_EQ(ErrorOf(pool->Acquire(cancellable)), "context canceled");
  later.join();
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    held->Release();
  });
  // This Acquire has no deadline, so it would hang if Release did not wake the waiting caller.
  auto next = pool->Acquire(bg());
  giver.join();
  EXPECT_TRUE(next.has_value());
}

TEST(PgPool, CloseWaitsForBorrowedConnectionsAndThenRefuses) {
  QARN_REQUIRE_PG();
  const std::string app = "qarn_test_close";
  auto pool = pgtest::NewPool(app, 2);
  auto held = pool->Acquire(bg());
  ASSERT_TRUE(held.has_value());
  // Runs on a second connection because the first is held, so Close meets one idle and one
  // borrowed connection.
  ASSERT_TRUE(pool->Exec(bg(), "SELECT 1").has_value());
  std::atomic<bool> released{false};
  std::thread giver([&] {
    std::this_thread::sleep_for(200ms);
    // Set before Release: Close may return the moment the connection is back, and the flag has to
    // be true by then.
    released = true;
    held->Release();
  });
  pool->Close();
  EXPECT_TRUE(released.load()) << "Close returned before the borrowed connection came back";
  giver.join();
  EXPECT_EQ(pool->stats().Open, 0);
  EXPECT_EQ(ErrorOf(pool->Acquire(bg())), "connection pool is closed");
  EXPECT_EQ(ErrorOf(pool->Exec(bg(), "SELECT 1")), "connection pool is closed");
  pool->Close();  // again: nothing happens
  EXPECT_TRUE(pgtest::Eventually([&] { return pgtest::Backends(app) == 0; }));
}

TEST(PgPool, OpensItsMinimumInTheBackground) {
  QARN_REQUIRE_PG();
  const std::string app = "qarn_test_min";
  auto settings = pgtest::Settings(app, 4);
  settings.MinConns = 2;
  auto [ctx, cancel] = platform::WithTimeout(bg(), 10s);
  auto pool = Pool::New(ctx, settings);
  ASSERT_TRUE(pool.has_value());
  // New returns before the connections are open, hence the polling. The pool opens its minimum of
  // 2 although no caller has asked for one, and stays below its maximum of 4.
  EXPECT_TRUE(pgtest::Eventually([&] { return (*pool)->stats().Idle == 2; }));
  EXPECT_EQ(pgtest::Backends(app), 2);
  (*pool)->Close();
  EXPECT_TRUE(pgtest::Eventually([&] { return pgtest::Backends(app) == 0; }));
}

TEST(PgPool, CancellationStormLeavesNothingBehind) {
  QARN_REQUIRE_PG();
  const std::string app = "qarn_test_storm";
  constexpr int kMax = 4;
  auto pool = pgtest::NewPool(app, kMax);
  constexpr int kThreads = 8;
  // 8 threads with 300 operations each make 2400, with twice as many threads as connections.
  // Deadlines therefore expire while waiting for a connection as well as during a statement.
  constexpr int kPerThread = 300;
  std::atomic<int> late{0};
  std::atomic<int> deadlines{0};
  std::atomic<int> succeeded{0};
  std::mutex mu;
  std::string unexpected;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread draws the same operations and timeouts in
      // every run; only the timing varies.
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kPerThread; ++i) {
        // Between 1 and 50 ms, around the 20 ms sleep below. Some operations must run out of time
        // and others can finish, and both counters are expected to end above zero.
        const auto timeout = std::chrono::milliseconds(1 + random() % 50);
        auto [ctx, cancel] = platform::WithTimeout(bg(), timeout);
        const auto start = Clock::now();
        // Starts out as success, so the branches that get a value or a connection only have to
        // record a failure.
        platform::Result<void> done;
        switch (random() % 4) {
          case 0:
            done = pool->Exec(ctx, "SELECT pg_sleep(0.02)");
            break;
          case 1: {
            auto n = pool->QueryInt64(ctx, "SELECT 1");
            if (!n) done = platform::Fail(n.error());
            break;
          }
          case 2: {
            auto rows = pool->Query(ctx, "SELECT g FROM generate_series(1, 2000) g");
            if (!rows) {
              done = platform::Fail(rows.error());
              break;
            }
            while (rows->Next()) {
            }
            // The loop ends the same way at the last row and at the deadline; Err tells which it
            // was.
            done = rows->Err();
            break;
          }
          default: {
            auto conn = pool->Acquire(ctx);
            if (!conn) {
              done = platform::Fail(conn.error());
              break;
            }
            done = (*conn)->Exec(ctx, "SELECT pg_sleep(0.005)");
          }
        }
        // An operation may overrun its deadline by 250 ms at most, which leaves time to cut the
        // statement off.
        if (Clock::now() - start > timeout + 250ms) ++late;
        if (done) {
          ++succeeded;
        } else if (done.error().message() == "context deadline exceeded") {
          ++deadlines;
        } else {
          std::lock_guard guard(mu);
          // The string is shared by all threads, hence the lock. Only the latest unexpected
          // message is kept, which is enough to fail the test and show a cause.
          unexpected = done.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, "");
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(deadlines.load(), 0);
  EXPECT_GT(succeeded.load(), 0);
  // All handles went out of scope before the threads were joined, so a connection still counted as
  // borrowed would be a leak.
  EXPECT_EQ(pool->stats().Borrowed, 0);
  EXPECT_LE(pool->stats().Open, kMax);
  // Connections dropped at a deadline can linger on the server for a moment, so its count may
  // exceed the pool's limit before it settles.
  EXPECT_TRUE(pgtest::Eventually([&] { return pgtest::Backends(app) <= kMax; }, 5s)) << pgtest::Backends(app);
  EXPECT_TRUE(pgtest::Eventually([&] { return runningSleeps(app) == 0; }, 5s));
  pool->Close();
  EXPECT_TRUE(pgtest::Eventually([&] { return pgtest::Backends(app) == 0; }, 5s)) << pgtest::Backends(app);
}

}  // namespace
}  // namespace pgclient
