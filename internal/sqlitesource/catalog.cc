#include "internal/sqlitesource/catalog.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "internal/platform/format.h"
#include "internal/sqlitesource/indexes.h"
#include "internal/sqlitesource/manifest.h"
#include "internal/sqlitesource/names.h"
#include "internal/sqlitesource/table_pass.h"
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

// A carried table as its schema describes it, and the spans its rows are
// counted in; or why its rows cannot be read in order.
struct TableEntry {
  protocol::TableManifest Manifest;
  TableIndexes Indexes;
  RowOrder Order;
  std::vector<RowSpan> Spans;
  std::optional<Omission> Unreadable;
};

// A table's rows are counted in spans of about this many values (row ids
// times columns), each on any free connection, unless they are digested on the
// way (one pass in order): a wide table is cut as finely as a long one.
constexpr std::int64_t kValuesPerSpan = 300'000;

std::int64_t rowIDsPerSpan(const protocol::TableManifest& table) {
  return std::max<std::int64_t>(1, kValuesPerSpan / std::max<std::int64_t>(1, std::ssize(table.Columns)));
}

platform::Result<TableEntry> describeTable(Connection& connection, const platform::Context& ctx,
                                           const SchemaEntry& entry, ContentDigests digests) {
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
  TableEntry table;
  QARN_ASSIGN_OR_RETURN(table.Manifest, DescribeTable(hold, entry.Name, entry.SQL, entry.WithoutRowID));
  auto spans = [&]() -> platform::Result<void> {
    QARN_ASSIGN_OR_RETURN(table.Order, ReadRowOrder(hold, table.Manifest));
    if (digests == ContentDigests::Read) {
      table.Spans = {RowSpan{}};
      return {};
    }
    QARN_ASSIGN_OR_RETURN(table.Spans, CutSpans(hold, table.Manifest, table.Order, rowIDsPerSpan(table.Manifest)));
    return {};
  }();
  if (!spans) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {entry.Name, spans.error()}));
  auto indexes = ReadIndexes(hold, table.Manifest);
  if (!indexes)
    return platform::Fail(platform::Errorf("read the indexes of SQLite table %q: %w", {entry.Name, indexes.error()}));
  table.Indexes = std::move(*indexes);
  return table;
}

// Runs work(i, connection) once for every i below `count`, on every
// connection at once, each connection taking the next i when it is free.
template <class Work>
void onEveryConnection(std::span<const std::shared_ptr<Connection>> connections, std::size_t count, Work&& work) {
  std::atomic<std::size_t> next{0};
  const auto take = [&](Connection& connection) {
    for (std::size_t i = next++; i < count; i = next++) work(i, connection);
  };
  std::vector<std::jthread> threads;
  const std::size_t helpers = std::min(connections.size(), count);
  for (std::size_t c = 1; c < helpers; ++c) threads.emplace_back(take, std::ref(*connections[c]));
  take(*connections[0]);
}

// One span of a table to count.
struct SpanTask {
  std::size_t Table;
  std::size_t Span;
};

// The rows of every described table counted, span by span on every
// connection at once, into its manifest and content.
platform::Result<void> countTables(std::span<const std::shared_ptr<Connection>> connections,
                                   const platform::Context& ctx, std::vector<TableEntry*>& tables,
                                   std::vector<TableContent>& contents, ContentDigests digests) {
  std::vector<SpanTask> tasks;
  std::vector<std::vector<std::optional<platform::Result<SpanCount>>>> counted(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    counted[t].resize(tables[t]->Spans.size());
    for (std::size_t s = 0; s < tables[t]->Spans.size(); ++s) tasks.push_back({t, s});
  }
  onEveryConnection(connections, tasks.size(), [&](std::size_t i, Connection& connection) {
    const TableEntry& table = *tables[tasks[i].Table];
    auto& count = counted[tasks[i].Table][tasks[i].Span];
    if (auto err = ctx.err()) {
      count = platform::Fail(*err);
      return;
    }
    Connection::Hold hold(connection, ctx);
    count = CountSpan(hold, table.Manifest, table.Order, table.Spans[tasks[i].Span], digests == ContentDigests::Read);
  });
  contents.resize(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    std::vector<SpanCount> spans;
    for (auto& count : counted[t]) {
      if (!*count) {
        return platform::Fail(platform::Errorf("read SQLite table %q: %w", {tables[t]->Manifest.Name, count->error()}));
      }
      spans.push_back(std::move(**count));
    }
    SumSpans(spans, tables[t]->Manifest, contents[t]);
  }
  return {};
}

// The carried tables described and counted on every connection at once; the
// failure is that of the first failing table.
platform::Result<std::vector<TableEntry>> readTables(std::span<const std::shared_ptr<Connection>> connections,
                                                     const platform::Context& ctx,
                                                     const std::vector<const SchemaEntry*>& tables,
                                                     ContentDigests digests, std::vector<TableContent>& contents) {
  std::vector<std::optional<platform::Result<TableEntry>>> described(tables.size());
  onEveryConnection(connections, tables.size(), [&](std::size_t i, Connection& connection) {
    described[i] = describeTable(connection, ctx, *tables[i], digests);
  });
  std::vector<TableEntry> entries;
  for (auto& one : described) {
    if (!*one) return platform::Fail(std::move(*one).error());
    entries.push_back(std::move(**one));
  }
  std::vector<TableEntry*> readable;
  for (TableEntry& entry : entries) {
    if (!entry.Unreadable) readable.push_back(&entry);
  }
  QARN_TRY(countTables(connections, ctx, readable, contents, digests));
  return entries;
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
                                       const platform::Context& ctx, const std::vector<std::string>& only,
                                       ContentDigests digests) {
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
  QARN_ASSIGN_OR_RETURN(auto tables, readTables(connections, ctx, carried, digests, catalog.Contents));
  for (TableEntry& table : tables) {
    if (table.Unreadable) {
      catalog.Unreadable.push_back(std::move(*table.Unreadable));
      continue;
    }
    std::ranges::move(table.Indexes.Carried, std::back_inserter(catalog.Indexes));
    std::ranges::move(table.Indexes.NotCarried, std::back_inserter(catalog.NotCarried));
    catalog.Tables.push_back(std::move(table.Manifest));
  }
  std::ranges::stable_sort(catalog.NotCarried, {}, &Omission::Name);
  return catalog;
}

}  // namespace sqlitesource
