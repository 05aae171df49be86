/*
 * Keeps one bookkeeping row per published table and reads it back. BookkeepingMissing tells
 * whether the target schema has the table and columns needed, and ApplyBootstrap creates them from
 * the built-in script. RecordPublish then writes or overwrites a table's row, with the manifest
 * and the conversions turned into JSON, and ReadRecord returns that row with the conversions
 * parsed again. The column list, the INSERT and the SELECT name the same columns by hand, so a
 * change to one has to be carried to the others.
 */
#include "cmd/qarn-stage/provenance.h"

#include <nlohmann/json.hpp>

#include "cmd/qarn-stage/bootstrap_script.h"
#include "cmd/qarn-stage/native_types.h"
#include "cmd/qarn-stage/server_rows.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/schema.h"
#include "internal/platform/format.h"
#include "internal/protocol/json.h"

namespace qarnstage {
namespace {

using platform::Result;

// The columns a publish writes; an older script's table lacks the last two.
constexpr const char* kColumns[] = {"source_table",      "physical_table",   "snapshot_id",
                                    "protocol_version",  "schema_contract_version", "row_count",
                                    "content_sha256",    "restore_content_sha256", "manifest_json",
                                    "source_revision",   "synced_at",        "source_file_sha256",
                                    "conversions_json"};

// The record's protocol: the table digest's domain, which the digests follow.
constexpr const char* kProtocolVersion = "QARN-TABLE-V1";
// Written into every record as schema_contract_version.
constexpr int kSchemaContractVersion = 1;

}  // namespace

Result<std::string> BookkeepingMissing(const platform::Context& ctx, pgclient::Connection& conn,
                                       const std::string& schema) {
  // The expected names go to the server as an array, and the query returns those that
  // information_schema does not list for the sync state table. No rows means that nothing is
  // missing.
  std::string list;
  for (const char* column : kColumns) list += std::string(list.empty() ? "" : ", ") + pgstore::quoteLiteral(column);
  QARN_ASSIGN_OR_RETURN(auto rows, QueryTexts(ctx, conn,
                                              "SELECT c.name FROM unnest(ARRAY[" + list +
                                                  "]::text[]) AS c(name) WHERE NOT EXISTS (SELECT 1 FROM "
                                                  "information_schema.columns i WHERE i.table_schema = " +
                                                  pgstore::quoteLiteral(schema) + " AND i.table_name = " +
                                                  pgstore::quoteLiteral(kSyncStateTable) +
                                                  " AND i.column_name = c.name)"));
  if (rows.empty()) return std::string();
  // When every expected column is absent, the table itself is taken to be absent. With 13 names,
  // 13 rows report a missing table, while 2 rows report a missing column.
  if (rows.size() == std::size(kColumns)) {
    return platform::Sprintf("the bookkeeping table %s.%s is missing", {schema, kSyncStateTable});
  }
  // Only the first row returned is named, even when several columns are missing.
  return platform::Sprintf("the bookkeeping table %s.%s has no column %s (an older bootstrap script)",
                           {schema, kSyncStateTable, rows.front().front().value_or("")});
}

// Walks the script line by line, drops the lines whose first non-blank characters are "--", and
// puts the quoted schema name into what remains. Blank lines are kept. The result is text only;
// nothing is sent to the server here.
Result<std::string> BootstrapFor(const std::string& schema) {
  std::string script;
  std::string_view rest = kBootstrapScript;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // The line keeps its newline, so the kept lines join up again unchanged. A last line without a
    // newline takes all that is left, which also ends the loop.
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (line.find_first_not_of(" \t") != std::string_view::npos &&
        line.substr(line.find_first_not_of(" \t")).starts_with("--"))
      continue;
    script += line;
  }
  // Only whole comment lines are removed: a comment after a statement would
  // take in the schema's name.
  if (script.find("--") != std::string::npos) return platform::Fail("the bootstrap script has a comment after a statement");
  return Substitute(script, "qarn_backup", pgstore::QuoteIdentifier(schema));
}

Result<void> ApplyBootstrap(const platform::Context& ctx, pgclient::Connection& conn, const std::string& schema) {
  // A script that cannot be prepared returns here, before anything reaches the server.
  QARN_ASSIGN_OR_RETURN(const std::string script, BootstrapFor(schema));
  return conn.Exec(ctx, script);
}

Result<std::string> ManifestJSON(const protocol::TableManifest& table) {
  nlohmann::ordered_json columns = nlohmann::ordered_json::array();
  for (const protocol::Column& column : table.Columns) {
    // ToJSON gives text; parsing it again nests the column as an object instead of as a quoted
    // string. The ordered JSON type keeps the keys in the order they are inserted.
    QARN_ASSIGN_OR_RETURN(const std::string json, protocol::ToJSON(column));
    columns.push_back(nlohmann::ordered_json::parse(json));
  }
  nlohmann::ordered_json out{{"name", table.Name},
                             {"object_type", table.ObjectType},
                             {"sql", table.SQL},
                             {"columns", std::move(columns)},
                             {"primary_key", table.PrimaryKey},
                             {"order_by", table.OrderBy},
                             {"uses_row_id", table.UsesRowID},
                             {"without_row_id", table.WithoutRowID},
                             {"row_count", table.RowCount},
                             {"content_sha256", table.ContentSHA256}};
  // The key is left out when there is no revision, rather than written as null.
  if (table.SourceRevision) out["source_revision"] = *table.SourceRevision;
  // Compact output with non-ASCII characters left as they are. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ConversionsJSON(const std::vector<ConversionResult>& conversions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const ConversionResult& c : conversions) {
    // Columns that kept their carrier leave no entry, so a table without conversions is stored as
    // "[]". This is why the reader can mark every entry as converted.
    if (!c.Converted) continue;
    nlohmann::ordered_json entry{{"column", c.Column}, {"carrier", c.Carrier}, {"target", c.Target}};
    if (!c.Format.empty()) entry["format"] = c.Format;
    out.push_back(std::move(entry));
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<ConversionResult> ConversionsFromJSON(const std::string& json) {
  std::vector<ConversionResult> conversions;
  // With exceptions turned off, malformed text yields a discarded value, which is not an array, so
  // it gives an empty list just as a JSON value of another kind does.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_array()) return conversions;
  for (const auto& entry : parsed) {
    // Absent keys become empty strings, which restores the format that the writer omits when
    // empty. Mismatch counts and reasons are not stored and keep their defaults.
    conversions.push_back({.Column = entry.value("column", ""),
                           .Carrier = entry.value("carrier", ""),
                           .Target = entry.value("target", ""),
                           .Converted = true,
                           .Format = entry.value("format", "")});
  }
  return conversions;
}

Result<void> RecordPublish(const platform::Context& ctx, pgclient::Connection& conn, const pgstore::Store& store,
                           const PublishRecord& record) {
  QARN_ASSIGN_OR_RETURN(const std::string manifest, ManifestJSON(record.Staged.Manifest));
  const protocol::TableManifest& table = record.Staged.Manifest;
  // An absent revision travels as an empty string, which nullif in the statement turns into NULL
  // before the cast to bigint.
  const std::string revision = table.SourceRevision ? std::to_string(*table.SourceRevision) : "";
  // Inserts the row, or on a repeated source_table overwrites all its other columns, so a table
  // has one record, that of its latest publish. Twelve parameters fill thirteen columns because
  // synced_at takes now(); the numbers after it are therefore one behind the column positions,
  // with $11 for source_file_sha256. In PostgreSQL now() is the start of the transaction, so
  // tables recorded in one transaction share the same time.
  return conn.ExecParams(
      ctx,
      "INSERT INTO " + store.q(kSyncStateTable) +
          " (source_table, physical_table, snapshot_id, protocol_version, schema_contract_version, row_count, "
          "content_sha256, restore_content_sha256, manifest_json, source_revision, synced_at, source_file_sha256, "
          "conversions_json) VALUES ($1, $2, $3::uuid, $4, $5::integer, $6::bigint, $7, $8, $9::jsonb, "
          "nullif($10, '')::bigint, now(), $11, $12::jsonb) ON CONFLICT (source_table) DO UPDATE SET "
          "physical_table = EXCLUDED.physical_table, snapshot_id = EXCLUDED.snapshot_id, protocol_version = "
          "EXCLUDED.protocol_version, schema_contract_version = EXCLUDED.schema_contract_version, row_count = "
          "EXCLUDED.row_count, content_sha256 = EXCLUDED.content_sha256, restore_content_sha256 = "
          "EXCLUDED.restore_content_sha256, manifest_json = EXCLUDED.manifest_json, source_revision = "
          "EXCLUDED.source_revision, synced_at = EXCLUDED.synced_at, source_file_sha256 = "
          "EXCLUDED.source_file_sha256, conversions_json = EXCLUDED.conversions_json",
      {table.Name, record.Staged.Physical, record.Snapshot, kProtocolVersion, std::to_string(kSchemaContractVersion),
       std::to_string(table.RowCount), table.ContentSHA256, record.Staged.RestoreContentSHA256, manifest, revision,
       record.SourceFileSHA256, ConversionsJSON(record.Published.Conversions)});
}

Result<std::optional<RecordedTable>> ReadRecord(const platform::Context& ctx, pgclient::Connection& conn,
                                                const pgstore::Store& store, const std::string& source) {
  // The order of the selected columns fixes the indexes row[0] to row[5] used below. A missing
  // sync state table or column makes the query fail, which is an error and not an empty result.
  QARN_ASSIGN_OR_RETURN(auto rows, QueryTexts(ctx, conn,
                                              "SELECT physical_table, content_sha256, restore_content_sha256, "
                                              "manifest_json::text, synced_at::text, conversions_json::text FROM " +
                                                  store.q(kSyncStateTable) +
                                                  " WHERE source_table = " + pgstore::quoteLiteral(source)));
  // No row means that no publish of this table has been recorded.
  if (rows.empty()) return std::optional<RecordedTable>();
  const auto& row = rows.front();
  // NULL columns read as empty strings, and NULL conversions as an empty array.
  return RecordedTable{.Physical = row[0].value_or(""),
                       .ContentSHA256 = row[1].value_or(""),
                       .RestoreContentSHA256 = row[2].value_or(""),
                       .ManifestJSON = row[3].value_or(""),
                       .SyncedAt = row[4].value_or(""),
                       .Conversions = ConversionsFromJSON(row[5].value_or("[]"))};
}

}  // namespace qarnstage
