// The carrier plan as --plan prints it, and the lines that the summary gives
// to the columns and tables that cannot be carried.
#pragma once

#include <cstdio>
#include <vector>

#include "cmd/qarn-stage/carrier_plan.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {

// One line per column: table, column, declared type, kinds found, carrier
// ("-" when none) and why; then PrintCarrierProblems.
void PrintCarrierPlan(std::FILE* out, const std::vector<TableCarriers>& plans,
                      const std::vector<sqlitesource::Omission>& unreadable);

// `cannot carry: table t, column "v": ...` for every column that cannot be
// carried, and `cannot read: table t: ...` for every unreadable table.
void PrintCarrierProblems(std::FILE* out, const std::vector<TableCarriers>& plans,
                          const std::vector<sqlitesource::Omission>& unreadable);

}  // namespace qarnstage
