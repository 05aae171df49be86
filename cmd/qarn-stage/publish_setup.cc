/*
 * Finds out before staging whether a publish can be recorded and which tables can be left as they
 * are. PreparePublish uses one pooled connection throughout: it checks the bookkeeping, hashes the
 * database file, asks `unchanged` about each table and passes the list through keepKeysWhole.
 * Without bookkeeping it returns early with the reason in NotRecorded, and then no table is
 * skipped.
 */
#include "cmd/qarn-stage/publish_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

#include "cmd/qarn-stage/provenance.h"
#include "internal/pgstore/names.h"
#include "internal/platform/format.h"
#include "internal/platform/sha256.h"
#include "internal/protocol/json.h"
#include "internal/sqlitesource/names.h"

namespace qarnstage {
namespace {

using platform::Result;

// The recorded publish of `table` still stands: the same manifest, the same
// content digest, and its table is there.
Result<bool> unchanged(const platform::Context& ctx, pgclient::Connection& conn, pgstore::Store& store,
                       protocol::TableManifest& table, const ContentDigestOf& digestOf, std::string& syncedAt) {
  QARN_ASSIGN_OR_RETURN(const auto record, ReadRecord(ctx, conn, store, table.Name));
  if (!record || record->Physical != pgstore::physicalName(table.Name)) return false;
  if (table.ContentSHA256.empty()) {
    // The digest is computed only once a record with the right physical name is found, so a table
    // without one costs nothing here. It is stored in the caller's manifest and stays there
    // whatever the answer.
    QARN_ASSIGN_OR_RETURN(table.ContentSHA256, digestOf(table));
  }
  if (record->ContentSHA256 != table.ContentSHA256) return false;
  QARN_ASSIGN_OR_RETURN(const std::string manifest, ManifestJSON(table));
  // Comparing as jsonb ignores key order and spacing. to_regclass gives NULL for a relation that
  // does not exist, where a cast to regclass would raise an error.
  QARN_ASSIGN_OR_RETURN(const std::int64_t same,
                        conn.QueryInt64(ctx, "SELECT ($1::jsonb = $2::jsonb AND to_regclass($3) IS NOT NULL)::int",
                                        {manifest, record->ManifestJSON, store.q(record->Physical)}));
  syncedAt = record->SyncedAt;
  return same == 1;
}

// Drops from `skipped` every table with a foreign key to a table not skipped,
// until none is left.
void keepKeysWhole(std::vector<SkippedTable>& skipped, const PublishPlan& plan) {
  const auto isSkipped = [&](const std::string& name) {
    return std::ranges::any_of(skipped, [&](const SkippedTable& t) { return sqlitesource::SameName(t.Name, name); });
  };
  // One pass is not enough, because dropping a table can expose another. If a refers to b and b to
  // c, and only c is published again, the first pass keeps a (b is still skipped) and drops b; the
  // second drops a.
  for (bool changed = true; changed;) {
    changed = false;
    for (const TablePlan& table : plan.Tables) {
      if (!isSkipped(table.Source)) continue;
      for (const sqlitesource::ForeignKey& key : table.ForeignKeys) {
        // A key to the table itself passes, as the table is still in the list. So does a key to a
        // parent outside the plan, which this publish does not replace.
        if (isSkipped(key.Parent) || std::ranges::none_of(plan.Tables, [&](const TablePlan& t) {
              return sqlitesource::SameName(t.Source, key.Parent);
            }))
          continue;
        std::erase_if(skipped, [&](const SkippedTable& t) { return t.Name == table.Source; });
        changed = true;
        break;
      }
    }
  }
}

}  // namespace

Result<std::string> FileSHA256(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return platform::Fail(platform::Errorf("read %s: %s", {path, std::strerror(errno)}));
  platform::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    // A short read means the end or an error, and ferror tells which after the loop. A file of
    // exactly 1 MiB takes a second read of 0 bytes; an empty file gives the digest of no bytes.
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    digest.Write(std::string_view(buffer.data(), n));
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get())) return platform::Fail(platform::Errorf("read %s: %s", {path, std::strerror(errno)}));
  return platform::DigestHex(digest.Sum());
}

Result<PublishSetup> PreparePublish(const platform::Context& ctx, pgstore::Store& store, const std::string& schema,
                                    const std::string& database, std::vector<protocol::TableManifest>& tables,
                                    const PublishPlan& plan, bool bootstrap, const ContentDigestOf& digestOf) {
  PublishSetup setup;
  QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, store.Pool().Acquire(ctx));
  QARN_ASSIGN_OR_RETURN(std::string missing, BookkeepingMissing(ctx, *conn, schema));
  if (!missing.empty() && bootstrap) {
    QARN_TRY(ApplyBootstrap(ctx, *conn, schema));
    // Asked again after the script, so that Record rests on what is really there and not on the
    // script having run.
    QARN_ASSIGN_OR_RETURN(missing, BookkeepingMissing(ctx, *conn, schema));
  }
  if (!missing.empty()) {
    setup.NotRecorded = missing + " (--bootstrap creates it)";
    return setup;
  }
  setup.Record = true;
  QARN_ASSIGN_OR_RETURN(setup.SourceFileSHA256, FileSHA256(database));
  for (protocol::TableManifest& table : tables) {
    std::string syncedAt;
    QARN_ASSIGN_OR_RETURN(const bool same, unchanged(ctx, *conn, store, table, digestOf, syncedAt));
    if (same) setup.Skipped.push_back({table.Name, syncedAt});
  }
  // Runs only after the loop, since it needs to know for every table whether it is skipped.
  keepKeysWhole(setup.Skipped, plan);
  return setup;
}

}  // namespace qarnstage
