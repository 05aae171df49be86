// The condition of a partial index, read from its CREATE INDEX text: carried
// only when it is a conjunction of `column = 'text'` and `column <> 'text'`
// comparisons (also written `==` and `!=`), the one kind of condition that
// means the same in PostgreSQL.
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace sqlitesource {

// The predicates of the WHERE clause of `createIndexSQL`, in their order, with
// the column names as `columns` spell them. The error says why the condition
// is not carried.
platform::Result<std::vector<protocol::IndexPredicate>> ParsePartialCondition(
    std::string_view createIndexSQL, const std::vector<protocol::Column>& columns);

}  // namespace sqlitesource
