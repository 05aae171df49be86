// The JSON report of a run (--report FILE): the run's database, schema,
// snapshot, exit status and error; per table its names, rows, bytes,
// seconds, both digests, whether they are equal and why they may differ, its
// state and fate and its failure with the server's detail and hint, column
// and row where known; the indexes created;
// the objects not carried. It never holds the connection string.
#pragma once

#include <string>
#include <vector>

#include "cmd/qarn-stage/outcome.h"
#include "cmd/qarn-stage/report_file.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {

std::string ReportJSON(const RunResult& run, const std::vector<sqlitesource::Omission>& notCarried);

// Writes the report to `path` as WriteReportFile does (report_file.h): never
// over one of `inputs`, through a link to its target, a device or a pipe in
// place, a regular file replaced whole.
platform::Result<void> WriteReport(const std::string& path, const RunResult& run,
                                   const std::vector<sqlitesource::Omission>& notCarried,
                                   const std::vector<RunInput>& inputs, const platform::Context& ctx);

}  // namespace qarnstage
