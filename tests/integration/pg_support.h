// Shared helpers of the tests that need a PostgreSQL server: the run's own
// database on the tests' own server (see own_server.h).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/pgclient/pool.h"
#include "internal/pgclient/settings.h"
#include "internal/platform/context.h"
#include "tests/integration/own_server.h"

namespace pgtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The run's own database, as a key/value connection string to which more
// keywords can be appended; empty when it is not set up.
inline std::string Dsn() { return OwnDatabaseDsn(); }

// Fails the test (never skips it) when the run's own database is not set up.
#define QARN_REQUIRE_PG()                                                                                  \
  do {                                                                                                     \
    if (::pgtest::Dsn().empty()) GTEST_FAIL() << "the tests' own PostgreSQL database is not set up (see " \
                                              << ::pgtest::kOwnServerVariable << ")";                     \
  } while (false)

// Settings for the test server under the given application name.
inline pgclient::PoolSettings Settings(const std::string& applicationName, int maxConns = 4) {
  auto settings = pgclient::ParseSettings(Dsn());
  EXPECT_TRUE(settings.has_value());
  settings->MaxConns = maxConns;
  settings->MinConns = 0;
  settings->ConnectTimeout = 5s;
  settings->RuntimeParams["application_name"] = applicationName;
  return *settings;
}

inline std::unique_ptr<pgclient::Pool> NewPool(const std::string& applicationName, int maxConns = 4) {
  auto pool = pgclient::Pool::New(platform::Context::Background(), Settings(applicationName, maxConns));
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

// A pool of its own that watches the server.
inline pgclient::Pool& Observer() {
  static std::unique_ptr<pgclient::Pool> observer = NewPool("qarn_test_observer", 2);
  return *observer;
}

inline std::int64_t Count(const std::string& sql, const std::vector<std::string>& params = {}) {
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 10s);
  auto n = Observer().QueryInt64(ctx, sql, params);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  return n.value_or(-1);
}

// Client backends in the run's database that report this application name.
inline std::int64_t Backends(const std::string& applicationName) {
  return Count("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND backend_type = 'client backend' "
               "AND datname = current_database()",
               {applicationName});
}

// Ends backend `pid` only if it is a client in the run's database under this
// application name, that is one the tests started; how many ended (0 or 1).
inline std::int64_t TerminateBackend(int pid, const std::string& applicationName) {
  return Count("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity WHERE pid = $1::int "
               "AND application_name = $2 AND backend_type = 'client backend' AND datname = current_database()",
               {std::to_string(pid), applicationName});
}

// Polls `condition` until it holds or `limit` passes; whether it held.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A loopback TCP port that accepts connections (the kernel completes them)
// and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string ErrorOf(const auto& result) {
  return result.has_value() ? std::string("<ok>") : result.error().message();
}

}  // namespace pgtest
