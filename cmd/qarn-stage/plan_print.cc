/*
 * Prints the carrier plan as a table of columns, followed by one line for each problem that stops
 * a column or table from being carried. The plan printer ends by calling the problem printer,
 * which also works alone.
 */
#include "cmd/qarn-stage/plan_print.h"

#include <string>
#include <vector>

#include "cmd/qarn-stage/outcome.h"
#include "cmd/qarn-stage/text_columns.h"

namespace qarnstage {

void PrintCarrierPlan(std::FILE* out, const std::vector<TableCarriers>& plans,
                      const std::vector<sqlitesource::Omission>& unreadable) {
  // The header is simply the first row, so an empty plan still prints it.
  std::vector<std::vector<std::string>> rows{{"table", "column", "declared", "kinds found", "carrier", "why"}};
  for (const TableCarriers& plan : plans) {
    for (const ColumnCarrierPlan& column : plan.Columns) {
      // Empty fields get a visible mark: no declared type shows as "(none)", no carrier as "-".
      rows.push_back({DisplayName(plan.Table), DisplayName(column.Column),
                      column.Declared.empty() ? "(none)" : column.Declared, column.Kinds,
                      column.Carrier.empty() ? "-" : column.Carrier, column.Why});
    }
  }
  PrintColumns(out, rows);
  PrintCarrierProblems(out, plans, unreadable);
}

void PrintCarrierProblems(std::FILE* out, const std::vector<TableCarriers>& plans,
                          const std::vector<sqlitesource::Omission>& unreadable) {
  // Prints nothing when there are neither problems nor unreadable tables.
  for (const TableCarriers& plan : plans) {
    for (const std::string& problem : plan.Problems) {
      std::fprintf(out, "cannot carry: table %s, %s\n", DisplayName(plan.Table).c_str(), problem.c_str());
    }
  }
  for (const sqlitesource::Omission& table : unreadable) {
    std::fprintf(out, "cannot read: table %s: %s\n", DisplayName(table.Name).c_str(), table.Reason.c_str());
  }
}

}  // namespace qarnstage
