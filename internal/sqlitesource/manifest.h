// The manifest of one table as SQLite reports it.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/source.h"

namespace sqlitesource {

// The columns of a table in CID order, the seven facts of PRAGMA table_xinfo.
platform::Result<std::vector<protocol::Column>> ReadColumns(const Connection::Hold& hold, const std::string& table);

// ObjectType "table"; PrimaryKey by key position; OrderBy the primary key of
// a table without row id and empty for one with row id (its rows follow the
// row id, which is no column). The rows are not read: RowCount,
// EstimatedBytes and ContentSHA256 come from the pass over them
// (table_pass.h). "read SQLite table %q: %w" on failure.
platform::Result<protocol::TableManifest> DescribeTable(const Connection::Hold& hold, const std::string& table,
                                                        const std::string& sql, bool withoutRowID);

}  // namespace sqlitesource
