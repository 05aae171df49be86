// The bookkeeping of publishes: each published table's row in the sync state
// table of the bootstrap script (sql/001_bootstrap_qarn_backup.sql), kept in
// the target schema beside the published tables: the manifest as JSON, the
// content and restore digests, the snapshot id, the source file's SHA-256,
// the conversions of its columns, the time. `verify` and the skip of
// unchanged tables read it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qarn-stage/publication.h"
#include "internal/pgclient/connection.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

// The unqualified name of the sync state table.
inline constexpr const char* kSyncStateTable = "_zem_backup_sync_state";

// Why the bookkeeping cannot be written in `schema` ("the table ... is
// missing" or "... has no column ..."); empty when it can.
platform::Result<std::string> BookkeepingMissing(const platform::Context& ctx, pgclient::Connection& conn,
                                                 const std::string& schema);

// Applies the bootstrap script the loader was built with, with `schema` in
// place of qarn_backup; it creates only what is missing, in one transaction.
platform::Result<void> ApplyBootstrap(const platform::Context& ctx, pgclient::Connection& conn,
                                      const std::string& schema);

// The script's text for `schema`: its comment lines removed, qarn_backup
// replaced by the quoted schema name.
platform::Result<std::string> BootstrapFor(const std::string& schema);

// One table's publish, recorded (or recorded again) inside the publish transaction.
struct PublishRecord {
  const pgstore::StagedTable& Staged;
  const PublishedTable& Published;
  std::string Snapshot;
  std::string SourceFileSHA256;
};
platform::Result<void> RecordPublish(const platform::Context& ctx, pgclient::Connection& conn,
                                     const pgstore::Store& store, const PublishRecord& record);

// What the bookkeeping holds of one table's last publish.
struct RecordedTable {
  std::string Physical;
  std::string ContentSHA256;
  std::string RestoreContentSHA256;
  std::string ManifestJSON;
  std::string SyncedAt;
  std::vector<ConversionResult> Conversions;  // the converted columns
};

// The record of `source`, if any.
platform::Result<std::optional<RecordedTable>> ReadRecord(const platform::Context& ctx, pgclient::Connection& conn,
                                                          const pgstore::Store& store, const std::string& source);

// The manifest as the bookkeeping keeps it: one JSON object, the columns with
// their exchange keys.
platform::Result<std::string> ManifestJSON(const protocol::TableManifest& table);

// The conversions of a published table as the bookkeeping keeps them, and back.
std::string ConversionsJSON(const std::vector<ConversionResult>& conversions);
std::vector<ConversionResult> ConversionsFromJSON(const std::string& json);

}  // namespace qarnstage
