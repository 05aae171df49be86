/*
 * Builds a throwaway PostgreSQL cluster by running shell commands, and steers it through pg_ctl.
 * The constructor finds the binaries, makes a directory, runs initdb, picks a port, starts the
 * server and creates a schema; each step needs the one before, and a failure records a test
 * failure and returns early. Start and Stop both go through pgCtl and share the directory and the
 * option string, so a restart comes up with the same port and settings.
 */
#include "tests/integration/dedicated_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pgtest {
namespace {

// Trailing newlines and spaces are cut because callers join the result into paths: "/opt/pg/bin\n"
// must become "/opt/pg/bin" before "/initdb" is appended. Empty when the command cannot be run or
// prints nothing.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The folder of the server binaries, as scripts/with-postgres finds it.
std::string serverBindir() {
  // pg_config can be installed without the server programs, hence the check for initdb. The
  // fallback sorts by version, so 16 ranks above 9.6, which a plain text sort would put last.
  const std::string configured = commandOutput("pg_config --bindir 2>/dev/null");
  if (!configured.empty() && std::filesystem::exists(configured + "/initdb")) return configured;
  return commandOutput("ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1");
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed so that the server can bind the port itself; 0 means failure.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Runs `command` as the owner of the cluster: postgres when run as root.
std::string asOwner(const std::string& command) {
  return getuid() == 0 ? "runuser -u postgres -- " + command : command;
}

}  // namespace

DedicatedServer::DedicatedServer(std::vector<std::string> settings) : bindir_(serverBindir()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qarn-own-pg.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make the server's directory";
    return;
  }
  // Set once the directory exists: the destructor takes an empty dir_ to mean there is nothing to
  // stop or remove.
  dir_ = pattern;
  std::filesystem::permissions(dir_, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                         ~std::filesystem::perms::group_write);
  if (getuid() == 0 && std::system(("chown postgres: " + dir_).c_str()) != 0) {
    ADD_FAILURE() << "cannot give " << dir_ << " to postgres";
    return;
  }
  const std::string initdb = asOwner(bindir_ + "/initdb --no-sync -D " + dir_ + "/data -U postgres -A trust -E UTF8 " +
                                     "--locale=C.UTF-8 >" + dir_ + "/initdb.log 2>&1");
  if (std::system(initdb.c_str()) != 0) {
    ADD_FAILURE() << "initdb failed: " << commandOutput("cat " + dir_ + "/initdb.log");
    return;
  }
  const int port = freePort();
  // The caller's settings follow the defaults because PostgreSQL lets the last -c win:
  // "max_connections=5" overrides the 50. Start wraps the whole string in single quotes, so a
  // setting must not contain one.
  options_ = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port) + " -c unix_socket_directories=" + dir_ +
             " -c fsync=off -c max_connections=50";
  for (const std::string& setting : settings) options_ += " -c " + setting;
  if (!Start()) {
    ADD_FAILURE() << "the dedicated server did not start: " << Log();
    return;
  }
  const std::string psql = bindir_ + "/psql -q -X -v ON_ERROR_STOP=1 -h " + dir_ + " -p " + std::to_string(port) +
                           " -U postgres -d postgres -c 'CREATE SCHEMA qarn_backup' >/dev/null";
  if (std::system(psql.c_str()) != 0) {
    ADD_FAILURE() << "cannot create the schema qarn_backup on the dedicated server";
    return;
  }
  // Assigned last, so a non-empty string means the server started and the schema exists.
  dsn_ = "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=postgres sslmode=disable";
}

DedicatedServer::~DedicatedServer() {
  if (dir_.empty()) return;
  // Immediate mode skips the shutdown checkpoint, which is of no use for data deleted on the next
  // line.
  Stop("immediate");
  std::filesystem::remove_all(dir_);
}

bool DedicatedServer::pgCtl(const std::string& arguments) const {
  // Run as the owner because pg_ctl refuses to run as root. An exit status of 0 counts as success.
  return std::system(asOwner(bindir_ + "/pg_ctl -D " + dir_ + "/data " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

bool DedicatedServer::Stop(const std::string& mode) { return pgCtl("-m " + mode + " -w -t 60 stop"); }

bool DedicatedServer::Start() { return pgCtl("-l " + dir_ + "/server.log -w -t 60 -o '" + options_ + "' start"); }

std::string DedicatedServer::Log() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pgtest
