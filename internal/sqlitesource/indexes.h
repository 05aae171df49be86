// The indexes of a carried table as schema objects with an IndexDescriptor:
// column keys "identity", COLLATE NOCASE keys "ascii_casefold" (NOCASE folds
// ASCII letters only), and the predicates of a partial index.
//
// The index of the PRIMARY KEY is not listed: the stage table's own primary
// key, from the manifest, is that index. The index of a UNIQUE constraint is
// carried like a CREATE UNIQUE INDEX, under its SQLite name and with no SQL
// text. Key directions are not carried: PostgreSQL reads a b-tree both ways.
// Expression keys, other collations and other conditions are not
// carried, with the reason.
#pragma once

#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/source.h"

namespace sqlitesource {

struct TableIndexes {
  std::vector<protocol::SchemaObject> Carried;  // in name order
  std::vector<Omission> NotCarried;             // in name order
};

platform::Result<TableIndexes> ReadIndexes(const Connection::Hold& hold, const protocol::TableManifest& table);

}  // namespace sqlitesource
