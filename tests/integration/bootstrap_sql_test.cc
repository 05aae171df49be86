// The bootstrap script against a real server, in a database of its own (named
// under the run's prefix) that the test creates and drops, so that other tests
// never see its tables.

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/platform/file.h"
#include "tests/integration/pg_support.h"

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Connects with the settings of `dsn`, in database `dbname` when one is given.
Connection connect(const std::string& dsn, const char* dbname) {
  // libpq expands the first dbname as a connection string, because the last argument of
  // PQconnectdbParams is 1. A second dbname comes later and overrides the database named there.
  // Without one, the null keyword ends the list.
  const char* keywords[] = {"dbname", dbname != nullptr ? "dbname" : nullptr, nullptr};
  const char* values[] = {dsn.c_str(), dbname, nullptr};
  // A failed attempt still gives a connection object that holds the error, so callers have to
  // check PQstatus.
  Connection conn(PQconnectdbParams(keywords, values, 1), &PQfinish);
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);  // "already exists, skipping"
  return conn;
}

// Empty on success; otherwise the server's message.
std::string run(PGconn* conn, const std::string& sql) {
  // PQexec accepts several statements in one string and stops at the first that fails, so the
  // whole script can go through one call.
  const Result result(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
  return PQerrorMessage(conn);
}

// On failure the server's message is returned in place of the value, so it shows up in the
// caller's comparison.
std::string queryText(PGconn* conn, const std::string& sql) {
  const Result result(PQexec(conn, sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) return PQerrorMessage(conn);
  return PQgetvalue(result.get(), 0, 0);
}

// The admin connection creates and drops the database, and the second one works inside it. Two are
// needed because PostgreSQL does not let a session drop the database it is connected to.
class BootstrapSQL : public testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    dsn_ = pgtest::Dsn();
    admin_ = connect(dsn_, nullptr);
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    ASSERT_EQ(run(admin_.get(), "CREATE DATABASE " + database_), "");
    // TearDown also runs after a failed SetUp; the flag keeps it from dropping a database that
    // this test did not create.
    created_ = true;
    conn_ = connect(dsn_, database_.c_str());
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
  }

  void TearDown() override {
    // Closed first, because DROP DATABASE is refused while another session is connected to that
    // database.
    conn_.reset();
    if (created_) {
      EXPECT_EQ(run(admin_.get(), "DROP DATABASE " + database_), "");
    }
  }

  std::string dsn_;
  std::string database_ = pgtest::OwnName("bootstrap");
  Connection admin_{nullptr, &PQfinish};
  Connection conn_{nullptr, &PQfinish};
  bool created_ = false;
};

TEST_F(BootstrapSQL, AppliesTwiceAndCreatesTheFiveTables) {
  const platform::Result<std::string> script =
      platform::ReadFile(std::string(QARN_SOURCE_DIR) + "/sql/001_bootstrap_qarn_backup.sql");
  ASSERT_TRUE(script.has_value()) << script.error().message();

  EXPECT_EQ(run(conn_.get(), *script), "") << "first run";
  // The second run meets the tables of the first, so the script has to accept objects that already
  // exist.
  EXPECT_EQ(run(conn_.get(), *script), "") << "second run";

  // The sorted list is compared whole: a missing table fails, and so does an additional one in the
  // schema.
  EXPECT_EQ(queryText(conn_.get(),
                      "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                      "WHERE table_schema = 'qarn_backup'"),
            "_zem_backup_file_chunks,_zem_backup_files,_zem_backup_schema_catalog,_zem_backup_secret_bundle,"
            "_zem_backup_sync_state");
  // DISTINCT folds columns that have the same name and type in several tables into one entry. If
  // one table gave such a column another type, a further entry would appear and fail the
  // comparison. With DISTINCT, PostgreSQL requires the ORDER BY expression to repeat the
  // aggregated one.
  EXPECT_EQ(queryText(conn_.get(),
                      "SELECT string_agg(DISTINCT column_name || ' ' || udt_name, ',' ORDER BY column_name || ' ' || "
                      "udt_name) FROM information_schema.columns WHERE table_schema = 'qarn_backup' AND column_name "
                      "IN ('manifest_json', 'modified_at', 'protocol_version', 'schema_version')"),
            "manifest_json jsonb,modified_at timestamptz,protocol_version text,schema_version text");
}

}  // namespace
