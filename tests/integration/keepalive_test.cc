// Pooled connections carry TCP keepalives, so that the kernel notices a server
// that vanished without closing the connection. The kernel's own table of
// TCP sockets shows each connection's keepalive timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/freezing_proxy.h"
#include "tests/integration/staging_support.h"

namespace pgtest {
namespace {

struct Timer {
  int kind = 0;  // 0 none, 1 retransmit, 2 keepalive, ...
  double seconds = 0;  // until it fires
};

// The timer of every established IPv4 TCP socket connected to port `port`,
// from the kernel's socket table (times in USER_HZ ticks, 100 a second).
std::vector<Timer> timersOfConnectionsTo(int port) {
  constexpr const char* kEstablished = "01";
  constexpr double kTicksPerSecond = 100;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<Timer> timers;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (state == kEstablished && std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port) {
      const std::size_t colon = timer.find(':');
      timers.push_back({std::stoi(timer.substr(0, colon), nullptr, 16),
                        static_cast<double>(std::stoul(timer.substr(colon + 1), nullptr, 16)) / kTicksPerSecond});
    }
  }
  return timers;
}

TEST(Keepalive, PooledConnectionsUseTcpKeepalives) {
  QARN_REQUIRE_PG();
  // Only the pools of this test connect to the proxy's port.
  FreezingProxy proxy(static_cast<int>(Count("SELECT current_setting('port')::integer")));
  const std::string via = " host=127.0.0.1 port=" + std::to_string(proxy.port());
  // libpq turns keepalives on by itself, but leaves their timing to the
  // system, whose first probe commonly comes after two hours.
  struct Case {
    const char* name;
    std::string dsn;
    int kind;
    double atLeast, atMost;  // seconds to the keepalive probe
  };
  const Case cases[] = {
      {"by default", Dsn() + via, 2, 50, 60},
      {"timed by the connection string", Dsn() + via + " keepalives_idle=300", 2, 290, 300},
      {"turned off by the connection string", Dsn() + via + " keepalives=0", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = pgclient::ParseSettings(c.dsn);
    ASSERT_TRUE(settings.has_value());
    auto pool = pgclient::Pool::New(platform::Context::Background(), std::move(*settings));
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE((*pool)->Exec(platform::Context::Background(), "SELECT 1").has_value());
    const std::vector<Timer> timers = timersOfConnectionsTo(proxy.port());
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].kind, c.kind);
    EXPECT_GE(timers[0].seconds, c.atLeast);
    EXPECT_LE(timers[0].seconds, c.atMost);
    (*pool)->Close();
    ASSERT_TRUE(Eventually([&] { return timersOfConnectionsTo(proxy.port()).empty(); }));
  }
}

}  // namespace
}  // namespace pgtest
