/*
 * Turns a finished RunResult into the text read at the end of a run. Each table becomes a row of
 * cells that PrintColumns aligns under a header, and details too long for a cell follow as lines
 * of their own, in a fixed order from the carriers to the run's error. A cell holds "-" where its
 * value does not apply to the table. The result is only read here, never changed.
 */
#include "cmd/qarn-stage/summary.h"

#include <string>
#include <vector>

#include "cmd/qarn-stage/text_columns.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace qarnstage {
namespace {

// substr takes at most this many characters, so a shorter digest is printed whole.
constexpr std::size_t kShortDigest = 12;
// The rows, bytes and seconds of a table line, aligned on the right.
const std::vector<std::size_t> kNumberColumns = {1, 2, 3};

using Cells = std::vector<std::string>;

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The fate counts only for a verified table; any other state is printed under its own name. The
// switch has no default, so the return after it answers for a value outside the listed ones.
std::string outcome(const TableResult& table) {
  if (table.State != TableState::Verified) return StateName(table.State);
  switch (table.Fate) {
    case TableFate::Published: return "published";
    case TableFate::Kept: return "verified, kept";
    case TableFate::Dropped: return "verified, dropped";
    case TableFate::NotDropped: return "verified, not dropped";
    case TableFate::Unknown: return "verified, publish unknown";
    case TableFate::None: return "verified";
  }
  return "verified";
}

// The cells must keep the number and order of the header in PrintSummary, and kNumberColumns
// points at them by index. A negative Bytes gives "-", while 0 is printed as a number. The time is
// shown for failed tables too, the restore verdict just for verified ones.
Cells row(const TableResult& table) {
  const bool staged = table.State == TableState::Verified;
  return {DisplayName(table.Manifest.Name),
          std::to_string(table.Manifest.RowCount),
          table.Bytes >= 0 ? std::to_string(table.Bytes) : "-",
          staged || table.State == TableState::Failed ? seconds(table.Seconds) : "-",
          table.Manifest.ContentSHA256.substr(0, kShortDigest),
          staged ? RestoreVerdict(table) : "-",
          outcome(table)};
}

// `carriers: table t: id INTEGER bigint, price DECIMAL(10,2) double precision, ...`
std::string carriersLine(const TableResult& table) {
  std::string line = "carriers: table " + DisplayName(table.Manifest.Name) + ":";
  for (std::size_t i = 0; i < table.Carriers.size(); ++i) {
    const ColumnCarrierPlan& column = table.Carriers[i];
    line += (i == 0 ? " " : ", ") + DisplayName(column.Column) + " " +
            (column.Declared.empty() ? "(none)" : column.Declared) + " " +
            (column.Carrier.empty() ? "-" : column.Carrier);
  }
  return line;
}

}  // namespace

std::string RestoreVerdict(const TableResult& table) {
  // Staged may hold nothing, so it is tested before its digest is read. With differing digests,
  // the causes "a" and "b" give "differs: a; b".
  if (!table.Staged) return "-";
  if (table.Staged->RestoreContentSHA256 == table.Manifest.ContentSHA256) return "equal";
  std::string causes;
  for (const std::string& cause : table.RestoreDifferences) causes += (causes.empty() ? "" : "; ") + cause;
  return "differs: " + causes;
}

void PrintSummary(std::FILE* out, const RunResult& run, const std::vector<protocol::SchemaObject>& indexes,
                  const std::vector<sqlitesource::Omission>& notCarried) {
  std::vector<Cells> rows{{"table", "rows", "bytes", "seconds", "content", "restore", "outcome"}};
  for (const TableResult& table : run.Tables) rows.push_back(row(table));
  std::fprintf(out, "\n");
  PrintColumns(out, rows, kNumberColumns);
  for (const TableResult& table : run.Tables) {
    if (!table.Carriers.empty()) std::fprintf(out, "%s\n", carriersLine(table).c_str());
  }
  // A table with a Failure is listed whatever its state; all but Refused are labelled "failed".
  for (const TableResult& table : run.Tables) {
    if (table.Failure) {
      std::fprintf(out, "%s: table %s, %s\n", table.State == TableState::Refused ? "refused" : "failed",
                   DisplayName(table.Manifest.Name).c_str(), table.Failure->Text().c_str());
    }
  }
  for (const PublishedIndex& index : run.Indexes) {
    std::fprintf(out, "index created: %s on %s\n", DisplayName(index.Name).c_str(), DisplayName(index.Table).c_str());
  }
  PrintPublication(out, run.PublishedTables);
  // A negative time prints no line, whereas 0 is printed as 0.00.
  if (run.PublishSeconds >= 0) {
    std::fprintf(out, "published in %s s (conversions proven, keys checked, indexes built)\n",
                 seconds(run.PublishSeconds).c_str());
  }
  for (const SkippedTable& table : run.Skipped) {
    std::fprintf(out, "unchanged since its publish at %s, not staged: %s\n", table.PublishedAt.c_str(),
                 DisplayName(table.Name).c_str());
  }
  if (!run.NotRecorded.empty()) std::fprintf(out, "publish not recorded: %s\n", run.NotRecorded.c_str());
  // After a publish, the indexes were already listed above from run.Indexes; without one, those of
  // the catalog are listed instead.
  if (!run.Published) {
    for (const protocol::SchemaObject& index : indexes) {
      std::fprintf(out, "index carried (created by --publish): %s on %s\n", DisplayName(index.Name).c_str(),
                   DisplayName(index.TableName).c_str());
    }
  }
  for (const sqlitesource::Omission& omitted : notCarried) {
    std::fprintf(out, "not carried: %s %s (table %s): %s\n", omitted.ObjectType.c_str(),
                 DisplayName(omitted.Name).c_str(), DisplayName(omitted.Table).c_str(), omitted.Reason.c_str());
  }
  if (!run.Error.empty()) std::fprintf(out, "%s\n", run.Error.c_str());
}

void PrintKeptStages(std::FILE* out, const RunResult& run) {
  for (const TableResult& table : run.Tables) {
    // The stage's name comes from the staging result, so the Kept fate alone is not enough to
    // print a line.
    if (table.Fate == TableFate::Kept && table.Staged) {
      std::fprintf(out, "%s.%s\n", run.Schema.c_str(), table.Staged->Stage.c_str());
    }
  }
}

void PrintLeftStages(std::FILE* out, const RunResult& run) {
  for (const std::string& stage : run.LeftStages) {
    std::fprintf(out, "left behind: %s.%s\n", run.Schema.c_str(), stage.c_str());
  }
}

}  // namespace qarnstage
