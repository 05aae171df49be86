// Where a staging failure is placed: a server error names a row only when its
// report places it in a data line of the COPY and it is an error of that line;
// every server error is shown with the server's detail and hint.

#include "cmd/qarn-stage/failure.h"

#include <gtest/gtest.h>

namespace qarnstage {
namespace {

// The report is taken by value and moved into the error, so a case can pass a braced temporary
// that sets just the report fields it needs and leaves the others empty.
platform::Error serverError(const std::string& message, const std::string& sqlstate, platform::ServerReport report) {
  platform::Error error(message);
  error.SetSQLState(sqlstate);
  error.SetServerReport(std::move(report));
  return error;
}

// The row count of 10 is the bound that decides whether a computed row exists at all. The single
// primary key column is the one expected for a duplicate key error, whose context names a line but
// no column.
protocol::TableManifest tenRows() {
  protocol::TableManifest table{.Name = "t", .ObjectType = "table"};
  table.Columns = {{.CID = 0, .Name = "id", .DeclaredType = "INTEGER"}, {.CID = 1, .Name = "note", .DeclaredType = "TEXT"}};
  table.PrimaryKey = {"id"};
  table.RowCount = 10;
  return table;
}

// A row is expected when three things hold: the context has a COPY line, the SQLSTATE belongs to
// that line's data, and the row lies within the table.
TEST(LocateFailure, NamesARowOnlyForAnErrorOfADataLine) {
  struct Case {
    const char* name;
    std::string sqlstate;
    std::string context;
    std::int64_t firstRow;  // rows before the failing page
    std::optional<std::int64_t> row;
    std::string column;
  };
  const Case cases[] = {
      {"a value the column refuses", "22P02", "JSON data, line 1: x\nCOPY t, line 2, column note", 4, 6, "note"},
      {"a key that exists", "23505", "COPY t, line 3", 0, 3, "id"},
      // The storage raises it as the buffered rows are written, with the line last read.
      {"a row too big, past the last row", "54000", "COPY t, line 11", 0, std::nullopt, ""},
      {"a row too big, inside the table", "54000", "COPY t, line 5", 0, std::nullopt, ""},
      {"an administrator's termination", "57P01", "COPY t, line 411279", 0, std::nullopt, ""},
      {"a data error beyond the table's rows", "22P02", "COPY t, line 7, column note", 4, std::nullopt, ""},
      {"no COPY in the context", "22P02", "SQL statement \"SELECT 1\"", 0, std::nullopt, ""},
  };
  // A server error has to be placed from its context alone, so this page reader holds no rows and
  // answers with an error.
  const PageAt noPage = [](std::int64_t) -> platform::Result<protocol::RowPage> {
    return platform::Fail("no page is read for a server error");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two arguments have to agree: a case with rows before the failing page passes 1 here, the
    // others pass 0.
    const Failure failure = LocateFailure(serverError("refused", c.sqlstate, {.Context = c.context}), tenRows(),
                                          c.firstRow > 0 ? 1 : 0, c.firstRow, noPage);
    EXPECT_EQ(failure.Row, c.row);
    EXPECT_EQ(failure.Column, c.column);
    // The message stays as the server gave it. The place is carried in Row and Column and is not
    // written into the text.
    EXPECT_EQ(failure.Message, "refused");
  }
}

// The detail follows the message in plain parentheses, then the hint in parentheses of its own
// that begin with "hint: ". An absent part leaves no empty parentheses, and an error without a
// report is its message alone.
TEST(ServerText, ShowsTheServersDetailAndHint) {
  struct Case {
    platform::Error error;
    std::string text;
  };
  const Case cases[] = {
      {serverError("out of shared memory", "53200",
                   {.Hint = "You might need to increase \"max_locks_per_transaction\"."}),
       "out of shared memory (hint: You might need to increase \"max_locks_per_transaction\".)"},
      {serverError("cannot drop table t because other objects depend on it", "2BP01",
                   {.Detail = "view v depends on table t",
                    .Hint = "Use DROP ... CASCADE to drop the dependent objects too."}),
       "cannot drop table t because other objects depend on it (view v depends on table t) (hint: Use DROP ... "
       "CASCADE to drop the dependent objects too.)"},
      // A wrapping error shows the report of its cause.
      {platform::Error("publish: deadlock detected", serverError("deadlock detected", "40P01", {.Detail = "Process 1 waits."})),
       "publish: deadlock detected (Process 1 waits.)"},
      {platform::Error("no server report"), "no server report"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerText(c.error), c.text);

  // The hint has to survive the way through LocateFailure too. This report has no context, so no
  // row is named and the text holds just the message and the hint.
  const Failure failure = LocateFailure(
      serverError("out of shared memory", "53200", {.Hint = "Raise max_locks_per_transaction."}), tenRows(), 0, 0,
      [](std::int64_t) -> platform::Result<protocol::RowPage> { return platform::Fail("unused"); });
  EXPECT_EQ(failure.Text(), "out of shared memory (hint: Raise max_locks_per_transaction.)");
}

TEST(TooManyColumns, CountsTheStageTablesTwoSystemColumns) {
  // These sizes sit on both sides of the limit: 1598 columns and the two system columns make
  // exactly 1600, which is allowed, while 1599 make 1601 and are refused.
  for (const std::size_t columns : {std::size_t{1598}, std::size_t{1599}, std::size_t{2000}}) {
    protocol::TableManifest table{.Name = "t", .ObjectType = "table"};
    for (std::size_t i = 0; i < columns; ++i) {
      table.Columns.push_back({.CID = static_cast<std::int64_t>(i), .Name = "c" + std::to_string(i)});
    }
    // The manifest alone decides this, so a table that is too wide can be refused without asking a
    // server.
    const std::optional<Failure> refused = TooManyColumns(table);
    if (columns == 1598) {
      EXPECT_FALSE(refused.has_value());
      continue;
    }
    ASSERT_TRUE(refused.has_value()) << columns;
    EXPECT_EQ(refused->Message, "table t has " + std::to_string(columns) +
                                    " columns; with the stage table's two system columns that is more than "
                                    "PostgreSQL's 1600");
  }
}

}  // namespace
}  // namespace qarnstage
