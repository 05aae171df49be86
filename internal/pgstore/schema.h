// The index and view DDL compilers: one catalogued source index or view, given
// as a structured descriptor, becomes one CREATE INDEX or CREATE VIEW statement
// for the target schema. The SQLite SQL text is never read. Every identifier is
// quoted, every text constant goes through quoteLiteral, and anything outside
// the closed vocabulary is refused. Pure functions; safe from any thread.
//
// Beyond the descriptor rules, the compilers also refuse what PostgreSQL would
// refuse anyway, so that no doomed statement leaves here. A name is "empty"
// when it is written as the zero-length identifier "": empty, or made of NUL
// bytes only (QuoteIdentifier drops them), after physicalName where that
// applies. Within one key, predicate, column or join the checks of the format
// come first and these emptiness checks after them:
//   - an index with no keys: "index has no keys", right after the kind check;
//   - an index key or predicate with an empty column name: "index key has no
//     column" after the key's transform check, "index predicate has no column"
//     after the predicate's operator and literal type checks;
//   - once keys and predicates have compiled: an empty index name, "index has
//     no name"; an empty indexed table, "index has no table name"; an empty
//     schema, "target schema has no name";
//   - a view column with an empty output name: "view column has no name",
//     after that column's expression has compiled;
//   - a view source or join whose table name or alias is empty: "view has
//     invalid source table" / "view has invalid join table", the join's after
//     its kind check and before its condition is compiled;
//   - a "column" expression with an empty table or column: "invalid column
//     expression";
//   - once the filter has compiled: an empty view name, "view has no name";
//     an empty schema, "target schema has no name";
//   - expressions nested deeper than 1000 levels (the root is level 1): "view
//     expression nests deeper than 1000 levels", raised by the node at level
//     1001 before anything of it is looked at, and passed up like every
//     expression error.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

// A single-quoted SQL text constant with every ' doubled. A value containing a
// backslash is written in the escape form E'...' with every \ doubled as well,
// so that it means the same text whatever standard_conforming_strings is.
std::string quoteLiteral(std::string_view value);

// "CREATE [UNIQUE ]INDEX <name> ON <schema>.<table> (<keys>)[ WHERE <preds>]"
// for an "index" object; `schema` is unquoted. No semicolon, no line break.
platform::Result<std::string> createIndexSQL(std::string_view schema,
                                             const protocol::SchemaObject& object);

// "CREATE VIEW <schema>.<name> AS SELECT ... FROM ...[ LEFT JOIN ...] WHERE ..."
// for a "view" object; `schema` is unquoted. Expression errors come back
// wrapped once, naming the view and the column, join or filter.
platform::Result<std::string> createViewSQL(std::string_view schema,
                                            const protocol::SchemaObject& object);

// The SQL text of one expression tree, or the first error met, unwrapped.
platform::Result<std::string> compileViewExpression(const protocol::Expression& expression);

}  // namespace pgstore
