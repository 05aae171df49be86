/*
 * Exercises a store's life from Open to Close: how its settings are checked, when it connects,
 * what Preflight refuses, and how the advisory lock is held and released. Open only checks the
 * configuration and sets up the pool, so the StoreOpen tests need no PostgreSQL server, and
 * connection failures surface at the first statement. The StoreTest tests need one and look at the
 * store from outside, counting its backends by application name and its locks in pg_locks. Those
 * counts are only right while no other client uses that name, so each such test first waits for
 * earlier backends to disappear.
 */
#include "internal/pgstore/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/integration/pg_support.h"

namespace pgstore {
namespace {

using namespace std::chrono_literals;
using pgtest::Clock;
using pgtest::ErrorOf;
using platform::Context;

// Must equal the application name that the store gives its connections. Otherwise the checks for
// zero backends would pass without looking at anything.
constexpr const char* kApp = "web_zem_qarn_sync";

platform::Context bg() { return Context::Background(); }

// With a minimum of 0 connections are opened on demand only, which the tests that count backends
// after one statement rely on. The maximum of 2 bounds the pool tests.
config::Config configFor(std::string dsn, std::string schema = "qarn_backup") {
  config::Config cfg;
  cfg.TargetDatabaseDSN = std::move(dsn);
  cfg.TargetSchema = std::move(schema);
  cfg.TargetPGMaxConns = 2;
  cfg.TargetPGMinConns = 0;
  cfg.TargetPGConnectTimeout = 5s;
  return cfg;
}

// A failed Open is recorded as a test failure and yields null, so callers check the pointer before
// using it.
std::unique_ptr<Store> openStore(config::Config cfg) {
  auto store = Open(bg(), std::move(cfg));
  EXPECT_TRUE(store.has_value()) << ErrorOf(store);
  return store ? std::move(*store) : nullptr;
}

// Advisory locks held in the run's database.
std::int64_t advisoryLocks() {
  // pg_locks covers the whole server, so locks held in its other databases are filtered out.
  return pgtest::Count(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
}

// The stores of these tests are the only clients under the service's name.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    // Backends of the previous test may outlast its Close for a moment and would be counted in
    // this one.
    ASSERT_TRUE(pgtest::Eventually([] { return pgtest::Backends(kApp) == 0; }));
  }
};

// The whole message is compared and the cause must be null, so nothing of the connection string,
// such as its password, can reach the caller. A string that cannot be parsed and limits that make
// no sense give two different messages. A pool_max_conns=5 in the string does not make up for a
// configured maximum of 0 or -1, and a minimum of 3 above a maximum of 2 is refused too.
TEST(StoreOpen, RefusesWithPlainMessages) {
  static const struct Case {
    const char* dsn;
    int maxConns;
    int minConns;
    const char* error;
  } kCases[] = {
      {"host=h password=s3cret bogus=1", 2, 0, "parse target database DSN"},
      {"postgresql://u:s3cret@h/d?bogus=1", 2, 0, "parse target database DSN"},
      {"host=h password='s3cret", 2, 0, "parse target database DSN"},
      {"host=h pool_max_conns=s3cret", 2, 0, "parse target database DSN"},
      {"host=h password=s3cret pool_max_conns=5", 0, 0, "connect target database"},
      {"postgresql://u:s3cret@h/d?pool_max_conns=5", -1, 0, "connect target database"},
      {"host=h", 2, 3, "connect target database"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dsn);
    config::Config cfg = configFor(c.dsn);
    cfg.TargetPGMaxConns = c.maxConns;
    cfg.TargetPGMinConns = c.minConns;
    auto store = Open(bg(), cfg);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), c.error);
    EXPECT_EQ(store.error().cause(), nullptr);
  }
}

TEST(StoreOpen, UnansweringServerIsReportedByTheFirstStatement) {
  pgtest::SilentListener silent;
  // One port accepts connections and stays silent, the other has no listener. The first has to run
  // into the timeout, the second is refused.
  for (int port : {silent.port(), pgtest::ClosedPort()}) {
    SCOPED_TRACE(port);
    config::Config cfg =
        configFor("host=127.0.0.1 port=" + std::to_string(port) + " dbname=x user=x sslmode=disable connect_timeout=60");
    // Takes the place of the 60 seconds in the string. The limit of 2.5 seconds below could not be
    // met if the string's value counted.
    cfg.TargetPGConnectTimeout = 1s;
    const auto start = Clock::now();
    auto store = Open(bg(), cfg);
    ASSERT_TRUE(store.has_value());
    // Far less than the connect timeout, so Open cannot have waited for the server.
    EXPECT_LT(Clock::now() - start, 100ms);
    auto ping = (*store)->Ping(bg());
    EXPECT_FALSE(ping.has_value());
    EXPECT_LT(Clock::now() - start, 2s + 500ms);
    (*store)->Close();
  }
}

// The host "h" is never contacted, since q only builds text. An empty schema is still written out
// as "" instead of being dropped, and a quote inside a name is doubled: a"b becomes "a""b".
TEST(StoreOpen, EmptySchemaIsAcceptedAndQualifiesNames) {
  auto store = Open(bg(), configFor("host=h", ""));
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->q("t"), "\"\".\"t\"");
  auto named = Open(bg(), configFor("host=h", "qarn_backup"));
  EXPECT_EQ((*named)->q("a\"b"), "\"qarn_backup\".\"a\"\"b\"");
}

TEST_F(StoreTest, ApplicationNameAndPoolSizeComeFromTheConfiguration) {
  ::setenv("PGAPPNAME", "from_environment", 1);
  // The environment, this string and the configuration all name different values. The
  // configuration's limit of 2 must win over 10 and 5, and the service's own name over both
  // others.
  const std::string dsn = pgtest::Dsn() + " application_name=from_dsn pool_max_conns=10 pool_min_conns=5";
  config::Config cfg = configFor(dsn);
  cfg.TargetPGMaxConns = 2;
  auto store = openStore(cfg);
  ::unsetenv("PGAPPNAME");
  ASSERT_TRUE(store);
  std::vector<std::thread> callers;
  // Six sleeps of 0.2 seconds on two connections take about 0.6 seconds, long enough for the wait
  // below to see both backends at once.
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] { EXPECT_TRUE(store->Pool().Exec(bg(), "SELECT pg_sleep(0.2)").has_value()); });
  }
  EXPECT_TRUE(pgtest::Eventually([&] { return pgtest::Backends(kApp) == 2; }));
  EXPECT_LE(store->Pool().stats().Open, 2);
  for (auto& c : callers) c.join();
  // The finished connections stay in the pool and open until Close.
  EXPECT_EQ(pgtest::Backends(kApp), 2);
  EXPECT_EQ(pgtest::Count("SELECT count(*) FROM pg_stat_activity WHERE application_name IN ('from_dsn', 'from_environment')"), 0);
  store->Close();
  EXPECT_TRUE(pgtest::Eventually([] { return pgtest::Backends(kApp) == 0; }));
}

TEST_F(StoreTest, URLFormWithPoolKeys) {
  // The throwaway server's key/value string, rewritten as a URL.
  auto settings = pgclient::ParseSettings(pgtest::Dsn());
  ASSERT_TRUE(settings.has_value());
  std::string host, port, user, dbname;
  // Only the parts that a URL needs to reach the server are picked out of the key/value form.
  for (const auto& [key, value] : settings->ConnParams) {
    if (key == "host") host = value;
    if (key == "port") port = value;
    if (key == "user") user = value;
    if (key == "dbname") dbname = value;
  }
  // The pool key in the query part must be accepted rather than sent to the server, and the name
  // "other" must give way to the service's, as the backend count below shows.
  auto store = openStore(configFor("postgresql://" + user + "@" + host + ":" + port + "/" + dbname +
                                   "?pool_max_conns=9&sslmode=disable&application_name=other"));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Ping(bg()).has_value());
  EXPECT_EQ(pgtest::Backends(kApp), 1);
}

TEST_F(StoreTest, PreflightChecksEachPrecondition) {
  auto store = openStore(configFor(pgtest::Dsn()));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Ping(bg()).has_value());
  EXPECT_TRUE(store->Preflight(bg()).has_value()) << ErrorOf(store->Preflight(bg()));

  auto missing = openStore(configFor(pgtest::Dsn(), "no_such_schema"));
  EXPECT_EQ(ErrorOf(missing->Preflight(bg())), "target schema \"no_such_schema\" does not exist");

  const std::string locked = pgtest::OwnName("locked");
  const std::string weakRole = pgtest::OwnName("weak");
  // USAGE without CREATE lets the role see the schema but not add tables, so Preflight gets past
  // the check for existence and fails on the privilege.
  ASSERT_TRUE(store->Pool()
                  .Exec(bg(), "CREATE ROLE " + weakRole + " LOGIN; CREATE SCHEMA " + locked +
                                  "; GRANT USAGE ON SCHEMA " + locked + " TO " + weakRole)
                  .has_value());
  // The appended user takes effect over one named earlier in the string.
  auto weak = openStore(configFor(pgtest::Dsn() + " user=" + weakRole, locked));
  EXPECT_EQ(ErrorOf(weak->Preflight(bg())), "the role may not create tables in target schema \"" + locked + "\"");
  weak->Close();

  pgtest::SilentListener silent;
  config::Config cfg = configFor("host=127.0.0.1 port=" + std::to_string(silent.port()) + " sslmode=disable");
  cfg.TargetPGConnectTimeout = 300ms;
  // Opening succeeds although nobody answers; the 300 ms run out in Preflight, whose message says
  // so.
  auto gone = openStore(cfg);
  EXPECT_EQ(ErrorOf(gone->Preflight(bg())),
            "PostgreSQL server does not answer: timeout while connecting to the PostgreSQL server");
  // The schema has to go first: its grant to the role would make DROP ROLE fail.
  EXPECT_TRUE(store->Pool().Exec(bg(), "DROP SCHEMA " + locked + "; DROP ROLE " + weakRole).has_value());
}

TEST_F(StoreTest, AdvisoryLockExcludesStoresOfTheSameSchema) {
  auto first = openStore(configFor(pgtest::Dsn()));
  auto second = openStore(configFor(pgtest::Dsn()));
  auto other = openStore(configFor(pgtest::Dsn(), "qarn_other"));
  ASSERT_TRUE(first && second && other);
  {
    // Acquires the lock under a context that ends with this block, to show that the lock does not
    // depend on it.
    auto [ctx, cancel] = platform::WithTimeout(bg(), 5s);
    ASSERT_TRUE(first->AcquireLock(ctx).has_value());
    // The caller's context ends; Close must still release the lock.
  }
  // A session's advisory lock belongs to its connection, so the store keeps that connection
  // borrowed for as long as it holds the lock.
  EXPECT_EQ(first->Pool().stats().Borrowed, 1);
  const auto start = Clock::now();
  // The second store is refused at once instead of queueing for the lock, and hands its connection
  // back.
  EXPECT_EQ(ErrorOf(second->AcquireLock(bg())), "another store holds the advisory lock for schema \"qarn_backup\"");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(second->Pool().stats().Borrowed, 0);
  EXPECT_TRUE(other->AcquireLock(bg()).has_value());
  // One lock for each schema: the first store's and the other's. After the first closes, the
  // second takes its place and the count is 2 again.
  EXPECT_EQ(advisoryLocks(), 2);

  first->Close();
  EXPECT_TRUE(second->AcquireLock(bg()).has_value());
  EXPECT_EQ(advisoryLocks(), 2);
  second->Close();
  second->Close();  // again: nothing happens
  other->Close();
  // Checked without waiting, so the locks must be gone by the time Close returns.
  EXPECT_EQ(advisoryLocks(), 0);
  EXPECT_TRUE(pgtest::Eventually([] { return pgtest::Backends(kApp) == 0; }));
}

TEST_F(StoreTest, CloseLeavesNoBackendAndRefusesLaterStatements) {
  auto store = openStore(configFor(pgtest::Dsn()));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Ping(bg()).has_value());
  auto [ctx, cancel] = platform::WithTimeout(bg(), 5s);
  auto rows = store->Pool().Query(ctx, "SELECT 1");
  ASSERT_TRUE(rows.has_value());
  // The row set still holds its connection when Close is called. A second thread reads it to the
  // end and closes it after 100 ms, because this thread may be held up in Close meanwhile.
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    while (rows->Next()) {
    }
    rows->Close();
  });
  store->Close();
  reader.join();
  // A closed store answers with an error of its own and does not connect again.
  EXPECT_EQ(ErrorOf(store->Ping(bg())), "connection pool is closed");
  EXPECT_TRUE(pgtest::Eventually([] { return pgtest::Backends(kApp) == 0; }));
}

TEST_F(StoreTest, DestructorCloses) {
  {
    auto store = openStore(configFor(pgtest::Dsn()));
    // Taking the lock leaves a connection borrowed, so the destructor has to release more than
    // idle connections.
    ASSERT_TRUE(store->AcquireLock(bg()).has_value());
  }
  EXPECT_EQ(advisoryLocks(), 0);
  EXPECT_TRUE(pgtest::Eventually([] { return pgtest::Backends(kApp) == 0; }));
}

}  // namespace
}  // namespace pgstore
