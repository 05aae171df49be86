/*
 * Checks how an Error carries a server's report through layers of wrapping and how
 * DescribeServerReport turns it into text. The helper builds an error with an SQLSTATE and a
 * report; the tests wrap it with Errorf's %w and with the constructor that takes a cause, then
 * read the report from the outermost error. The lookup goes from the outside in and stops at the
 * first report it finds.
 */
#include "internal/platform/error.h"

#include <gtest/gtest.h>

#include "internal/platform/format.h"

namespace platform {
namespace {

Error serverError(std::string message, std::string sqlstate, ServerReport report) {
  Error error(std::move(message));
  error.SetSQLState(std::move(sqlstate)).SetServerReport(std::move(report));
  return error;
}

TEST(ErrorServerReport, WrappingKeepsTheNearestReportReachable) {
  const Error plain("no server involved");
  // With no report on the chain the pointer is null, so it must be tested before a field is read.
  // The description is then an empty string and adds nothing to a message.
  EXPECT_EQ(plain.serverReport(), nullptr);
  EXPECT_EQ(DescribeServerReport(plain), "");

  const Error copy = serverError("invalid input syntax for type json", "22P02",
                                 {.Context = "COPY t, line 2, column c"});
  const Error wrapped = Errorf("stage page %d: %w", {2, copy});
  const Error twice("staging failed", wrapped);
  EXPECT_EQ(wrapped.message(), "stage page 2: invalid input syntax for type json");
  ASSERT_NE(twice.serverReport(), nullptr);
  EXPECT_EQ(twice.serverReport()->Context, "COPY t, line 2, column c");
  // Two wrappers lie above the report, yet the SQLSTATE comes along with it. Empty fields give no
  // line.
  EXPECT_EQ(DescribeServerReport(twice), "\n  SQLSTATE: 22P02\n  context: COPY t, line 2, column c");

  Error reporting("terminating connection due to administrator command", twice);
  reporting.SetSQLState("57P01").SetServerReport({.Severity = "FATAL"});
  // The outer report hides the inner one as a whole: the text below has no context line, although
  // the wrapped report still holds one.
  EXPECT_EQ(reporting.serverReport()->Severity, "FATAL");
  EXPECT_EQ(DescribeServerReport(reporting), "\n  SQLSTATE: 57P01\n  severity: FATAL");
}

TEST(ErrorServerReport, DescriptionListsEveryFieldSentInAFixedOrder) {
  const Error error = serverError("m", "23505",
                                  {
                                      .Severity = "ERROR",
                                      .Detail = "Key (k)=(1) already exists.",
                                      .Hint = "h",
                                      .Context = "first\nsecond",
                                      .StatementPosition = "8",
                                      .SchemaName = "s",
                                      .TableName = "t",
                                      .ColumnName = "c",
                                      .DataTypeName = "d",
                                      .ConstraintName = "k",
                                  });
  // A line break inside a value is followed by four spaces, so "first\nsecond" cannot be taken for
  // a new field.
  EXPECT_EQ(DescribeServerReport(error),
            "\n  SQLSTATE: 23505"
            "\n  severity: ERROR"
            "\n  detail: Key (k)=(1) already exists."
            "\n  hint: h"
            "\n  context: first"
            "\n    second"
            "\n  statement position: 8"
            "\n  schema: s"
            "\n  table: t"
            "\n  column: c"
            "\n  data type: d"
            "\n  constraint: k");
}

}  // namespace
}  // namespace platform
