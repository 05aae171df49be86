/*
 * Errors form a chain in which each link holds its cause and server report through shared pointers
 * to const, so copying an error shares them instead of duplicating them. Lookups walk from the
 * outermost error inwards and stop at the first match. The setters change just the link they are
 * called on.
 */
#include "internal/platform/error.h"

namespace platform {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error& Error::SetSQLState(std::string sqlstate) {
  sqlstate_ = std::move(sqlstate);
  return *this;
}

// The result is borrowed: it stays valid only while some error still holds that report.
const ServerReport* Error::serverReport() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->serverReport_) return e->serverReport_.get();
  }
  return nullptr;
}

Error& Error::SetServerReport(ServerReport report) {
  serverReport_ = std::make_shared<const ServerReport>(std::move(report));
  return *this;
}

namespace {

// "\n  label: value", continuation lines of a value indented below it.
void appendField(std::string& out, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  out += "\n  ";
  out += label;
  out += ": ";
  for (char c : value) {
    out += c;
    // A detail of "a\nb" comes out as "\n  detail: a\n    b", so a continuation line can't be
    // taken for a new field.
    if (c == '\n') out += "    ";
  }
}

}  // namespace

std::string DescribeServerReport(const Error& error) {
  // The walk needs the link itself, not just its report, because the SQLSTATE printed below is
  // stored beside the report on that link.
  const Error* reported = &error;
  while (reported != nullptr && !reported->serverReport_) reported = reported->cause();
  if (reported == nullptr) return "";
  const ServerReport& report = *reported->serverReport_;
  std::string out;
  appendField(out, "SQLSTATE", reported->sqlstate());
  appendField(out, "severity", report.Severity);
  appendField(out, "detail", report.Detail);
  appendField(out, "hint", report.Hint);
  appendField(out, "context", report.Context);
  appendField(out, "statement position", report.StatementPosition);
  appendField(out, "schema", report.SchemaName);
  appendField(out, "table", report.TableName);
  appendField(out, "column", report.ColumnName);
  appendField(out, "data type", report.DataTypeName);
  appendField(out, "constraint", report.ConstraintName);
  return out;
}

bool Error::Is(std::string_view message) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The whole text must match: "load: context canceled" doesn't match "context canceled" itself,
    // but a cause with exactly that text does.
    if (e->message_ == message) return true;
  }
  return false;
}

}  // namespace platform
