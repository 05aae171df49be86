// The records of table staging. The operations are methods of Store
// (store.h): StageTable copies one source table, page by page and verified,
// into a fresh stage table; DropStages removes stage tables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/pgstore/typed_page.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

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

// The caller's page source: the page for a cursor ("" first, then each
// page's NextCursor), or an error. Called on the staging thread, one call at
// a time.
using PageSource = std::function<platform::Result<protocol::RowPage>(const std::string& cursor)>;

// The same, for pages of typed values (typed_page.h).
using TypedPageSource = std::function<platform::Result<TypedPage>(const std::string& cursor)>;

}  // namespace pgstore
