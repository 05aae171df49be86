#include "internal/sqlitesource/catalog.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "internal/platform/format.h"
#include "internal/sqlitesource/indexes.h"
#include "internal/sqlitesource/manifest.h"
#include "internal/sqlitesource/names.h"
#include "internal/sqlitesource/table_order.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {

namespace {

// One row of sqlite_schema; for a table, its kind from PRAGMA table_list.
struct SchemaEntry {
  std::string Type;  // "table", "index", "view", "trigger"
  std::string Name;
  std::string Table;
  std::string SQL;
  std::string TableKind;  // "table", "virtual" or "shadow"
  bool WithoutRowID = false;
  bool HiddenRowID = false;  // columns named rowid, _rowid_ and oid hide the row id
};

platform::Result<std::vector<SchemaEntry>> listSchema(const Connection::Hold& hold) {
  QARN_ASSIGN_OR_RETURN(
      auto statement,
      // The table list is read once: joined as it is, SQLite would list every
      // table again for each row of the schema.
      hold.Prepare("WITH l AS MATERIALIZED (SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main') "
                   "SELECT s.type, s.name, s.tbl_name, s.sql, l.type, l.wr, "
                   "CASE WHEN l.type = 'table' AND NOT l.wr THEN (SELECT count(DISTINCT lower(x.name)) "
                   "FROM pragma_table_xinfo(s.name, 'main') x "
                   "WHERE lower(x.name) IN ('rowid', '_rowid_', 'oid')) = 3 ELSE 0 END "
                   "FROM main.sqlite_schema s LEFT JOIN l ON s.type = 'table' AND l.name = s.name ORDER BY s.name"));
  std::vector<SchemaEntry> entries;
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
    if (!row) return entries;
    sqlite3_stmt* s = statement.get();
    entries.push_back({ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2), ColumnText(s, 3), ColumnText(s, 4),
                       sqlite3_column_int(s, 5) != 0, sqlite3_column_int(s, 6) != 0});
  }
}

bool isInternal(const SchemaEntry& entry) { return SameName(entry.Name.substr(0, 7), "sqlite_"); }

// Why an entry of the schema is not carried; nothing for a table that is.
std::optional<std::string> notCarriedReason(const SchemaEntry& entry, const std::vector<SchemaEntry>& entries) {
  if (entry.Type == "view") return "views are not carried";
  if (entry.Type == "trigger") return "triggers are not carried";
  if (entry.Type == "index") {
    const auto table =
        std::ranges::find_if(entries, [&](const SchemaEntry& e) { return e.Type == "table" && e.Name == entry.Table; });
    if (table == entries.end() || notCarriedReason(*table, entries))
      return platform::Sprintf("its table %q is not carried", {entry.Table});
    return std::nullopt;
  }
  if (entry.Type != "table") return platform::Sprintf("objects of type %q are not carried", {entry.Type});
  if (isInternal(entry)) return "SQLite's own table";
  if (entry.TableKind == "virtual") return "virtual table: its rows come from its module";
  if (entry.TableKind == "shadow") return "shadow table: a virtual table keeps its data in it";
  if (entry.TableKind != "table") return platform::Sprintf("tables of kind %q are not carried", {entry.TableKind});
  if (entry.HiddenRowID) return "columns named rowid, _rowid_ and oid hide its row id, the order of its rows";
  return std::nullopt;
}

// The tables named by `only`, as the schema spells them; all when empty.
platform::Result<std::vector<std::string>> selectTables(const std::vector<SchemaEntry>& entries,
                                                        const std::vector<std::string>& only) {
  std::vector<std::string> selected;
  for (const auto& name : only) {
    const auto entry = std::ranges::find_if(entries, [&](const SchemaEntry& e) {
      return (e.Type == "table" || e.Type == "view") && SameName(e.Name, name);
    });
    if (entry == entries.end()) return platform::Fail(platform::Errorf("no table %q in the SQLite database", {name}));
    if (auto reason = notCarriedReason(*entry, entries))
      return platform::Fail(platform::Errorf("SQLite %s %q is not carried: %s", {entry->Type, entry->Name, *reason}));
    if (std::ranges::find(selected, entry->Name) == selected.end()) selected.push_back(entry->Name);
  }
  return selected;
}

// What the catalog holds of one carried table: its manifest, content and
// indexes, or why its rows cannot be read in order.
struct TableEntry {
  protocol::TableManifest Manifest;
  TableContent Content;
  TableIndexes Indexes;
  std::optional<Omission> Unreadable;
};

platform::Result<TableEntry> readTable(Connection& connection, const platform::Context& ctx,
                                       const SchemaEntry& entry) {
  if (auto err = ctx.err()) return platform::Fail(*err);
  Connection::Hold hold(connection, ctx);
  if (entry.WithoutRowID) {
    QARN_ASSIGN_OR_RETURN(const auto collation, UnknownKeyCollation(hold, entry.Name));
    if (collation) {
      return TableEntry{.Unreadable = Omission{
                            entry.Name, "table", entry.Name,
                            platform::Sprintf("its key uses the collation %q, which this reader does not know: its "
                                              "rows have no order here",
                                              {*collation})}};
    }
  }
  TableContent content;
  QARN_ASSIGN_OR_RETURN(auto manifest, BuildManifest(hold, entry.Name, entry.SQL, entry.WithoutRowID, content));
  auto indexes = ReadIndexes(hold, manifest);
  if (!indexes)
    return platform::Fail(platform::Errorf("read the indexes of SQLite table %q: %w", {entry.Name, indexes.error()}));
  return TableEntry{std::move(manifest), std::move(content), std::move(*indexes), std::nullopt};
}

// The tables read on every connection at once, each table on one; the
// results in the order of `tables`.
std::vector<platform::Result<TableEntry>> readTables(std::span<const std::shared_ptr<Connection>> connections,
                                                     const platform::Context& ctx,
                                                     const std::vector<const SchemaEntry*>& tables) {
  std::vector<std::optional<platform::Result<TableEntry>>> read(tables.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&](Connection& connection) {
    for (std::size_t i = next++; i < tables.size(); i = next++) read[i] = readTable(connection, ctx, *tables[i]);
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t helpers = std::min(connections.size(), tables.size());
    for (std::size_t c = 1; c < helpers; ++c) threads.emplace_back(work, std::ref(*connections[c]));
    work(*connections[0]);
  }
  std::vector<platform::Result<TableEntry>> out;
  for (auto& one : read) out.push_back(std::move(*one));
  return out;
}

}  // namespace

platform::Result<void> CheckSelection(Connection& connection, const platform::Context& ctx,
                                      const std::vector<std::string>& only) {
  if (auto err = ctx.err()) return platform::Fail(*err);
  Connection::Hold hold(connection, ctx);
  QARN_ASSIGN_OR_RETURN(const auto entries, listSchema(hold));
  QARN_TRY(selectTables(entries, only));
  return {};
}

platform::Result<Catalog> BuildCatalog(std::span<const std::shared_ptr<Connection>> connections,
                                       const platform::Context& ctx, const std::vector<std::string>& only) {
  if (auto err = ctx.err()) return platform::Fail(*err);
  std::vector<SchemaEntry> entries;
  {
    Connection::Hold hold(*connections.front(), ctx);
    QARN_ASSIGN_OR_RETURN(entries, listSchema(hold));
  }
  QARN_ASSIGN_OR_RETURN(const auto selected, selectTables(entries, only));
  // A trigger or index names its table as its statement spells it.
  auto isSelected = [&](const std::string& table) {
    return only.empty() || std::ranges::any_of(selected, [&](const std::string& name) { return SameName(name, table); });
  };

  Catalog catalog;
  std::vector<const SchemaEntry*> carried;
  for (const auto& entry : entries) {
    if (!isSelected(entry.Table) || (entry.Type == "table" && isInternal(entry))) continue;
    if (auto reason = notCarriedReason(entry, entries)) {
      catalog.NotCarried.push_back({entry.Name, entry.Type, entry.Table, std::move(*reason)});
    } else if (entry.Type == "table") {
      carried.push_back(&entry);
    }
  }
  for (auto& table : readTables(connections, ctx, carried)) {
    if (!table) return platform::Fail(std::move(table).error());
    if (table->Unreadable) {
      catalog.Unreadable.push_back(std::move(*table->Unreadable));
      continue;
    }
    std::ranges::move(table->Indexes.Carried, std::back_inserter(catalog.Indexes));
    std::ranges::move(table->Indexes.NotCarried, std::back_inserter(catalog.NotCarried));
    catalog.Tables.push_back(std::move(table->Manifest));
    catalog.Contents.push_back(std::move(table->Content));
  }
  std::ranges::stable_sort(catalog.NotCarried, {}, &Omission::Name);
  return catalog;
}

}  // namespace sqlitesource
