/*
 * Streams the rows of one table to a callback in a requested order. ReadOrdered builds the SELECT
 * from the manifest's columns, then steps through it under one hold that lasts until the last
 * callback has returned.
 */
#include "internal/platform/format.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/names.h"
#include "internal/sqlitesource/source.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {

platform::Result<void> Source::ReadOrdered(const platform::Context& ctx, const protocol::TableManifest& table,
                                           const std::vector<std::string>& orderBy,
                                           const std::function<platform::Result<void>(const protocol::Row&)>& row) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < table.Columns.size(); ++i) sql += (i ? ", " : "") + QuoteName(table.Columns[i].Name);
  sql += " FROM main." + QuoteName(table.Name);
  for (std::size_t i = 0; i < orderBy.size(); ++i) {
    // BINARY overrides a collation declared on the column: under NOCASE, a and A would compare as
    // equal and their order would be open.
    sql += (i ? ", " : " ORDER BY ") + QuoteName(orderBy[i]) + " COLLATE BINARY";
  }
  const auto failed = [&](const platform::Error& error) {
    return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table.Name, error}));
  };
  Connection::Hold hold(*leastBusy(), ctx);
  auto statement = hold.Prepare(sql);
  if (!statement) return failed(statement.error());
  // One buffer serves all rows, so the callback must copy what it wants to keep.
  protocol::Row values(table.Columns.size());
  for (;;) {
    auto more = hold.Step(statement->get());
    if (!more) return failed(more.error());
    if (!*more) return {};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = ColumnValue(statement->get(), static_cast<int>(i));
    // An error from the callback ends the pass and is returned as it is, without the table name
    // that failed adds.
    QARN_TRY(row(values));
  }
}

}  // namespace sqlitesource
