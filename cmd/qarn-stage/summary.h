// The summary printed at the end of a run: one row per table (rows, bytes,
// seconds, the content digest in short, whether the restore digest equals it
// and why it may not, the outcome), the failures in full, the kept stage
// tables, the indexes created (or, without a publish, carried) and the objects
// not carried with the reasons.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/qarn-stage/outcome.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {

void PrintSummary(std::FILE* out, const RunResult& run, const std::vector<protocol::SchemaObject>& indexes,
                  const std::vector<sqlitesource::Omission>& notCarried);

// The qualified names of the kept stage tables, one a line.
void PrintKeptStages(std::FILE* out, const RunResult& run);

// "left behind: <schema>.<stage>", one a line, for each stage table the run
// could not drop.
void PrintLeftStages(std::FILE* out, const RunResult& run);

// The restore column of the summary: "equal", "differs: <causes>", or "-".
std::string RestoreVerdict(const TableResult& table);

}  // namespace qarnstage
