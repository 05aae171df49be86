// Connection-string parsing into the settings of a pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace pgclient {

inline constexpr std::int32_t kDefaultMaxConns = 4;
inline constexpr std::chrono::seconds kDefaultConnectTimeout{120};

// What a pool connects with. Every field may be overwritten after parsing.
struct PoolSettings {
  // libpq connection keywords and values as parsed (host, port, dbname, user,
  // password, sslmode, options, ...), without the pool keys, connect_timeout
  // and the run-time parameters, which have fields of their own.
  std::vector<std::pair<std::string, std::string>> ConnParams;
  std::int32_t MaxConns = kDefaultMaxConns;  // largest number of connections
  std::int32_t MinConns = 0;                 // opened ahead of use and kept
  // Limit for establishing one connection; zero or less stands for 120 s.
  std::chrono::nanoseconds ConnectTimeout{};
  // Run-time parameters sent at connection start (application_name).
  std::map<std::string, std::string> RuntimeParams;
};

// Parses a key/value ("host=h dbname=d") or URL ("postgresql://h/d?...")
// connection string as libpq's PQconninfoParse reads it, and takes its
// reading. pool_max_conns and pool_min_conns are accepted in either form (the
// later wins) and cut out of the string before libpq reads it. The error
// never repeats any text of the string: a keyword that libpq does not know is
// named only by the known keyword nearest to it, if one is near ("invalid
// connection option (did you mean "host"?)").
platform::Result<PoolSettings> ParseSettings(std::string_view connString);

// The connect limit in force: ConnectTimeout, or 120 s when it is not positive.
std::chrono::nanoseconds EffectiveConnectTimeout(const PoolSettings& settings);

}  // namespace pgclient
