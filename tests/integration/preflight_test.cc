// Preflight tells a server that answered and refused the connection from a
// server that did not answer, and keeps the client's reason as the cause;
// one that passes leaves its connection to the statements after it.

#include <gtest/gtest.h>

#include <string>

#include "internal/pgclient/pq_error.h"
#include "internal/pgclient/settings.h"
#include "internal/pgstore/store.h"
#include "tests/integration/pg_support.h"

namespace pgstore {
namespace {

using namespace std::chrono_literals;

config::Config configFor(std::string dsn, std::chrono::milliseconds connectTimeout = 5s) {
  config::Config cfg;
  cfg.TargetDatabaseDSN = std::move(dsn);
  cfg.TargetSchema = "qarn_backup";
  cfg.TargetPGMaxConns = 1;
  cfg.TargetPGConnectTimeout = connectTimeout;
  return cfg;
}

// How libpq names the throwaway server (reached over TCP) before its reason,
// with the host and the port of the connection string hidden.
constexpr const char* kServerNamed = "connection to server at \"…\", port … failed: ";

TEST(StorePreflight, TellsARefusingServerFromOneThatDoesNotAnswer) {
  QARN_REQUIRE_PG();
  const std::string closedPort = std::to_string(pgtest::ClosedPort());
  const pgtest::SilentListener silent;
  const std::string silentServer = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " sslmode=disable";
  const struct Case {
    std::string dsn;
    std::chrono::milliseconds connectTimeout;
    std::chrono::milliseconds deadline;
    const char* verdict;
    std::string reason;
    const char* sqlstate;
  } cases[] = {
      // The server answered the start-up and refused it.
      {pgtest::Dsn() + " user=qarn_test_no_such_role", 5s, 10s, "cannot connect to PostgreSQL server: ",
       std::string(kServerNamed) + "FATAL:  role \"…\" does not exist", pgclient::kConnectionRejected},
      {pgtest::Dsn() + " dbname=qarn_test_no_such_database", 5s, 10s, "cannot connect to PostgreSQL server: ",
       std::string(kServerNamed) + "FATAL:  database \"…\" does not exist",
       pgclient::kConnectionRejected},
      // Nothing answered: no listener, or one that never says a word.
      {"host=127.0.0.1 port=" + closedPort + " sslmode=disable", 5s, 10s, "PostgreSQL server does not answer: ",
       std::string(kServerNamed) +
           "Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?",
       ""},
      {silentServer, 300ms, 10s, "PostgreSQL server does not answer: ",
       "timeout while connecting to the PostgreSQL server", ""},
      {silentServer, 5s, 300ms, "PostgreSQL server does not answer: ", "context deadline exceeded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto store = Open(platform::Context::Background(), configFor(c.dsn, c.connectTimeout));
    ASSERT_TRUE(store.has_value());
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), c.deadline);
    const platform::Result<void> preflight = (*store)->Preflight(ctx);
    ASSERT_FALSE(preflight.has_value());
    EXPECT_EQ(preflight.error().message(), c.verdict + c.reason);
    ASSERT_NE(preflight.error().cause(), nullptr);
    EXPECT_EQ(preflight.error().cause()->message(), c.reason);
    EXPECT_EQ(preflight.error().cause()->sqlstate(), c.sqlstate);
  }
}

TEST(StorePreflight, APassingPreflightKeepsItsConnection) {
  QARN_REQUIRE_PG();
  auto store = Open(platform::Context::Background(), configFor(pgtest::Dsn()));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Preflight(platform::Context::Background()).has_value());
  EXPECT_EQ((*store)->Pool().stats().Open, 1) << "a connection was given up";
}

}  // namespace
}  // namespace pgstore
