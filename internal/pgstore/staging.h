// The records of table staging. The operations are methods of Store
// (store.h): StageTable copies one source table, page by page and verified,
// into a fresh stage table; DropStages removes stage tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

// The two system columns every stage table carries after the source columns:
// the snapshot identifier of the staging (uuid) and each row's position in
// the source order, from 0 (bigint).
inline constexpr std::string_view kSnapshotColumn = "_zem_backup_snapshot_id";
inline constexpr std::string_view kOrdinalColumn = "_zem_backup_source_ordinal";

// The result of one successful staging.
struct StagedTable {
  std::string Source;                // the source table name
  std::string Physical;              // physicalName(Source); nothing is created under it
  std::string Stage;                 // unqualified, in the store's target schema
  std::string RestoreContentSHA256;  // digest of the content as PostgreSQL holds it
  protocol::TableManifest Manifest;
};

// The stage tables of files and of their chunks (kinds "files" and "chunks").
struct FileStage {
  std::string Files;
  std::string Chunks;
};

// A column that a staging carries in another type than its declared type
// maps to: the caller's choice, made from what the column holds. The digests
// do not depend on it; the restore digest proves the values either way.
struct ColumnCarrier {
  std::string Column;     // the Name of a manifest column
  std::string Type;       // one of the six types of types.h
  bool Envelope = false;  // with Type "text": every non-null value in the value envelope
};

// What a caller may choose about a staging beyond the manifest. The default
// stages exactly as the manifest alone says.
struct StageOptions {
  // At most one entry per column; columns not named keep their mapped type.
  std::vector<ColumnCarrier> Carriers;
  // When set, the table digest is proven against what this gives, asked for
  // once every page has been copied, in place of the manifest's
  // ContentSHA256 (which the StagedTable's manifest then holds); an error it
  // gives fails the staging unchanged. For a caller whose content digest
  // comes from a pass over the source that runs beside the staging.
  std::function<platform::Result<std::string>()> ContentDigest;
  // Called as the COPY of each page with rows starts, with the page's index
  // (0 for the first) and the number of rows before it: for exchange pages on
  // the staging thread, for typed pages on the thread that copies them, one
  // call at a time and each before the staging returns. Typed pages are taken
  // one ahead, so the page fetched last need not be the one a COPY's error
  // belongs to.
  std::function<void(std::size_t page, std::int64_t firstRow)> Copying;
};

// The type a staging with `options` gives the column of source table
// `table`: its carrier's, or the mapped type of its declared type
// (postgresType's error for one that it refuses).
platform::Result<std::string> StageColumnType(std::string_view table, const protocol::Column& column,
                                              const StageOptions& options);

// The caller's page source: the page for a cursor ("" first, then each
// page's NextCursor), or an error. Called on the staging thread, one call at
// a time.
using PageSource = std::function<platform::Result<protocol::RowPage>(const std::string& cursor)>;

}  // namespace pgstore
