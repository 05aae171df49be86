// The foreign keys of the published tables, created once every table and
// index is in place, in the publish transaction. SQLite enforces them only
// when asked, so rows may violate them: a key that the rows violate is
// counted, then created NOT VALID (new rows are held to it, the old ones are
// counted in the summary), or refuses the publish when keys are strict. A key the
// server cannot create (a parent that is not published, a parent key without
// a unique index, columns of other types) is listed as not carried.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/qarn-stage/publication.h"
#include "cmd/qarn-stage/publish_plan.h"
#include "internal/pgclient/connection.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"

namespace qarnstage {

// `columns`: every published table's column names by source table name, to
// spell the keys' columns as the tables do (SQLite ignores their case).
// "foreign key %q of table %q: %d rows violate it (--strict-keys)" refuses.
platform::Result<void> CreateForeignKeys(const platform::Context& ctx, pgclient::Connection& conn,
                                         const pgstore::Store& store, const PublishPlan& plan,
                                         const std::map<std::string, std::vector<std::string>>& columns,
                                         std::vector<PublishedTable>& published,
                                         std::vector<sqlitesource::Omission>& notCarried);

}  // namespace qarnstage
