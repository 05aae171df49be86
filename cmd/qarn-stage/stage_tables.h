// Stages the tables of a catalog, `jobs` at a time on one store, each from its
// own page reader, and proves each: the store checks the pages, the row count
// and the content digest, and the restore digest must equal the content
// digest or be proven to differ only by PostgreSQL's forms of the values
// (restore_proof.h). A table that fails does not stop the others; a cancelled
// context does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qarn-stage/outcome.h"
#include "cmd/qarn-stage/progress.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {

struct StagingJob {
  sqlitesource::Source& Source;
  pgstore::Store& Store;
  std::string Snapshot;  // UUID text, the same for every table of the run
  int Jobs = 1;
  std::int64_t PageRows = sqlitesource::kDefaultPageRows;
  std::int64_t PageBytes = sqlitesource::kDefaultPageBytes;
  Progress& Display;
  // Asked before each table is started; false starts no further table.
  std::function<bool()> BeforeTable = [] { return true; };
};

// One table to stage: the manifest for the store, with the declared types of
// its carriers, and the options for the carriers no declared type gives.
// With the catalog's counts of its values, the restore proof's read starts
// beside the staging only when a value can come back in another form; without
// them, whenever a column can.
struct TableToStage {
  protocol::TableManifest Manifest;
  pgstore::StageOptions Options;
  std::optional<sqlitesource::TableContent> Content;
};

// One result per table, in the order of `tables`. Tables not started when
// `ctx` ends are Cancelled; so is one whose staging failed after it ended.
// The Bytes of the verified tables are measured once all are done.
std::vector<TableResult> StageTables(const platform::Context& ctx, const StagingJob& job,
                                     const std::vector<TableToStage>& tables);

}  // namespace qarnstage
