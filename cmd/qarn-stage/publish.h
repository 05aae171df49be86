// Publishing: in one transaction, every verified stage table becomes the
// table of its physical name, and the indexes of those tables are created
// from their descriptors. An existing table of that name is replaced only
// when asked (dropped with RESTRICT, so nothing that depends on it goes
// silently); otherwise it is a failure. On any failure nothing is published.
#pragma once

#include <string>
#include <vector>

#include "cmd/qarn-stage/outcome.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

// The indexes created, or the first failure (the transaction rolled back).
platform::Result<std::vector<PublishedIndex>> Publish(const platform::Context& ctx, pgstore::Store& store,
                                                      const std::string& schema,
                                                      const std::vector<pgstore::StagedTable>& tables,
                                                      const std::vector<protocol::SchemaObject>& indexes,
                                                      bool replace);

}  // namespace qarnstage
