// Publishing: in one transaction, every verified stage table becomes the
// table of its physical name, as an application expects to find it: the
// primary key named "<table>_pkey", the columns in the native types that
// their declared types ask for where every value is proven to come back
// identical (conversions.h), the system columns dropped unless kept, the row
// id column an identity continuing after the largest id, the constant
// DEFAULT clauses, then the indexes (with their key directions) of every
// table, then the foreign keys. An existing table of that name is replaced
// only when asked (dropped with RESTRICT, so nothing that depends on it goes
// silently); otherwise it is a failure. On any failure nothing is published.
#pragma once

#include <string>
#include <vector>

#include "cmd/qarn-stage/outcome.h"
#include "cmd/qarn-stage/publish_plan.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

struct Publication {
  std::vector<PublishedIndex> Indexes;
  std::vector<PublishedTable> Tables;  // in the order of the staged tables
  std::vector<sqlitesource::Omission> NotCarried;  // defaults and keys the server refused
};

// How the publish is recorded in the bookkeeping (provenance.h).
struct PublishBookkeeping {
  bool Record = false;
  std::string Snapshot;
  std::string SourceFileSHA256;
};

// What was published, or the first failure (the transaction rolled back).
platform::Result<Publication> Publish(const platform::Context& ctx, pgstore::Store& store, const std::string& schema,
                                      const std::vector<pgstore::StagedTable>& tables,
                                      const std::vector<protocol::SchemaObject>& indexes, const PublishPlan& plan,
                                      const PublishBookkeeping& bookkeeping, bool replace);

// What would make the publish fail, found before anything is staged: every
// table whose physical name is taken in `schema` (by a table when `replace`
// is not given, by any other kind of relation always), and every asked type
// the server does not know. One message each; empty when there is none.
platform::Result<std::vector<std::string>> CheckBeforeStaging(const platform::Context& ctx, pgstore::Store& store,
                                                              const std::string& schema,
                                                              const std::vector<protocol::TableManifest>& tables,
                                                              const PublishPlan& plan, bool replace);

}  // namespace qarnstage
