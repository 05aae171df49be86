#include "cmd/qarn-stage/target_name.h"

#include <variant>
#include <vector>

#include "cmd/qarn-stage/outcome.h"

namespace qarnstage {
namespace {

// The server's own names for where this connection arrived. A Unix-domain
// socket has no address; its port is the server's setting.
constexpr const char* kWhereConnected =
    "SELECT current_database()::text, coalesce(host(inet_server_addr()), ''), "
    "coalesce(inet_server_port()::text, current_setting('port'))";

}  // namespace

std::string TargetName(const platform::Context& ctx, pgclient::Pool& pool, const std::string& schema) {
  std::string out = "schema " + schema;
  auto rows = pool.Query(ctx, kWhereConnected);
  if (!rows) return out;
  // Read to the end: rows closed before it would cost the connection.
  std::vector<pgclient::Value> values;
  while (rows->Next()) values = rows->Values();
  if (!rows->Err() || values.size() != 3) return out;
  const auto text = [&](std::size_t i) {
    const auto* value = std::get_if<std::string>(&values[i]);
    return value != nullptr ? *value : std::string();
  };
  const std::string database = text(0), address = text(1), port = text(2);
  out += " of database " + DisplayName(database);
  if (address.empty()) return out + " on a local socket, port " + port;
  const bool ipv6 = address.find(':') != std::string::npos;
  return out + " on " + (ipv6 ? "[" + address + "]" : address) + ":" + port;
}

}  // namespace qarnstage
