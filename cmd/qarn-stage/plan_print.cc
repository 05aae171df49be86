#include "cmd/qarn-stage/plan_print.h"

#include <algorithm>
#include <string>

#include "cmd/qarn-stage/outcome.h"

namespace qarnstage {
namespace {

using Cells = std::vector<std::string>;

// Left-aligned columns, two blanks apart; the last is not padded.
void printColumns(std::FILE* out, const std::vector<Cells>& rows) {
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const Cells& cells : rows) {
    for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  for (const Cells& cells : rows) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      if (i + 1 < cells.size()) line += std::string(widths[i] - cells[i].size() + 2, ' ');
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
}

}  // namespace

void PrintCarrierPlan(std::FILE* out, const std::vector<TableCarriers>& plans,
                      const std::vector<sqlitesource::Omission>& unreadable) {
  std::vector<Cells> rows{{"table", "column", "declared", "kinds found", "carrier", "why"}};
  for (const TableCarriers& plan : plans) {
    for (const ColumnCarrierPlan& column : plan.Columns) {
      rows.push_back({DisplayName(plan.Table), DisplayName(column.Column),
                      column.Declared.empty() ? "(none)" : column.Declared, column.Kinds,
                      column.Carrier.empty() ? "-" : column.Carrier, column.Why});
    }
  }
  printColumns(out, rows);
  PrintCarrierProblems(out, plans, unreadable);
}

void PrintCarrierProblems(std::FILE* out, const std::vector<TableCarriers>& plans,
                          const std::vector<sqlitesource::Omission>& unreadable) {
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
