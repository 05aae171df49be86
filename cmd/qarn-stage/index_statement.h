// The CREATE INDEX statement of a published index: the store's compiled
// statement, with the key directions of SQLite carried (" DESC" after each
// descending key). The keys are written by the store's quoting alone.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

// `descending`: per key, in order; empty when every key ascends.
platform::Result<std::string> IndexStatement(const std::string& schema, const protocol::SchemaObject& index,
                                             const std::vector<bool>& descending);

}  // namespace qarnstage
