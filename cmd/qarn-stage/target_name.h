// How the run names its target in the log: by what the server reports once
// connected, never by text of the connection string (which may hold a
// password, also where it is not the password's place).
#pragma once

#include <string>

#include "internal/pgclient/pool.h"
#include "internal/platform/context.h"

namespace qarnstage {

// "schema S of database D on ADDRESS:PORT" (the address and port the server
// answered on), or "... on a local socket, port P" for a Unix-domain socket,
// from current_database(), inet_server_addr() and inet_server_port(). Just
// "schema S" when the server does not say.
std::string TargetName(const platform::Context& ctx, pgclient::Pool& pool, const std::string& schema);

}  // namespace qarnstage
