#include "cmd/qarn-stage/publish.h"

#include <set>

#include "cmd/qarn-stage/commit_outcome.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/schema.h"
#include "internal/platform/defer.h"
#include "internal/platform/format.h"

namespace qarnstage {
namespace {

using platform::Errorf;
using platform::Fail;
using platform::Result;

// 0: no relation of that name; 1: a table; 2: another kind of relation.
constexpr const char* kRelationKind =
    "SELECT coalesce((SELECT CASE WHEN c.relkind IN ('r', 'p') THEN 1 ELSE 2 END FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2), 0)";

// The statements of the indexes of the published tables, compiled before
// anything runs.
Result<std::vector<PublishedIndex>> compileIndexes(const std::string& schema,
                                                   const std::vector<pgstore::StagedTable>& tables,
                                                   const std::vector<protocol::SchemaObject>& indexes) {
  std::set<std::string> published;
  for (const pgstore::StagedTable& table : tables) published.insert(table.Source);
  std::vector<PublishedIndex> compiled;
  for (const protocol::SchemaObject& index : indexes) {
    if (!published.contains(index.TableName)) continue;
    auto sql = pgstore::createIndexSQL(schema, index);
    if (!sql) return Fail(Errorf("index %q of table %q: %w", {index.Name, index.TableName, sql.error()}));
    compiled.push_back({index.Name, index.TableName, std::move(*sql)});
  }
  return compiled;
}

Result<void> makePhysical(const platform::Context& ctx, pgclient::Connection& conn, pgstore::Store& store,
                          const std::string& schema, const pgstore::StagedTable& table, bool replace) {
  QARN_ASSIGN_OR_RETURN(const std::int64_t kind, conn.QueryInt64(ctx, kRelationKind, {schema, table.Physical}));
  if (kind == 2) {
    return Fail(Errorf("table %q: %q in schema %q exists and is not a table", {table.Source, table.Physical, schema}));
  }
  if (kind == 1 && !replace) {
    return Fail(Errorf("table %q: table %q exists in schema %q (--replace replaces it)",
                       {table.Source, table.Physical, schema}));
  }
  if (kind == 1) {
    if (auto dropped = conn.Exec(ctx, "DROP TABLE " + store.q(table.Physical) + " RESTRICT"); !dropped) {
      return Fail(Errorf("table %q: replace %q: %w", {table.Source, table.Physical, dropped.error()}));
    }
  }
  if (auto renamed =
          conn.Exec(ctx, "ALTER TABLE " + store.q(table.Stage) + " RENAME TO " + pgstore::QuoteIdentifier(table.Physical));
      !renamed) {
    return Fail(Errorf("table %q: rename the stage table to %q: %w", {table.Source, table.Physical, renamed.error()}));
  }
  return {};
}

}  // namespace

Result<std::vector<PublishedIndex>> Publish(const platform::Context& ctx, pgstore::Store& store,
                                            const std::string& schema,
                                            const std::vector<pgstore::StagedTable>& tables,
                                            const std::vector<protocol::SchemaObject>& indexes, bool replace) {
  QARN_ASSIGN_OR_RETURN(std::vector<PublishedIndex> compiled, compileIndexes(schema, tables, indexes));
  QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, store.Pool().Acquire(ctx));
  QARN_TRY(conn->Exec(ctx, "BEGIN"));
  bool committed = false;
  platform::Defer rollback([&] {
    if (committed || !conn) return;
    auto [cleanup, stop] = pgstore::CleanupContext();
    (void)conn->Exec(cleanup, "ROLLBACK");
  });
  for (const pgstore::StagedTable& table : tables) QARN_TRY(makePhysical(ctx, *conn, store, schema, table, replace));
  for (const PublishedIndex& index : compiled) {
    if (auto created = conn->Exec(ctx, index.SQL); !created) {
      return Fail(Errorf("index %q of table %q: %w", {index.Name, index.Table, created.error()}));
    }
  }
  QARN_TRY(CommitPublish(ctx, conn, store.Pool()));
  committed = true;
  return compiled;
}

}  // namespace qarnstage
