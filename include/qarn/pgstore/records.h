// The exchange records: how the upstream system describes a source table
// (TableManifest with its Columns), sends its rows (RowPage: rows of
// SQLiteValue, the next cursor and the page digest) and catalogues indexes and
// views (SchemaObject with its descriptors). Plain values without behaviour.
//
// An SQLiteValue is a kind tag and a text form:
//   "null"     ""                    "integer"  decimal, e.g. "-42"
//   "real"     the IEEE-754 bits as 16 lower-case hexadecimal digits
//              (1.5 is "3ff8000000000000")
//   "text"     the text itself       "blob"     padded standard base64
// source_table.h builds manifests and pages from plain values, so that a
// caller need not write these forms or compute the digests itself.
//
// PageSource: the caller's page source for Store::StageTable. It takes a
// cursor ("" for the first page, then the NextCursor of the page before) and
// returns that page or an error. It is called on the staging thread, one call
// at a time; a page whose NextCursor is empty is the last.
#pragma once

#include "internal/pgstore/staging.h"
#include "internal/protocol/protocol.h"

namespace qarn::pgstore {

using ::protocol::Column;
using ::protocol::Row;
using ::protocol::RowPage;
using ::protocol::SQLiteValue;
using ::protocol::TableManifest;

using ::protocol::Expression;
using ::protocol::IndexDescriptor;
using ::protocol::IndexKey;
using ::protocol::IndexPredicate;
using ::protocol::Literal;
using ::protocol::SchemaDescriptor;
using ::protocol::SchemaObject;
using ::protocol::TableDescriptor;
using ::protocol::TableReference;
using ::protocol::Timestamp;
using ::protocol::TriggerDescriptor;
using ::protocol::ViewColumn;
using ::protocol::ViewDescriptor;
using ::protocol::ViewJoin;

using ::pgstore::PageSource;

}  // namespace qarn::pgstore
