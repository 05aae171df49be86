// A PostgreSQL server of one test's own, for the tests that must reconfigure,
// stop or restart a server: a fresh cluster (initdb, as user postgres when run
// as root) in a temporary directory, listening on 127.0.0.1 at a free port
// and on a Unix socket there, trust authentication, the schema qarn_backup in
// database postgres. No other server is touched. Stopped and removed when
// destroyed.
#pragma once

#include <string>
#include <vector>

namespace pgtest {

class DedicatedServer {
 public:
  // `settings`: server settings as "name=value", given to the server as -c.
  explicit DedicatedServer(std::vector<std::string> settings = {});
  ~DedicatedServer();
  DedicatedServer(const DedicatedServer&) = delete;
  DedicatedServer& operator=(const DedicatedServer&) = delete;

  // Empty when the server could not be set up (the test fails then).
  const std::string& Dsn() const { return dsn_; }
  // pg_ctl stop with `mode` ("smart", "fast" or "immediate"), waiting until
  // the server is down; true when it is.
  bool Stop(const std::string& mode);
  // Starts the server again on the same port; true when it answers.
  bool Start();
  // The server's log so far, for a failure's message.
  std::string Log() const;

 private:
  bool pgCtl(const std::string& arguments) const;

  std::string bindir_;
  std::string dir_;
  std::string options_;
  std::string dsn_;
};

}  // namespace pgtest
