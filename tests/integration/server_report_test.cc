// What the server says besides its message reaches the caller's error: the
// detail, hint and context of a statement, the line and column of a bad COPY
// value, and the names of the objects involved.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/pgclient/connection.h"
#include "internal/pgclient/copy.h"
#include "internal/pgclient/pool.h"
#include "internal/platform/format.h"
#include "tests/integration/pg_support.h"

namespace pgclient {
namespace {

// Provokes errors on a real server and compares the structured report attached to the returned
// error, field by field. The fixture holds one pooled connection for the length of a test, because
// its temporary tables exist only in that session. Statement errors come from Exec and COPY errors
// from copyError, which encodes rows and sends them to the temporary table. The last test wraps
// such an error and expects the report to be reachable through the wrapper and to print in a fixed
// layout. The expected texts are the server's English messages.
platform::Context bg() { return platform::Context::Background(); }

// One held connection with temporary tables of its own, gone with its session.
class ServerReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    pool_ = pgtest::NewPool("qarn_test_server_report", 1);
    auto conn = pool_->Acquire(bg());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = std::make_unique<PooledConn>(std::move(*conn));
    // The key 1 is inserted here so that a test can violate the named constraint with a single
    // INSERT.
    ASSERT_TRUE((*conn_)->Exec(bg(),
                               "CREATE TEMP TABLE qarn_test_keys (k integer CONSTRAINT qarn_test_keys_pk PRIMARY KEY); "
                               "INSERT INTO qarn_test_keys VALUES (1); "
                               "CREATE TEMP TABLE qarn_test_copy (n bigint NOT NULL, doc jsonb)")
                    .has_value());
  }
  void TearDown() override {
    // The connection goes back before its pool is closed. Both pointers may be null here if SetUp
    // ended early.
    conn_.reset();
    if (pool_) pool_->Close();
  }

  // The error of copying `rows` into qarn_test_copy.
  platform::Error copyError(const std::vector<std::vector<Value>>& rows) {
    // Columns are in the table's order, and each row must supply its values in that same order.
    CopyEncoder encoder({{"n", ColumnType::Bigint}, {"doc", ColumnType::Jsonb}});
    // Encoding has to succeed, so that the error under test comes from the server and not from the
    // client.
    for (const auto& row : rows) EXPECT_TRUE(encoder.AddRow(row).has_value());
    // pg_temp is PostgreSQL's alias for the temporary schema of the current session, whose real
    // name varies. Finish consumes the encoder.
    auto copied = (*conn_)->CopyFrom(bg(), "pg_temp", "qarn_test_copy", std::move(encoder).Finish());
    EXPECT_FALSE(copied.has_value());
    // If the copy succeeds against expectation there is no error to return. The placeholder makes
    // the caller's comparisons fail instead of reading an absent error.
    return copied ? platform::Error("<copied>") : copied.error();
  }

  // The first dereference goes through the unique_ptr, the second through the PooledConn to its
  // connection.
  Connection& conn() { return **conn_; }

  std::unique_ptr<Pool> pool_;
  // Declared after pool_, so it is destroyed first even without TearDown.
  std::unique_ptr<PooledConn> conn_;
};

TEST_F(ServerReportTest, StatementErrorsKeepHintPositionDetailAndNames) {
  auto call = conn().Exec(bg(), "SELECT qarn_test_no_such_function(1)");
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().message(), "function qarn_test_no_such_function(integer) does not exist");
  EXPECT_EQ(call.error().sqlstate(), "42883");
  ASSERT_NE(call.error().serverReport(), nullptr);
  // Refers to data reached through call, which therefore has to stay alive while the fields are
  // read.
  const platform::ServerReport& hinted = *call.error().serverReport();
  EXPECT_EQ(hinted.Severity, "ERROR");
  EXPECT_EQ(hinted.Hint,
            "No function matches the given name and argument types. You might need to add explicit type casts.");
  // The position is text and counts characters from 1: "SELECT " takes seven, so the function name
  // begins at 8.
  EXPECT_EQ(hinted.StatementPosition, "8");
  EXPECT_EQ(hinted.Detail, "");

  auto insert = conn().Exec(bg(), "INSERT INTO qarn_test_keys VALUES (1)");
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().message(), "duplicate key value violates unique constraint \"qarn_test_keys_pk\"");
  EXPECT_EQ(insert.error().sqlstate(), "23505");
  ASSERT_NE(insert.error().serverReport(), nullptr);
  const platform::ServerReport& keyed = *insert.error().serverReport();
  EXPECT_EQ(keyed.Detail, "Key (k)=(1) already exists.");
  // The server reports the real name of the temporary schema, which has a session-dependent
  // suffix, so only the beginning is compared.
  EXPECT_TRUE(keyed.SchemaName.starts_with("pg_temp")) << keyed.SchemaName;
  EXPECT_EQ(keyed.TableName, "qarn_test_keys");
  EXPECT_EQ(keyed.ConstraintName, "qarn_test_keys_pk");
}

TEST_F(ServerReportTest, CopyErrorsNameTheLineAndColumnOfTheBadValue) {
  // The column field is what the server reports as a separate item. The JSON error mentions its
  // column in the context text alone and so expects an empty string, while the not-null error
  // names "n".
  static const struct Case {
    std::vector<std::vector<Value>> rows;
    const char* message;
    const char* sqlstate;
    const char* detail;
    const char* context;
    const char* column;
  } kCases[] = {
      {{{std::int64_t{1}, std::string("{}")}, {std::int64_t{2}, std::string("{not json")}},
       "invalid input syntax for type json", "22P02", "Token \"not\" is invalid.",
       "JSON data, line 1: {not...\nCOPY qarn_test_copy, line 2, column doc", ""},
      {{{std::int64_t{1}, Null{}}, {std::int64_t{2}, Null{}}, {Null{}, std::string("[]")}},
       "null value in column \"n\" of relation \"qarn_test_copy\" violates not-null constraint", "23502",
       "Failing row contains (null, []).", "COPY qarn_test_copy, line 3", "n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    const platform::Error error = copyError(c.rows);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.sqlstate(), c.sqlstate);
    // The lines below dereference the report, so a missing one has to end the test here.
    ASSERT_NE(error.serverReport(), nullptr);
    EXPECT_EQ(error.serverReport()->Detail, c.detail);
    EXPECT_EQ(error.serverReport()->Context, c.context);
    EXPECT_EQ(error.serverReport()->ColumnName, c.column);
  }
}

TEST_F(ServerReportTest, AWrappedErrorKeepsItsCausesReport) {
  const platform::Error error = copyError({{std::int64_t{1}, std::string("{not json")}});
  const platform::Error wrapped = platform::Errorf("stage page 1: %w", {error});
  EXPECT_EQ(wrapped.message(), "stage page 1: invalid input syntax for type json");
  ASSERT_NE(wrapped.serverReport(), nullptr);
  EXPECT_EQ(wrapped.serverReport()->Context, "JSON data, line 1: {not...\nCOPY qarn_test_copy, line 1, column doc");
  // Fields the server left empty, such as the hint, get no line. The second line of the context is
  // indented further, so that it reads as part of the same field.
  EXPECT_EQ(platform::DescribeServerReport(wrapped),
            "\n  SQLSTATE: 22P02"
            "\n  severity: ERROR"
            "\n  detail: Token \"not\" is invalid."
            "\n  context: JSON data, line 1: {not..."
            "\n    COPY qarn_test_copy, line 1, column doc");
}

}  // namespace
}  // namespace pgclient
