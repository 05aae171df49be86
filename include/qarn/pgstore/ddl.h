// The index and view DDL compilers: a catalogued source index or view, given
// as its structured descriptor (records.h), becomes one CREATE INDEX or
// CREATE VIEW statement for the target schema, every identifier quoted and
// every text constant written by quoteLiteral. The SQLite SQL text is never
// read; anything outside the descriptors' closed vocabulary is refused with an
// error naming it. Pure functions; safe from any thread.
#pragma once

#include "internal/pgstore/schema.h"
#include "qarn/pgstore/records.h"
#include "qarn/pgstore/result.h"

namespace qarn::pgstore {

// "CREATE [UNIQUE ]INDEX <name> ON <schema>.<table> (<keys>)[ WHERE <preds>]"
// for an object of type "index"; `schema` unquoted. No semicolon.
using ::pgstore::createIndexSQL;
// "CREATE VIEW <schema>.<name> AS SELECT ..." for an object of type "view".
using ::pgstore::createViewSQL;
// The SQL text of one expression tree.
using ::pgstore::compileViewExpression;
// A single-quoted SQL text constant, ' doubled; with a backslash in it, the
// escape form E'...' with \ doubled too, whatever standard_conforming_strings.
using ::pgstore::quoteLiteral;

}  // namespace qarn::pgstore
