/*
 * Turns a store error into a Failure that names the column and row it concerns, and writes
 * failures and server errors as one line of text. LocateFailure tries three sources in turn: the
 * COPY line in the server's context, then the table's column types, and last the values of the
 * failing page. The last two run the store's own checks again and compare message texts, so they
 * find a place only when the repeated check gives the very same words. No state is kept between
 * calls.
 */
#include "cmd/qarn-stage/failure.h"

#include <string_view>

#include "cmd/qarn-stage/outcome.h"
#include "internal/pgstore/mapping.h"
#include "internal/pgstore/projection.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/platform/text.h"
#include "internal/protocol/hash.h"

namespace qarnstage {
namespace {

// findValue compares these two texts with the whole message, so they must stay equal to the words
// of the error being located; otherwise the failure is returned without a row.
constexpr std::string_view kHashMismatch = "row page hash mismatch";
constexpr std::string_view kValueCountMismatch = "row value count mismatch";
constexpr std::string_view kUniqueViolation = "23505";

// The line counts from 1 within one COPY, not within the table; LocateFailure adds the rows that
// came before.
struct CopyPlace {
  std::int64_t line = 0;
  std::string column;
};

// "COPY <table>, line <n>[, column <c>]": the line of the context that names
// the COPY (an error inside a value's input function adds lines before it).
std::optional<CopyPlace> copyPlace(std::string_view context) {
  // Drops whole lines until one starts with "COPY ". If there is none the view ends up empty, and
  // the search for ", line " below gives nullopt.
  while (!context.empty() && !context.starts_with("COPY ")) {
    const std::size_t end = context.find('\n');
    context = end == std::string_view::npos ? std::string_view() : context.substr(end + 1);
  }
  context = context.substr(0, context.find('\n'));
  constexpr std::string_view kLine = ", line ";
  const std::size_t at = context.find(kLine);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = context.substr(at + kLine.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  auto line = platform::ParseInt(rest.substr(0, digits));
  if (!line || *line < 1) return std::nullopt;
  CopyPlace place{*line, ""};
  rest.remove_prefix(digits);
  constexpr std::string_view kColumn = ", column ";
  if (rest.starts_with(kColumn)) place.column = rest.substr(kColumn.size());
  return place;
}

// SQLSTATE classes of errors that belong to one data line: data exceptions
// (a value the column refuses) and integrity constraint violations.
bool belongsToALine(std::string_view sqlstate) { return sqlstate.starts_with("22") || sqlstate.starts_with("23"); }

std::string withServerParts(std::string text, const std::string& detail, const std::string& hint) {
  if (!detail.empty()) text += " (" + detail + ")";
  if (!hint.empty()) text += " (hint: " + hint + ")";
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The first value of the page that fails as the staging did.
bool findValue(const protocol::RowPage& page, const protocol::TableManifest& table, std::string_view message,
               Failure& failure, std::int64_t firstRow) {
  // Rows and columns are tried in source order, so the first value with the same message is the
  // one named, even if a later one fails alike.
  for (std::size_t i = 0; i < page.Rows.size(); ++i) {
    const protocol::Row& row = page.Rows[i];
    const auto here = [&](std::size_t j) {
      // With 200 rows before the page, index 4 in the page is row 205.
      failure.Row = firstRow + static_cast<std::int64_t>(i) + 1;
      if (j < table.Columns.size()) failure.Column = table.Columns[j].Name;
      return true;
    };
    // Values and columns are paired by index below, so a row of another width is never converted:
    // it is either the failure sought or passed over.
    if (row.size() != table.Columns.size()) {
      // An index one past the last column makes the lambda set the row and leave the column alone,
      // as the whole row is at fault.
      if (message == kValueCountMismatch) return here(table.Columns.size());
      continue;
    }
    for (std::size_t j = 0; j < row.size(); ++j) {
      protocol::Hasher scratch;
      // A value that cannot be hashed counts only for a hash mismatch; for any other message it is
      // skipped before conversion.
      if (auto hashed = protocol::HashSQLiteValue(scratch, row[j]); !hashed) {
        if (message == kHashMismatch) return here(j);
        continue;
      }
      auto converted = pgstore::convertValue(table.Name, table.Columns[j], row[j]);
      if (!converted && converted.error().message() == message) return here(j);
    }
  }
  return false;
}

}  // namespace

// Separators are written only between known parts: a failure with just a row reads "row 3:
// MESSAGE", and one with no place is the bare message.
std::string Failure::Text() const {
  std::string out;
  if (!Column.empty()) out += "column " + platform::Quote(Column);
  if (Row) out += std::string(out.empty() ? "" : ", ") + "row " + std::to_string(*Row);
  if (!Key.empty()) out += std::string(out.empty() ? "" : ", ") + "key " + Key;
  if (!out.empty()) out += ": ";
  return withServerParts(out + Message, Detail, Hint);
}

std::string ServerText(const platform::Error& error) {
  const platform::ServerReport* report = error.serverReport();
  return report ? withServerParts(error.message(), report->Detail, report->Hint) : error.message();
}

std::optional<Failure> TooManyColumns(const protocol::TableManifest& table) {
  constexpr std::size_t kSystemColumns = 2;
  // With the limit of 1600, a table of 1598 columns still fits and one of 1599 gives the failure.
  if (table.Columns.size() + kSystemColumns <= kPostgresMostColumns) return std::nullopt;
  return Failure{.Message = platform::Sprintf("table %s has %d columns; with the stage table's two system columns "
                                              "that is more than PostgreSQL's %d",
                                              {DisplayName(table.Name), static_cast<std::int64_t>(table.Columns.size()),
                                               static_cast<std::int64_t>(kPostgresMostColumns)})};
}

Failure LocateFailure(const platform::Error& error, const protocol::TableManifest& table, std::int64_t lastPage,
                      std::int64_t firstRow, const PageAt& pageAt) {
  const platform::ServerReport* report = error.serverReport();
  // The initialisers follow the order of Failure's fields (message, detail, column, row, hint);
  // Key stays empty here.
  Failure failure{error.message(), report ? report->Detail : "", report ? report->ColumnName : "", std::nullopt,
                  report ? report->Hint : ""};
  auto place = copyPlace(report ? report->Context : "");
  if (place && belongsToALine(error.sqlstate()) && place->line <= table.RowCount - firstRow) {
    failure.Row = firstRow + place->line;
    if (!place->column.empty()) failure.Column = place->column;
    // When a unique violation comes without a column, the primary key's columns stand in, so a key
    // over a and b gives "a, b".
    if (failure.Column.empty() && error.sqlstate() == kUniqueViolation) failure.Column = joined(table.PrimaryKey);
    return failure;
  }
  // A type the store refuses belongs to the column's declaration, so the column is named and the
  // row stays unset.
  for (const protocol::Column& column : table.Columns) {
    auto type = pgstore::postgresType(table.Name, column);
    if (!type && type.error().message() == error.message()) {
      failure.Column = column.Name;
      return failure;
    }
  }
  // An SQLSTATE marks a server error, which converting the values again could not reproduce; below
  // 0 there is no page to read.
  if (lastPage < 0 || !error.sqlstate().empty()) return failure;
  // If the page cannot be read again, or no value gives the same message, the failure is still
  // returned with what is known so far.
  if (auto page = pageAt(lastPage)) findValue(*page, table, error.message(), failure, firstRow);
  return failure;
}

}  // namespace qarnstage
