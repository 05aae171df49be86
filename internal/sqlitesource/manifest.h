// The manifest of one table as SQLite reports it, with the row count and the
// content digest of one pass over its rows in source order, or the digest
// from a pass of its own.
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
// row id, which is no column); EstimatedBytes the content bytes of the values
// (8 for a number). Errors name the table.
// `content` receives what each column holds. Without `digest`, ContentSHA256
// is left empty (DigestRows gives it).
platform::Result<protocol::TableManifest> BuildManifest(const Connection::Hold& hold, const std::string& table,
                                                        const std::string& sql, bool withoutRowID,
                                                        TableContent& content, bool digest);

// The content digest of the rows of a manifest BuildManifest built, from a
// pass of their own in source order: "read SQLite table %q: %w" on failure.
platform::Result<std::string> DigestRows(const Connection::Hold& hold, const protocol::TableManifest& table);

}  // namespace sqlitesource
