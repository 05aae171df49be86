/*
 * Runs the PostgreSQL client against a live server: statements, streamed rows, COPY out through a
 * callback and COPY in from encoded rows. Each plain test makes a pool under its own application
 * name, works through it or through one acquired connection, and often reads the pool's stats to
 * learn whether that connection went back or was closed. The PgCopy tests share one table that the
 * fixture drops and creates again, so two runs at once on the same database would disturb each
 * other. Rows for COPY in pass through AddRow and Finish before any of them can be sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/pgclient/pool.h"
#include "internal/platform/numbers.h"
#include "tests/integration/pg_support.h"

namespace pgclient {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using pgtest::Clock;
using pgtest::ErrorOf;
using platform::Context;

platform::Context bg() { return Context::Background(); }

TEST(PgClient, StatementsAndServerErrors) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_statements");
  // Several statements in one string work only without parameters, since PostgreSQL's extended
  // protocol takes one statement at a time. The table is dropped in the same string, so the pooled
  // connection carries nothing over to the next statement.
  EXPECT_TRUE(pool->Exec(bg(), "CREATE TEMP TABLE t (a int); INSERT INTO t VALUES (1); DROP TABLE t").has_value());
  EXPECT_TRUE(pool->ExecParams(bg(), "SELECT $1::text, $2::int", {"x", "2"}).has_value());
  // smallint plus an integer literal gives an int4, so QueryInt64 has to widen the column it
  // reads. The fallback of 0 turns any failure into a mismatch with 42.
  EXPECT_EQ(pool->QueryInt64(bg(), "SELECT 41::smallint + 1").value_or(0), 42);
  EXPECT_EQ(pool->QueryInt64(bg(), "SELECT $1::bigint", {"-9223372036854775808"}).value_or(0), INT64_MIN);

  // An empty sqlstate marks an error raised by the client: the server ran the statement, but its
  // result had no row, a NULL or a column that is not an integer. The server's own errors carry
  // their five-character code.
  static const struct Case {
    const char* sql;
    const char* error;
    const char* sqlstate;
  } kCases[] = {
      {"SELECT 1/0", "division by zero", "22012"},
      {"SELECT * FROM no_such_table", "relation \"no_such_table\" does not exist", "42P01"},
      {"SELEC 1", "syntax error at or near \"SELEC\"", "42601"},
      {"SELECT 1 WHERE false", "no rows in result set", ""},
      {"SELECT NULL::int", "cannot read NULL into a 64-bit integer", ""},
      {"SELECT 'x'::text", "cannot read column of type oid 25 into a 64-bit integer", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto n = pool->QueryInt64(bg(), c.sql);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), c.error);
    EXPECT_EQ(n.error().sqlstate(), c.sqlstate);
  }
  // The failure in the middle must surface although the first SELECT succeeded. The server
  // abandons the rest of the string at the error, so the last SELECT never runs.
  auto exec = pool->Exec(bg(), "SELECT 1; SELECT 1/0; SELECT 2");
  EXPECT_EQ(ErrorOf(exec), "division by zero");
  EXPECT_EQ(exec.error().sqlstate(), "22012");
  // Failed statements leave reusable connections: nothing was dropped.
  EXPECT_LE(pool->stats().Open, 1);
}

TEST(PgClient, RefusesNulBytesBeforeSending) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_nul");
  // The s suffix makes a std::string that keeps the bytes after the NUL. As a plain C string the
  // text would end at the semicolon and the check would have nothing to find.
  EXPECT_EQ(ErrorOf(pool->Exec(bg(), "SELECT 1;\0DROP SCHEMA qarn_backup"s)), "statement text contains a NUL byte");
  EXPECT_EQ(ErrorOf(pool->ExecParams(bg(), "SELECT $1::text", {"a\0b"s})),
            "statement parameter $1 contains a NUL byte");
  // The schema has to exist before the test runs. A count of 1 shows that the DROP behind the NUL
  // had no effect.
  EXPECT_EQ(pgtest::Count("SELECT count(*) FROM pg_namespace WHERE nspname = 'qarn_backup'"), 1);
}

TEST(PgClient, RowsDecodeByColumnType) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_rows");
  auto rows = pool->Query(bg(),
                          "SELECT NULL::text, 'tëxt'::text, 'v'::varchar, '\\x00ff'::bytea, ''::bytea, "
                          "(-2)::int2, 7::int4, 9007199254740993::int8, 1.5::float4, 0.1::float8, "
                          "'{\"b\": [1,2]}'::jsonb::text, '{\"b\":1}'::jsonb, "
                          "'00112233-4455-6677-8899-aabbccddeeff'::uuid, 'c'::\"char\"::text");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  // Variants compare equal only when they hold the same alternative, so this list fixes the C++
  // type for each column type as well as the value: an int4 read as int64_t would fail.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show. The server normalises jsonb, hence the space after the comma and the colon.
  const std::vector<Value> want = {Null{},
                                   std::string("tëxt"),
                                   std::string("v"),
                                   Bytes{"\0\xff"s},
                                   Bytes{""},
                                   std::int16_t{-2},
                                   std::int32_t{7},
                                   std::int64_t{9007199254740993},
                                   1.5f,
                                   0.1,
                                   std::string("{\"b\": [1, 2]}"),
                                   std::string("{\"b\": 1}"),
                                   std::string("00112233-4455-6677-8899-aabbccddeeff"),
                                   std::string("c")};
  EXPECT_EQ(rows->Values(), want);
  EXPECT_FALSE(rows->Next());
  // Err gives a Result<void>, so having a value means that the rows ended without an error. Next
  // returns false in both cases, and only Err tells them apart.
  EXPECT_TRUE(rows->Err().has_value());
  rows->Close();
  // The result was read to its end before Close, so the connection goes back as idle instead of
  // being dropped.
  EXPECT_EQ(pool->stats().Borrowed, 0);
  EXPECT_EQ(pool->stats().Idle, 1);
}

TEST(PgClient, RowsStreamAndReportErrors) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_rows_stream");
  {
    auto rows = pool->Query(bg(), "SELECT g FROM generate_series(1, 10000) g ORDER BY g");
    ASSERT_TRUE(rows.has_value());
    std::int64_t sum = 0;
    int count = 0;
    while (rows->Next()) {
      // generate_series over plain integer literals yields int4, so the variant holds an int32_t;
      // asking for int64_t would throw.
      sum += std::get<std::int32_t>(rows->Values().at(0));
      ++count;
    }
    EXPECT_TRUE(rows->Err().has_value());
    EXPECT_EQ(count, 10000);
    // The sum 1 + 2 + ... + 10000 is 10000 * 10001 / 2 = 50005000. Together with the count it
    // shows that no row was lost or repeated while streaming.
    EXPECT_EQ(sum, 50005000);
    // The rows hold their connection until closed.
    EXPECT_EQ(pool->stats().Borrowed, 1);
  }
  // No Close was called: leaving the block destroys the rows, and that gives the connection back.
  EXPECT_EQ(pool->stats().Borrowed, 0);
  {
    // An error after some rows ends them with the server's error.
    auto rows = pool->Query(bg(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g");
    ASSERT_TRUE(rows.has_value());
    int count = 0;
    while (rows->Next()) ++count;
    // g = 1 gives 10 / 2 = 5 and g = 2 gives 10 / 1 = 10, then g = 3 divides by zero. The two good
    // rows are delivered before the error ends the loop.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ErrorOf(rows->Err()), "division by zero");
    EXPECT_EQ(rows->Err().error().sqlstate(), "22012");
  }
  {
    auto rows = pool->Query(bg(), "SELECT true");
    ASSERT_TRUE(rows.has_value());
    // The query itself is accepted, so the unsupported boolean column shows up only here, as an
    // end of rows with an error in Err.
    EXPECT_FALSE(rows->Next());
    EXPECT_EQ(ErrorOf(rows->Err()), "unsupported column type oid 16 in query result");
  }
  {
    // Rows closed early: the statement is cut off and its connection dropped.
    auto rows = pool->Query(bg(), "SELECT g FROM generate_series(1, 1000000) g");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->Next());
  }
  EXPECT_EQ(pool->stats().Borrowed, 0);
  // The pool must still serve statements after it has dropped the connection that was cut off.
  EXPECT_EQ(pool->QueryInt64(bg(), "SELECT 5").value_or(0), 5);
  EXPECT_EQ(pool->Query(bg(), "SELECT 'a\0b'"s).error().message(), "statement text contains a NUL byte");
}

TEST(PgClient, CopyToHandsOverEveryRowInBinaryForm) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_copy_to");
  std::vector<std::string> seen;
  std::vector<unsigned> types;
  auto rows = pool->CopyTo(bg(),
                           "SELECT g::bigint AS a, 'r' || g AS b, NULL::bytea AS c, g::smallint AS d FROM generate_series(1, 3) g "
                           "ORDER BY a DESC",
                           [&](const CopyRow& row) -> platform::Result<void> {
                             // Copied into a vector of the test's own because the types are
                             // compared after CopyTo has returned, when the callback's row is
                             // gone.
                             types.assign(row.Types.begin(), row.Types.end());
                             std::string line;
                             for (const CopyField& field : row.Fields) {
                               // NULL gets a word of its own, since an empty field would print as
                               // no hex digits at all.
                               line += field.IsNull() ? "NULL" : platform::HexBytes(field.Bytes());
                               line += ' ';
                             }
                             seen.push_back(line);
                             return {};
                           });
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(*rows, 3);
  // These are PostgreSQL's type oids for bigint, text, bytea and smallint, in the order of the
  // selected columns.
  EXPECT_EQ(types, (std::vector<unsigned>{20, 25, 17, 21}));
  // Binary COPY sends integers in big-endian order at full width: bigint 3 is eight bytes,
  // smallint 3 is two. The text r3 is its bytes 72 33. The descending order puts 3 first.
  EXPECT_EQ(seen, (std::vector<std::string>{"0000000000000003 7233 NULL 0003 ", "0000000000000002 7232 NULL 0002 ",
                                            "0000000000000001 7231 NULL 0001 "}));

  auto none = pool->CopyTo(bg(), "SELECT 1 WHERE false", [](const CopyRow&) -> platform::Result<void> {
    return platform::Fail("no row expected");
  });
  // The fallback of -1 tells a failed copy from one that found no rows. The callback fails if it
  // is called, so it must not run for an empty result.
  EXPECT_EQ(none.value_or(-1), 0);

  auto missing = pool->CopyTo(bg(), "SELECT no_such_column", [](const CopyRow&) -> platform::Result<void> { return {}; });
  EXPECT_EQ(ErrorOf(missing), "column \"no_such_column\" does not exist");
  EXPECT_EQ(missing.error().sqlstate(), "42703");
  EXPECT_EQ(ErrorOf(pool->CopyTo(bg(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g",
                                 [](const CopyRow&) -> platform::Result<void> { return {}; })),
            "division by zero");

  // A sink that stops early: its error, the statement cut off, the connection dropped.
  int calls = 0;
  auto stopped = pool->CopyTo(bg(), "SELECT g FROM generate_series(1, 1000000) g",
                              [&](const CopyRow&) -> platform::Result<void> {
                                if (++calls == 10) return platform::Fail("enough");
                                return {};
                              });
  EXPECT_EQ(ErrorOf(stopped), "enough");
  // Exactly ten calls: after the callback's error no further row is handed to it, although many
  // more were still to come.
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(pool->stats().Borrowed, 0);
  EXPECT_EQ(pool->QueryInt64(bg(), "SELECT 5").value_or(0), 5);
  EXPECT_EQ(ErrorOf(pool->CopyTo(bg(), "SELECT 'a\0b'"s, [](const CopyRow&) -> platform::Result<void> { return {}; })),
            "statement text contains a NUL byte");
}

TEST(PgClient, HeldConnectionRefusesAStatementWhileRowsAreOpen) {
  QARN_REQUIRE_PG();
  auto pool = pgtest::NewPool("qarn_test_held");
  auto conn = pool->Acquire(bg());
  ASSERT_TRUE(conn.has_value());
  auto rows = (*conn)->Query(bg(), "SELECT 1");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(ErrorOf((*conn)->Exec(bg(), "SELECT 2")), "connection is busy with an open row reader");
  // Reading to the end is enough to free the connection. The rows object is still alive and was
  // not closed when the next Exec succeeds.
  while (rows->Next()) {
  }
  EXPECT_TRUE((*conn)->Exec(bg(), "SELECT 2").has_value());
}

// Fixture with one table that has a column for each type the tests encode. The key on b gives
// reads a stable order and lets a test provoke a duplicate. The table is dropped before it is
// created as well, in case an earlier run ended without TearDown.
class PgCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    pool_ = pgtest::NewPool("qarn_test_copy");
    ASSERT_TRUE(pool_->Exec(bg(), "DROP TABLE IF EXISTS qarn_backup.client_copy; "
                                  "CREATE TABLE qarn_backup.client_copy (\"Te\"\"xt\" text, j jsonb, s smallint, "
                                  "b bigint PRIMARY KEY, d double precision, y bytea, u uuid)")
                    .has_value());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp left early, and then pool_ is still null. The
    // result is discarded because a failed clean-up should not fail the test.
    if (pool_) (void)pool_->Exec(bg(), "DROP TABLE IF EXISTS qarn_backup.client_copy");
  }
  // Column names are given raw: Te"xt here is the column written "Te""xt" in SQL. A copy works
  // only if the client quotes the name, because of both the quote mark and the capital letter.
  CopyEncoder encoder() {
    return CopyEncoder({{"Te\"xt", ColumnType::Text},
                        {"j", ColumnType::Jsonb},
                        {"s", ColumnType::Smallint},
                        {"b", ColumnType::Bigint},
                        {"d", ColumnType::DoublePrecision},
                        {"y", ColumnType::Bytea},
                        {"u", ColumnType::Uuid}});
  }
  // The fallback of -1 keeps a failed count from passing as an empty table.
  std::int64_t rowsInTable() { return pool_->QueryInt64(bg(), "SELECT count(*) FROM qarn_backup.client_copy").value_or(-1); }

  std::unique_ptr<Pool> pool_;
};

TEST_F(PgCopy, RoundTripsEveryColumnTypeAndNull) {
  CopyEncoder enc = encoder();
  // Several values differ from their column's own type on purpose: Bytes for jsonb and text,
  // int32_t and int64_t for smallint, int16_t and int32_t for bigint, float for double precision.
  // The encoder has to convert them, and 32767 in an int32_t is the largest that still fits a
  // smallint.
  const std::vector<std::vector<Value>> rows = {
      {std::string("héllo"), std::string("[\"a\",\"b\"]"), std::int16_t{-32768}, std::int64_t{INT64_MAX},
       -1.25e300, Bytes{"\0\x01\xff"s}, std::string("00000000-0000-0000-0000-000000000001")},
      {std::string(""), Bytes{"{}"}, std::int32_t{32767}, std::int16_t{-1}, 1.5f, Bytes{""},
       std::string("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF")},
      {Null{}, Null{}, Null{}, std::int32_t{0}, Null{}, Null{}, Null{}},
      {Bytes{"bytes as text"}, std::string("null"), std::int64_t{5}, std::int64_t{INT64_MIN}, 4.9e-324,
       Bytes{std::string(100000, 'x')}, std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
  };
  for (const auto& row : rows) ASSERT_TRUE(enc.AddRow(row).has_value());
  CopyData data = std::move(enc).Finish();
  auto copied = pool_->CopyFrom(bg(), "qarn_backup", "client_copy", data);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(*copied, 4);

  auto read = pool_->Query(bg(), "SELECT \"Te\"\"xt\", j::text, s, b, d, y, u FROM qarn_backup.client_copy ORDER BY b");
  ASSERT_TRUE(read.has_value());
  // Sorted by b, so the last row added comes first: INT64_MIN, -1, 0, INT64_MAX. Values come back
  // in the column's type and the server's spelling: 1.5f as a double, the UUID in lower case, the
  // JSON array with a space after its comma.
  const std::vector<std::vector<Value>> want = {
      {Bytes{"bytes as text"}, std::string("null"), std::int16_t{5}, std::int64_t{INT64_MIN}, 4.9e-324,
       Bytes{std::string(100000, 'x')}, std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {std::string(""), std::string("{}"), std::int16_t{32767}, std::int64_t{-1}, 1.5, Bytes{""},
       std::string("ffffffff-ffff-ffff-ffff-ffffffffffff")},
      {Null{}, Null{}, Null{}, std::int64_t{0}, Null{}, Null{}, Null{}},
      {std::string("héllo"), std::string("[\"a\", \"b\"]"), std::int16_t{-32768}, std::int64_t{INT64_MAX},
       -1.25e300, Bytes{"\0\x01\xff"s}, std::string("00000000-0000-0000-0000-000000000001")},
  };
  for (const auto& row : want) {
    ASSERT_TRUE(read->Next()) << ErrorOf(read->Err());
    std::vector<Value> got = read->Values();
    // The text column is read back as a std::string even when Bytes were sent. Where the expected
    // row holds Bytes, the text read is wrapped the same way so that the variants can compare
    // equal.
    got[0] = std::holds_alternative<Bytes>(row[0]) ? Value(Bytes{std::get<std::string>(got[0])}) : got[0];
    EXPECT_EQ(got, row);
  }
  EXPECT_FALSE(read->Next());
  EXPECT_TRUE(read->Err().has_value());
}

TEST_F(PgCopy, ServerRefusalCommitsNothing) {
  CopyEncoder enc = encoder();
  const Value row[] = {std::string("a"), Null{}, Null{}, std::int64_t{1}, Null{}, Null{}, Null{}};
  ASSERT_TRUE(enc.AddRow(row).has_value());
  // The same row again, so b = 1 occurs twice and breaks the primary key. The encoder accepts it,
  // as only the server checks keys.
  ASSERT_TRUE(enc.AddRow(row).has_value());
  auto copied = pool_->CopyFrom(bg(), "qarn_backup", "client_copy", std::move(enc).Finish());
  EXPECT_EQ(ErrorOf(copied), "duplicate key value violates unique constraint \"client_copy_pkey\"");
  EXPECT_EQ(copied.error().sqlstate(), "23505");

  CopyEncoder bad = encoder();
  const Value json[] = {Null{}, std::string("{not json"), Null{}, std::int64_t{2}, Null{}, Null{}, Null{}};
  ASSERT_TRUE(bad.AddRow(row).has_value());
  // The encoder takes malformed JSON as it is, and the refusal comes from the server. The valid
  // row before it has to vanish along with it.
  ASSERT_TRUE(bad.AddRow(json).has_value());
  copied = pool_->CopyFrom(bg(), "qarn_backup", "client_copy", std::move(bad).Finish());
  EXPECT_EQ(ErrorOf(copied), "invalid input syntax for type json");
  // One count covers both failed copies: COPY is a single statement, so an error in one row undoes
  // the rows before it.
  EXPECT_EQ(rowsInTable(), 0);
  // Even a copy without rows reaches the server, which then reports the missing table.
  EXPECT_EQ(ErrorOf(pool_->CopyFrom(bg(), "qarn_backup", "no_such_table", std::move(encoder()).Finish())),
            "relation \"qarn_backup.no_such_table\" does not exist");
}

TEST_F(PgCopy, BadUuidIsRefusedBeforeSending) {
  CopyEncoder enc = encoder();
  const Value row[] = {Null{}, Null{}, Null{}, std::int64_t{1}, Null{}, Null{}, std::string("not-a-uuid")};
  EXPECT_EQ(ErrorOf(enc.AddRow(row)), "invalid UUID text \"not-a-uuid\"");
  // The UUID is the last of seven values, so a count of 0 shows that the values before it were not
  // kept as part of a row. The copy that follows must still be well formed, with zero rows.
  EXPECT_EQ(enc.rows(), 0);
  EXPECT_EQ(*pool_->CopyFrom(bg(), "qarn_backup", "client_copy", std::move(enc).Finish()), 0);
  EXPECT_EQ(rowsInTable(), 0);
}

TEST_F(PgCopy, CopyBegunBeforeItsRowsAreReady) {
  CopyEncoder enc = encoder();
  const Value row[] = {std::string("a"), Null{}, Null{}, std::int64_t{1}, Null{}, Null{}, Null{}};
  ASSERT_TRUE(enc.AddRow(row).has_value());
  const CopyData data = std::move(enc).Finish();
  // This view points into data, which therefore has to outlive each send. SendCopyData takes a
  // span of pieces, and here the whole stream is a single piece.
  const std::string_view whole = data.Bytes;
  {
    auto conn = pool_->Acquire(bg());
    ASSERT_TRUE(conn.has_value());
    // BeginCopyFrom has to come first, on the same connection. From then until the data is sent,
    // the connection refuses other statements.
    EXPECT_EQ(ErrorOf((*conn)->SendCopyData(bg(), std::span(&whole, 1))), "no COPY has been begun on this connection");
    ASSERT_TRUE((*conn)->BeginCopyFrom(bg(), "qarn_backup", "client_copy", data.Columns).has_value());
    EXPECT_EQ(ErrorOf((*conn)->Exec(bg(), "SELECT 1")), "connection is busy with a COPY begun");
    auto copied = (*conn)->SendCopyData(bg(), std::span(&whole, 1));
    ASSERT_TRUE(copied.has_value()) << copied.error().message();
    EXPECT_EQ(*copied, 1);
    EXPECT_TRUE((*conn)->Exec(bg(), "SELECT 1").has_value());
  }
  EXPECT_EQ(rowsInTable(), 1);

  // Begun and given back unsent: the connection is closed and the server discards the COPY.
  const int openBefore = pool_->stats().Open;
  {
    auto conn = pool_->Acquire(bg());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->BeginCopyFrom(bg(), "qarn_backup", "client_copy", data.Columns).has_value());
  }
  // This relies on Acquire taking an idle connection: one newly opened and then closed would leave
  // the count unchanged.
  EXPECT_EQ(pool_->stats().Open, openBefore - 1);
  // TRUNCATE removes the row copied above. It needs an exclusive lock on the table, so it would
  // also wait for an abandoned COPY that the server still held open.
  ASSERT_TRUE(pool_->Exec(bg(), "TRUNCATE qarn_backup.client_copy").has_value());
  EXPECT_EQ(rowsInTable(), 0);

  // The server's refusal of the statement comes with the rows.
  auto conn = pool_->Acquire(bg());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->BeginCopyFrom(bg(), "qarn_backup", "no_such_table", data.Columns).has_value());
  EXPECT_EQ(ErrorOf((*conn)->SendCopyData(bg(), std::span(&whole, 1))),
            "relation \"qarn_backup.no_such_table\" does not exist");
  EXPECT_TRUE((*conn)->Exec(bg(), "SELECT 1").has_value());
}

TEST_F(PgCopy, AbandonedCopyCommitsNothing) {
  CopyEncoder enc = encoder();
  const std::string big(1 << 20, 'z');
  // About 200 MiB in rows of 1 MiB each, so that sending is still under way when the 300 ms run
  // out. The loop counter serves as the key and keeps the rows distinct.
  for (std::int64_t i = 0; i < 200; ++i) {
    const Value row[] = {big, Null{}, Null{}, i, Null{}, Null{}, Null{}};
    ASSERT_TRUE(enc.AddRow(row).has_value());
  }
  CopyData data = std::move(enc).Finish();
  // The deadline is set after encoding, so all of it is spent on the copy.
  auto [ctx, cancel] = platform::WithTimeout(bg(), 300ms);
  const auto start = Clock::now();
  auto copied = pool_->CopyFrom(ctx, "qarn_backup", "client_copy", data);
  EXPECT_EQ(ErrorOf(copied), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 2s);
  // Read before rowsInTable, which has to open a new connection and would raise the count again.
  EXPECT_EQ(pool_->stats().Open, 0);
  EXPECT_EQ(rowsInTable(), 0);
}

}  // namespace
}  // namespace pgclient
