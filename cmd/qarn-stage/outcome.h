// What became of each table of a run: the records that the staging fills and
// the summary and the report print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qarn-stage/carrier_plan.h"
#include "cmd/qarn-stage/failure.h"
#include "cmd/qarn-stage/publication.h"
#include "internal/pgstore/staging.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

enum class TableState {
  Verified,   // staged, digests proven; the stage table exists
  Failed,     // refused; the store dropped its stage table
  Cancelled,  // not staged because the run was cancelled
  Refused,    // not staged: a column cannot be carried, or its rows cannot be read in order
  NotStaged,  // not staged: a publish stages nothing when another table is refused
};

// Where the table ended up once the run was over.
enum class TableFate { Kept, Published, Dropped, None };

struct TableResult {
  protocol::TableManifest Manifest;
  TableState State = TableState::Cancelled;
  TableFate Fate = TableFate::None;
  std::optional<pgstore::StagedTable> Staged;  // when Verified
  std::optional<qarnstage::Failure> Failure;   // when Failed or Refused
  std::vector<ColumnCarrierPlan> Carriers;     // the carrier of each column, when planned
  std::vector<std::string> RestoreDifferences;  // how the restore digest differs, each proven
  double Seconds = 0;
  std::int64_t Bytes = -1;  // the stage table's size in PostgreSQL; -1 when unknown
};

struct PublishedIndex {
  std::string Name;   // source name
  std::string Table;  // source table
  std::string SQL;
};

// Everything the summary and the report show.
struct RunResult {
  std::string Database;
  std::string Schema;
  std::string Snapshot;
  std::vector<TableResult> Tables;  // in the catalog's (name) order
  std::vector<PublishedIndex> Indexes;
  std::vector<PublishedTable> PublishedTables;  // what the publish made of each table
  std::vector<SkippedTable> Skipped;            // unchanged since their last publish
  double PublishSeconds = -1;                   // the publish transaction's time; -1 without one
  std::string NotRecorded;                      // why the publish was not recorded, when it was not
  bool PublishAsked = false;
  bool Published = false;
  std::string Error;  // what ended the run early or stopped the publish
  int ExitStatus = 0;
};

const char* StateName(TableState state);
const char* FateName(TableFate fate);

// A table name as shown: bare when made of letters, digits, "_", "-" and ".",
// otherwise quoted with escapes.
std::string DisplayName(const std::string& name);

}  // namespace qarnstage
