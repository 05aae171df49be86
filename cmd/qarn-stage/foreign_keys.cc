/*
 * Adds the planned foreign keys to the published tables one by one and sorts each into created,
 * not carried, or a reason to stop the publish. For every key, keySQL writes both the ALTER TABLE
 * and a query that counts violating rows. CreateForeignKeys runs the first, and turns to the count
 * and then to NOT VALID only when the server reports a violation. The count runs under a
 * savepoint, so a transaction must be open, and a refused count does not spoil it.
 */
#include "cmd/qarn-stage/foreign_keys.h"

#include <algorithm>
#include <set>

#include "cmd/qarn-stage/server_rows.h"
#include "cmd/qarn-stage/table_layout.h"
#include "internal/pgstore/names.h"
#include "internal/platform/format.h"
#include "internal/sqlitesource/names.h"

namespace qarnstage {
namespace {

using platform::Result;
using pgstore::QuoteIdentifier;

constexpr const char* kForeignKeyViolation = "23503";

// The source name as the catalog spells it; as written when not published.
std::string spelled(const std::map<std::string, std::vector<std::string>>& columns, const std::string& table) {
  // The map is ordered by exact spelling, so a name written in another case can only be found by
  // walking through it.
  for (const auto& [name, names] : columns) {
    if (sqlitesource::SameName(name, table)) return name;
  }
  return table;
}

std::string spelledColumn(const std::map<std::string, std::vector<std::string>>& columns, const std::string& table,
                          const std::string& column) {
  // The table is looked up exactly, so it must already have the catalog's spelling; keySQL passes
  // the parent through spelled() first. An unknown table or column yields the name as written and
  // leaves the verdict to the server.
  const auto found = columns.find(table);
  if (found == columns.end()) return column;
  const auto name = std::ranges::find_if(found->second,
                                         [&](const std::string& n) { return sqlitesource::SameName(n, column); });
  return name == found->second.end() ? column : *name;
}

// Only the five actions of SQLite reach SQL.
std::string action(const std::string& written) {
  for (const char* known : {"NO ACTION", "RESTRICT", "SET NULL", "SET DEFAULT", "CASCADE"}) {
    if (sqlitesource::SameName(written, known)) return known;
  }
  // An unknown or empty action becomes NO ACTION, the default in both SQLite and PostgreSQL.
  return "NO ACTION";
}

struct KeySQL {
  std::string Name;
  std::string Parent;
  std::string Create;      // without NOT VALID
  std::string Violations;  // counts the rows that violate it
};

// Leaving quoting aside, a key (a, b) to (x, y) counts the rows c where c.a and c.b are not null
// and no parent row p has p.x = c.a AND p.y = c.b. The chosen name is added to `names`, so one set
// must serve all keys of a publish.
KeySQL keySQL(const pgstore::Store& store, const std::string& child, const sqlitesource::ForeignKey& key,
              const std::map<std::string, std::vector<std::string>>& columns, std::set<std::string>& names) {
  const std::string parent = spelled(columns, key.Parent);
  std::string from, to, joined, present, matches;
  for (std::size_t i = 0; i < key.From.size(); ++i) {
    const std::string f = QuoteIdentifier(spelledColumn(columns, child, key.From[i]));
    // A key with fewer parent columns than child columns gets an empty name here instead of a read
    // past the end of To.
    const std::string t = QuoteIdentifier(spelledColumn(columns, parent, i < key.To.size() ? key.To[i] : ""));
    from += (i ? ", " : "") + f;
    to += (i ? ", " : "") + t;
    joined += "_" + spelledColumn(columns, child, key.From[i]);
    // PostgreSQL does not check a row whose key has a NULL in any column, so such a row must not
    // be counted as a violation either.
    present += " AND c." + f + " IS NOT NULL";
    matches += std::string(i ? " AND " : "") + "p." + t + " = c." + f;
  }
  std::string name = ObjectName(pgstore::physicalName(child) + joined, "_fkey");
  // Keys over the same columns of one table would otherwise share a name; the second gets the
  // suffix "_fkey1", the third "_fkey2".
  for (int n = 1; names.contains(name); ++n) name = ObjectName(pgstore::physicalName(child) + joined, "_fkey" + std::to_string(n));
  names.insert(name);
  const std::string childTable = store.q(pgstore::physicalName(child));
  const std::string parentTable = store.q(pgstore::physicalName(parent));
  return {name, parent,
          "ALTER TABLE " + childTable + " ADD CONSTRAINT " + QuoteIdentifier(name) + " FOREIGN KEY (" + from +
              ") REFERENCES " + parentTable + " (" + to + ") ON UPDATE " + action(key.OnUpdate) + " ON DELETE " +
              action(key.OnDelete),
          "SELECT count(*) FROM " + childTable + " c WHERE true" + present + " AND NOT EXISTS (SELECT 1 FROM " +
              parentTable + " p WHERE " + matches + ")"};
}

// The number of violating rows, or the server's refusal of the count.
Result<Result<std::int64_t>> countViolations(const platform::Context& ctx, pgclient::Connection& conn,
                                             const std::string& sql) {
  // PostgreSQL refuses every further statement in a transaction after an error until it is rolled
  // back to a savepoint, so the count is fenced in.
  QARN_TRY(conn.Exec(ctx, "SAVEPOINT _zem_backup_key"));
  auto row = QueryRow(ctx, conn, sql);
  if (!row) {
    // Without an SQLSTATE the error is not the server's verdict on the query. It goes into the
    // outer result and ends the publish, while a refusal goes into the inner one and costs only
    // this key.
    if (row.error().sqlstate().empty()) return platform::Fail(row.error());
    // ROLLBACK TO keeps the savepoint defined; a later SAVEPOINT of the same name simply hides it
    // until the transaction ends.
    QARN_TRY(conn.Exec(ctx, "ROLLBACK TO SAVEPOINT _zem_backup_key"));
    return Result<std::int64_t>(platform::Fail(row.error()));
  }
  QARN_TRY(conn.Exec(ctx, "RELEASE SAVEPOINT _zem_backup_key"));
  return Result<std::int64_t>(row->empty() ? 0 : IntegerOf(row->front(), 0));
}

}  // namespace

Result<void> CreateForeignKeys(const platform::Context& ctx, pgclient::Connection& conn, const pgstore::Store& store,
                               const PublishPlan& plan,
                               const std::map<std::string, std::vector<std::string>>& columns,
                               std::vector<PublishedTable>& published,
                               std::vector<sqlitesource::Omission>& notCarried) {
  std::set<std::string> names;
  for (const TablePlan& table : plan.Tables) {
    const auto target = std::ranges::find(published, table.Source, &PublishedTable::Source);
    // A planned table that was not published has nothing to alter, so its keys are passed over
    // without an entry in notCarried.
    if (target == published.end()) continue;
    for (const sqlitesource::ForeignKey& key : table.ForeignKeys) {
      const KeySQL sql = keySQL(store, table.Source, key, columns, names);
      const auto refused = [&](const platform::Error& error) {
        notCarried.push_back({sql.Name, "foreign key", table.Source,
                              platform::Sprintf("the key to table %q is not carried: %s", {sql.Parent, error.message()})});
      };
      // The key validated as it is created: one pass over the rows when
      // none violates it, the usual case; the count only when some do.
      QARN_ASSIGN_OR_RETURN(auto created, TryStatement(ctx, conn, sql.Create));
      std::int64_t violations = 0;
      std::string create = sql.Create;
      // Only this SQLSTATE means that existing rows break the key. Other refusals, such as a
      // parent without a unique index, would not be cured by NOT VALID and go straight to
      // notCarried.
      if (!created && created.error().sqlstate() == kForeignKeyViolation) {
        QARN_ASSIGN_OR_RETURN(auto counted, countViolations(ctx, conn, sql.Violations));
        if (!counted) {
          refused(counted.error());
          continue;
        }
        violations = *counted;
        // Strict keys stop here, after the count, so that the error can state the number of rows.
        if (plan.StrictKeys) {
          return platform::Fail(platform::Errorf("foreign key %q of table %q: %d rows violate it (--strict-keys)",
                                                 {sql.Name, table.Source, violations}));
        }
        // NOT VALID skips the check of existing rows, so the same key can now succeed. The new
        // outcome replaces `created`, and a second refusal is caught by the test below.
        create += " NOT VALID";
        QARN_ASSIGN_OR_RETURN(created, TryStatement(ctx, conn, create));
      }
      if (!created) {
        refused(created.error());
        continue;
      }
      // Records the statement that actually succeeded, with NOT VALID if it was needed; violations
      // is 0 for a key validated at once.
      target->ForeignKeys.push_back({sql.Name, sql.Parent, create, violations});
    }
  }
  return {};
}

}  // namespace qarnstage
