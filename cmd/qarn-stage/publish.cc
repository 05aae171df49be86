/*
 * Turns staged tables into published ones within a single transaction. Publish compiles the index
 * statements first, then opens the transaction and hands it to publishIn, which drops the tables
 * being replaced, renames and lays out each stage table, creates indexes and foreign keys, and
 * records the result. An error at any step returns early and rolls everything back, so the
 * previous tables stay as they were. CheckBeforeStaging runs the same name tests ahead of the
 * staging, and collects the clashes instead of stopping at the first.
 */
#include "cmd/qarn-stage/publish.h"

#include <algorithm>
#include <set>

#include "cmd/qarn-stage/conversions.h"
#include "cmd/qarn-stage/foreign_keys.h"
#include "cmd/qarn-stage/index_statement.h"
#include "cmd/qarn-stage/provenance.h"
#include "cmd/qarn-stage/table_layout.h"
#include "internal/pgstore/names.h"
#include "internal/platform/defer.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace qarnstage {
namespace {

using platform::Errorf;
using platform::Fail;
using platform::Result;

// 0: no relation of that name; 1: a table; 2: another kind of relation.
constexpr const char* kRelationKind =
    "SELECT coalesce((SELECT CASE WHEN c.relkind IN ('r', 'p') THEN 1 ELSE 2 END FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2), 0)";

// The plan of a table; an empty one when the plan does not name it.
const TablePlan& planOf(const PublishPlan& plan, const std::string& source) {
  // Static, so the reference returned for a table outside the plan stays valid after the call.
  static const TablePlan none;
  const auto found = std::ranges::find(plan.Tables, source, &TablePlan::Source);
  return found == plan.Tables.end() ? none : *found;
}

// The statements of the indexes of the published tables, compiled before
// anything runs.
Result<std::vector<PublishedIndex>> compileIndexes(const std::string& schema,
                                                   const std::vector<pgstore::StagedTable>& tables,
                                                   const std::vector<protocol::SchemaObject>& indexes,
                                                   const PublishPlan& plan) {
  // Indexes of tables that are not in this publish are passed over, since their tables are not
  // being rebuilt.
  std::set<std::string> published;
  for (const pgstore::StagedTable& table : tables) published.insert(table.Source);
  std::vector<PublishedIndex> compiled;
  for (const protocol::SchemaObject& index : indexes) {
    if (!published.contains(index.TableName)) continue;
    const auto& directions = planOf(plan, index.TableName).DescendingKeys;
    const auto descending = directions.find(index.Name);
    // An index without recorded directions is compiled with an empty list of descending keys. One
    // statement that cannot be compiled fails the whole publish.
    auto sql = IndexStatement(schema, index, descending == directions.end() ? std::vector<bool>{} : descending->second);
    if (!sql) return Fail(Errorf("index %q of table %q: %w", {index.Name, index.TableName, sql.error()}));
    compiled.push_back({index.Name, index.TableName, std::move(*sql)});
  }
  return compiled;
}

// Whether the table's physical name is taken by a table that is to be
// replaced; anything else of that name is a failure.
Result<bool> toReplace(const platform::Context& ctx, pgclient::Connection& conn, const std::string& schema,
                       const pgstore::StagedTable& table, bool replace) {
  // The test is made inside the transaction even though CheckBeforeStaging made it earlier: a
  // relation of that name may have been created while the tables were being staged.
  QARN_ASSIGN_OR_RETURN(const std::int64_t kind, conn.QueryInt64(ctx, kRelationKind, {schema, table.Physical}));
  if (kind == 2) {
    return Fail(Errorf("table %q: %q in schema %q exists and is not a table", {table.Source, table.Physical, schema}));
  }
  if (kind == 1 && !replace) {
    return Fail(Errorf("table %q: table %q exists in schema %q (--replace replaces it)",
                       {table.Source, table.Physical, schema}));
  }
  // True for a table that may be replaced, false when the name is free.
  return kind == 1;
}

// Every replaced table goes in one statement, so that a foreign key between
// two of them holds up neither; RESTRICT stops at anything else that depends
// on one.
Result<void> dropReplaced(const platform::Context& ctx, pgclient::Connection& conn, pgstore::Store& store,
                          const std::string& schema, const std::vector<pgstore::StagedTable>& tables, bool replace) {
  // Two parallel lists: the quoted physical names for the statement, and the source names for the
  // error message. Each table is checked before anything is dropped.
  std::string names, sources;
  for (const pgstore::StagedTable& table : tables) {
    QARN_ASSIGN_OR_RETURN(const bool replaced, toReplace(ctx, conn, schema, table, replace));
    if (!replaced) continue;
    names += (names.empty() ? "" : ", ") + store.q(table.Physical);
    sources += (sources.empty() ? "" : ", ") + platform::Quote(table.Source);
  }
  // On a first publish there is nothing to replace, and DROP TABLE without a name would be a
  // syntax error.
  if (names.empty()) return {};
  if (auto dropped = conn.Exec(ctx, "DROP TABLE " + names + " RESTRICT"); !dropped) {
    return Fail(Errorf("replace the tables of %s: %w", {sources, dropped.error()}));
  }
  return {};
}

Result<void> rename(const platform::Context& ctx, pgclient::Connection& conn, pgstore::Store& store,
                    const pgstore::StagedTable& table) {
  // RENAME TO takes a name without a schema, hence QuoteIdentifier for the new name and store.q
  // for the old one. The physical name must already be free, which dropReplaced sees to.
  if (auto renamed =
          conn.Exec(ctx, "ALTER TABLE " + store.q(table.Stage) + " RENAME TO " + pgstore::QuoteIdentifier(table.Physical));
      !renamed) {
    return Fail(Errorf("table %q: rename the stage table to %q: %w", {table.Source, table.Physical, renamed.error()}));
  }
  return {};
}

// The renamed table's layout, in order: the key's name, the native types (proven while the source ordinal still names the rows), the
// system columns, the identity, the defaults.
Result<PublishedTable> layOut(const platform::Context& ctx, pgclient::Connection& conn, pgstore::Store& store,
                              const pgstore::StagedTable& table, const PublishPlan& plan,
                              std::vector<sqlitesource::Omission>& notCarried) {
  // A table that the plan does not name gets the empty plan, and so no identity column.
  const TablePlan& tablePlan = planOf(plan, table.Source);
  PublishedTable published{.Source = table.Source};
  QARN_TRY(NamePrimaryKey(ctx, conn, store, table.Physical));
  QARN_ASSIGN_OR_RETURN(published.Conversions,
                        ConvertColumns(ctx, conn, store, table.Physical, tablePlan.Targets));
  // Has to stay after ConvertColumns, which needs the source ordinal to name rows that do not
  // convert.
  if (!plan.KeepSystemColumns) QARN_TRY(DropSystemColumns(ctx, conn, store, table.Physical));
  if (!tablePlan.IdentityColumn.empty()) {
    QARN_ASSIGN_OR_RETURN(published.IdentityNext, MakeIdentity(ctx, conn, store, table.Physical, tablePlan));
    published.Identity = tablePlan.IdentityColumn;
  }
  QARN_TRY(SetDefaults(ctx, conn, store, table.Physical, tablePlan, published, notCarried));
  return published;
}

// Needs an open transaction on conn: SET LOCAL has no effect outside one, and within one its
// settings end with it, so the connection does not carry them back to the pool. Fills publication
// as it goes; on an error the caller discards it together with the transaction.
Result<void> publishIn(const platform::Context& ctx, pgclient::Connection& conn, pgstore::Store& store,
                       const std::string& schema, const std::vector<pgstore::StagedTable>& tables,
                       const PublishPlan& plan, const PublishBookkeeping& bookkeeping, bool replace,
                       Publication& publication) {
  // Dates and times are read and written in one fixed way, whatever the role's settings.
  QARN_TRY(conn.Exec(ctx, "SET LOCAL TimeZone = 'UTC'; SET LOCAL DateStyle = 'ISO, YMD'"));
  // Source table name to its column names in manifest order, gathered for CreateForeignKeys.
  std::map<std::string, std::vector<std::string>> columns;
  // All drops come before the first rename, so that each physical name is free when its stage
  // table takes it.
  QARN_TRY(dropReplaced(ctx, conn, store, schema, tables, replace));
  for (const pgstore::StagedTable& table : tables) {
    QARN_TRY(rename(ctx, conn, store, table));
    auto published = layOut(ctx, conn, store, table, plan, publication.NotCarried);
    if (!published) return Fail(Errorf("table %q: %w", {table.Source, published.error()}));
    // Appended in the order of `tables`, one entry per table. The recording loop below pairs the
    // two lists by index and depends on this.
    publication.Tables.push_back(std::move(*published));
    for (const protocol::Column& column : table.Manifest.Columns) columns[table.Source].push_back(column.Name);
  }
  // Indexes are built after every table has its final name and column types.
  for (const PublishedIndex& index : publication.Indexes) {
    if (auto created = conn.Exec(ctx, index.SQL); !created) {
      return Fail(Errorf("index %q of table %q: %w", {index.Name, index.Table, created.error()}));
    }
  }
  // Comes after the loop over the tables, because a key can refer to a table that is renamed later
  // than its own. It also follows the indexes, since PostgreSQL accepts a reference only to
  // columns with a unique index or constraint.
  QARN_TRY(CreateForeignKeys(ctx, conn, store, plan, columns, publication.Tables, publication.NotCarried));
  // Without recording, the publish still succeeds and is committed by the caller.
  if (!bookkeeping.Record) return {};
  for (std::size_t i = 0; i < tables.size(); ++i) {
    // The record refers to the staged and published entries without copying them; both outlive the
    // call. A failure to record undoes the publish too, as it shares the transaction.
    const PublishRecord record{tables[i], publication.Tables[i], bookkeeping.Snapshot, bookkeeping.SourceFileSHA256};
    if (auto recorded = RecordPublish(ctx, conn, store, record); !recorded) {
      return Fail(Errorf("record the publish of table %q: %w", {tables[i].Source, recorded.error()}));
    }
  }
  return {};
}

}  // namespace

Result<Publication> Publish(const platform::Context& ctx, pgstore::Store& store, const std::string& schema,
                            const std::vector<pgstore::StagedTable>& tables,
                            const std::vector<protocol::SchemaObject>& indexes, const PublishPlan& plan,
                            const PublishBookkeeping& bookkeeping, bool replace) {
  Publication publication;
  // Done before a connection is taken, so an index that cannot be translated fails without
  // touching the database.
  QARN_ASSIGN_OR_RETURN(publication.Indexes, compileIndexes(schema, tables, indexes, plan));
  QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, store.Pool().Acquire(ctx));
  QARN_TRY(conn->Exec(ctx, "BEGIN"));
  bool committed = false;
  // Declared after conn and therefore destroyed before it, so the ROLLBACK runs while the
  // connection is still held. It covers each early return between BEGIN and a successful COMMIT.
  platform::Defer rollback([&] {
    if (committed) return;
    // Uses a context of its own, since ctx may be cancelled already and that could be the reason
    // for rolling back.
    auto [cleanup, stop] = pgstore::CleanupContext();
    (void)conn->Exec(cleanup, "ROLLBACK");
  });
  QARN_TRY(publishIn(ctx, *conn, store, schema, tables, plan, bookkeeping, replace, publication));
  QARN_TRY(conn->Exec(ctx, "COMMIT"));
  // Set only once COMMIT has succeeded; a failed COMMIT is still followed by a ROLLBACK.
  committed = true;
  return publication;
}

Result<std::vector<std::string>> CheckBeforeStaging(const platform::Context& ctx, pgstore::Store& store,
                                                    const std::string& schema,
                                                    const std::vector<protocol::TableManifest>& tables,
                                                    const PublishPlan& plan, bool replace) {
  QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, store.Pool().Acquire(ctx));
  // Holds one message per clash; an empty list means that none was found. A query that fails in
  // the name check is returned as an error, not as a clash.
  std::vector<std::string> clashes;
  for (const protocol::TableManifest& table : tables) {
    // Nothing is staged yet, so the physical name is worked out from the source name.
    const std::string physical = pgstore::physicalName(table.Name);
    QARN_ASSIGN_OR_RETURN(const std::int64_t kind, conn->QueryInt64(ctx, kRelationKind, {schema, physical}));
    if (kind == 2) {
      clashes.push_back(platform::Sprintf("table %q: %q in schema %q exists and is not a table",
                                          {table.Name, physical, schema}));
    } else if (kind == 1 && !replace) {
      clashes.push_back(platform::Sprintf("table %q: table %q exists in schema %q (--replace replaces it)",
                                          {table.Name, physical, schema}));
    }
  }
  for (const TablePlan& table : plan.Tables) {
    for (const ColumnTarget& target : table.Targets) {
      // Only types explicitly asked for are looked up on the server.
      if (target.Target.Kind != NativeKind::Asked) continue;
      // The cast to regtype makes PostgreSQL resolve the type name and raise an error for an
      // unknown one. No transaction is open here, so a failed cast does not block the queries
      // after it.
      auto known = conn->QueryInt64(ctx, "SELECT $1::regtype::oid::bigint", {target.Target.Type});
      if (known) continue;
      // An error without an SQLSTATE did not come from the server's verdict on the type, for
      // example a lost connection, so it ends the check. One with an SQLSTATE becomes a clash that
      // quotes the server's message.
      if (known.error().sqlstate().empty()) return Fail(known.error());
      clashes.push_back(platform::Sprintf("--type %s.%s=%s: %s", {table.Source, target.Column, target.Target.Type,
                                                                    known.error().message()}));
    }
  }
  return clashes;
}

}  // namespace qarnstage
