/*
 * Builds the JSON text of a run and hands it to the report file writer. ReportJSON fills an
 * ordered object, so keys appear in the order in which they are set here, with tableJSON and
 * failureJSON making the nested parts. Optional single values are left out when unknown, whereas
 * lists of the run such as "indexes" and "unchanged" are written even when empty.
 */
#include "cmd/qarn-stage/report.h"

#include <nlohmann/json.hpp>

namespace qarnstage {
namespace {

using nlohmann::ordered_json;

// Only "message" is certain to be present; an empty string counts as unknown and its key is left
// out.
ordered_json failureJSON(const Failure& failure) {
  ordered_json out{{"message", failure.Message}};
  if (!failure.Detail.empty()) out["detail"] = failure.Detail;
  if (!failure.Hint.empty()) out["hint"] = failure.Hint;
  if (!failure.Column.empty()) out["column"] = failure.Column;
  // Row is tested for being set, not for its value, so row 0 is still reported.
  if (failure.Row) out["row"] = *failure.Row;
  if (!failure.Key.empty()) out["key"] = failure.Key;
  return out;
}

ordered_json tableJSON(const TableResult& table) {
  ordered_json out{{"name", table.Manifest.Name},
                   {"rows", table.Manifest.RowCount},
                   {"state", StateName(table.State)},
                   {"fate", FateName(table.Fate)},
                   {"seconds", table.Seconds},
                   {"content_sha256", table.Manifest.ContentSHA256}};
  // A table that was not staged has none of these keys. A missing "restore_equal" therefore means
  // that nothing was compared, which is not the same as false.
  if (table.Staged) {
    out["physical"] = table.Staged->Physical;
    out["stage"] = table.Staged->Stage;
    out["restore_sha256"] = table.Staged->RestoreContentSHA256;
    out["restore_equal"] = table.Staged->RestoreContentSHA256 == table.Manifest.ContentSHA256;
    out["restore_differences"] = table.RestoreDifferences;
  }
  if (!table.Carriers.empty()) {
    ordered_json carriers = ordered_json::array();
    for (const ColumnCarrierPlan& column : table.Carriers) {
      // Each inner pair starts with a string, which is why the library turns the braces into an
      // object and not an array.
      carriers.push_back({{"column", column.Column},
                          {"declared", column.Declared},
                          {"kinds", column.Kinds},
                          {"carrier", column.Carrier},
                          {"why", column.Why}});
    }
    out["carriers"] = std::move(carriers);
  }
  // A negative size means unknown, so an empty table can still report 0 bytes.
  if (table.Bytes >= 0) out["bytes"] = table.Bytes;
  if (table.Failure) out["failure"] = failureJSON(*table.Failure);
  return out;
}

}  // namespace

std::string ReportJSON(const RunResult& run, const std::vector<sqlitesource::Omission>& notCarried) {
  ordered_json report{{"database", run.Database},
                      {"schema", run.Schema},
                      {"snapshot", run.Snapshot},
                      {"exit_status", run.ExitStatus},
                      {"publish", run.PublishAsked},
                      {"published", run.Published}};
  if (!run.Error.empty()) report["error"] = run.Error;
  ordered_json tables = ordered_json::array();
  for (const TableResult& table : run.Tables) tables.push_back(tableJSON(table));
  report["tables"] = std::move(tables);
  ordered_json indexes = ordered_json::array();
  for (const PublishedIndex& index : run.Indexes) {
    indexes.push_back({{"name", index.Name}, {"table", index.Table}, {"sql", index.SQL}});
  }
  report["indexes"] = std::move(indexes);
  report["publication"] = PublicationJSON(run.PublishedTables);
  ordered_json skipped = ordered_json::array();
  for (const SkippedTable& table : run.Skipped) skipped.push_back({{"name", table.Name}, {"published_at", table.PublishedAt}});
  report["unchanged"] = std::move(skipped);
  if (!run.NotRecorded.empty()) report["not_recorded"] = run.NotRecorded;
  // As with "bytes", a negative value means there is no time to report, and 0 is written.
  if (run.PublishSeconds >= 0) report["publish_seconds"] = run.PublishSeconds;
  ordered_json omitted = ordered_json::array();
  // Written in the order given; a caller that wants name order has to sort first.
  for (const sqlitesource::Omission& object : notCarried) {
    omitted.push_back(
        {{"name", object.Name}, {"type", object.ObjectType}, {"table", object.Table}, {"reason", object.Reason}});
  }
  report["not_carried"] = std::move(omitted);
  // Source names may hold bytes that are not UTF-8: they are written as U+FFFD.
  return report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// The text is complete before the file is touched, so a failure to write it shows only in the
// returned result, not in the report. `ctx` limits just the wait for a reader when `path` is a
// pipe.
platform::Result<void> WriteReport(const std::string& path, const RunResult& run,
                                   const std::vector<sqlitesource::Omission>& notCarried,
                                   const std::vector<RunInput>& inputs, const platform::Context& ctx) {
  return WriteReportFile(path, ReportJSON(run, notCarried), inputs, ctx);
}

}  // namespace qarnstage
