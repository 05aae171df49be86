// The catalog of a database: every object of its schema, either carried
// (tables with their manifests, and their indexes) or listed as not carried
// with the reason. SQLite's own tables (names beginning "sqlite_") are
// neither: they are the file's bookkeeping, not its data.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/source.h"

namespace sqlitesource {

// The errors of BuildCatalog for the names of `only`, from the schema alone.
platform::Result<void> CheckSelection(Connection& connection, const platform::Context& ctx,
                                      const std::vector<std::string>& only);

// The tables are read on all `connections` at once (at least one), which must
// hold the same snapshot; a failure is that of the first failing table.
platform::Result<Catalog> BuildCatalog(std::span<const std::shared_ptr<Connection>> connections,
                                       const platform::Context& ctx, const std::vector<std::string>& only,
                                       ContentDigests digests);

}  // namespace sqlitesource
