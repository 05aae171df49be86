/*
 * Gives a test run its own database through a GoogleTest environment registered during static
 * initialization. SetUp creates the database and then its schema, and publishes the connection
 * string last; TearDown undoes this in reverse. Names are built on one random prefix, which also
 * lets TearDown find leftover roles.
 */
#include "tests/integration/own_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "internal/pgclient/pool.h"
#include "tests/integration/pg_support.h"

namespace pgtest {
namespace {

using namespace std::chrono_literals;

// A function-local static is built on first use, so it does not depend on the initialization order
// of other files.
std::string& ownDatabaseDsn() {
  static std::string dsn;
  return dsn;
}

// Runs `sql` in the database that the key/value string `dsn` names, on a
// connection of its own.
platform::Result<void> execIn(const std::string& dsn, const std::string& sql) {
  auto settings = pgclient::ParseSettings(dsn);
  if (!settings) return platform::Fail(settings.error());
  settings->MaxConns = 1;
  settings->MinConns = 0;
  settings->ConnectTimeout = 10s;
  settings->RuntimeParams["application_name"] = "qarn_test_setup";
  auto pool = pgclient::Pool::New(platform::Context::Background(), *settings);
  if (!pool) return platform::Fail(pool.error());
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 60s);
  auto done = (*pool)->Exec(ctx, sql);
  (*pool)->Close();
  return done;
}

// Creates the run's database before the first test and drops it, with any
// role of the run that a failed test left behind, after the last. A failure
// here fails the run; the tests that need the database then fail one by one.
class OwnDatabase : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* server = std::getenv(kOwnServerVariable);
    if (server == nullptr || *server == '\0') {
      ADD_FAILURE() << kOwnServerVariable
                    << " is not set: the integration tests run only against the throwaway server that "
                       "scripts/with-postgres starts for them, for example "
                       "scripts/with-postgres build/dev/integration_tests";
      return;
    }
    server_ = server;
    const std::string database = OwnName("db");
    auto created = execIn(server_, "CREATE DATABASE " + database);
    if (!created) {
      ADD_FAILURE() << "create the tests' database " << database << ": " << ErrorOf(created);
      return;
    }
    // Set before the schema is attempted, so that TearDown drops the database even when that step
    // fails.
    created_ = true;
    const std::string dsn = server_ + " dbname=" + database;
    auto schema = execIn(dsn, "CREATE SCHEMA qarn_backup");
    if (!schema) {
      ADD_FAILURE() << "create the schema qarn_backup in " << database << ": " << ErrorOf(schema);
      return;
    }
    ownDatabaseDsn() = dsn;
  }

  void TearDown() override {
    if (!created_) return;
    // PostgreSQL refuses to drop a database that has sessions, so the observer's pool is closed
    // first. This comes before the string is cleared because Observer builds its pool from that
    // string on first use.
    Observer().Close();
    ownDatabaseDsn().clear();
    auto dropped = execIn(server_, "DROP DATABASE " + OwnName("db"));
    EXPECT_TRUE(dropped.has_value()) << "drop the tests' database: " << ErrorOf(dropped);
    // Roles belong to the whole server and outlive the database. They go after it because a role
    // that still owns objects there cannot be dropped. starts_with is used since LIKE would treat
    // each "_" of the prefix as a wildcard.
    const std::string dropRoles =
        "DO $$DECLARE r record; BEGIN FOR r IN SELECT rolname FROM pg_roles WHERE starts_with(rolname, '" +
        RunPrefix() + "') LOOP EXECUTE format('DROP ROLE %I', r.rolname); END LOOP; END$$";
    auto roles = execIn(server_, dropRoles);
    EXPECT_TRUE(roles.has_value()) << "drop the tests' roles: " << ErrorOf(roles);
  }

 private:
  std::string server_;
  bool created_ = false;
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here does.
[[maybe_unused]] ::testing::Environment* const kOwnDatabase = ::testing::AddGlobalTestEnvironment(new OwnDatabase);

}  // namespace

const std::string& RunPrefix() {
  // The static initializer runs once, which keeps the prefix fixed for the process. Eight digits
  // give 16^8, about 4.3 billion, prefixes; OwnName("db") might yield qarn_it_0f3a9c1e_db.
  static const std::string prefix = [] {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    std::string text = "qarn_it_";
    for (int i = 0; i < 8; ++i) text += kHex[random() % 16];
    return text + "_";
  }();
  return prefix;
}

std::string OwnName(std::string_view what) { return RunPrefix() + std::string(what); }

const std::string& OwnDatabaseDsn() { return ownDatabaseDsn(); }

}  // namespace pgtest
