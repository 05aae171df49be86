/*
 * Works out, without asking a server, what publishing should make of each table, from the SQLite
 * details, the index objects and the command line choices. PlanPublish parses every type request
 * against all the tables first, so a bad request ends the planning before any table is planned.
 * Then, table by table, planTable collects the column targets and constant defaults while
 * listOmissions names what stays behind. Both put a default to ConstantOf, so the DEFAULT of a
 * column that is not generated ends up either in the plan or among the omissions, not in both.
 */
#include "cmd/qarn-stage/publish_plan.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/platform/format.h"
#include "internal/sqlitesource/names.h"

namespace qarnstage {
namespace {

using platform::Errorf;
using platform::Fail;
using platform::Result;
using sqlitesource::Omission;
using sqlitesource::TableDetails;

// One parsed request. Table and Column hold the spelling of the table details, not that of the
// request, which is what lets planTable match them with a plain ==.
struct AskedType {
  std::string Table, Column, Type;
};

// "TABLE.COLUMN=PGTYPE" against the tables: the table is the longest name
// that, with a dot, begins the text before the last "=".
Result<AskedType> parseAsked(const std::string& request, const std::vector<TableDetails>& details) {
  const std::size_t equals = request.rfind('=');
  if (equals == std::string::npos) return Fail(Errorf("--type %q: TABLE.COLUMN=PGTYPE expected", {request}));
  const std::string target = request.substr(0, equals);
  AskedType asked{.Type = request.substr(equals + 1)};
  // The type is checked before the column is looked for, so a request that is wrong in both is
  // reported for its type.
  if (auto checked = CheckTypeName(asked.Type); !checked) return Fail(Errorf("--type %q: %w", {request, checked.error()}));
  for (const TableDetails& table : details) {
    // The size test must come first: it keeps the index of the dot inside `target`, and it leaves
    // at least the dot after the table's name.
    if (target.size() <= table.Table.size() || target[table.Table.size()] != '.' ||
        !sqlitesource::SameName(target.substr(0, table.Table.size()), table.Table))
      continue;
    const std::string column = target.substr(table.Table.size() + 1);
    const auto found = std::ranges::find_if(
        table.Columns, [&](const sqlitesource::ColumnDetail& c) { return sqlitesource::SameName(c.Name, column); });
    // A table is a candidate only if it has the column. With tables "a" and "a.b", the request
    // "a.b.c=..." means column "c" of "a.b" if there is one, and otherwise column "b.c" of "a".
    // The length test lets the longer table name win in whichever order the tables come.
    if (found != table.Columns.end() && table.Table.size() >= asked.Table.size()) {
      asked.Table = table.Table;
      asked.Column = found->Name;
    }
  }
  if (asked.Table.empty()) return Fail(Errorf("--type %q: no such column among the tables", {request}));
  return asked;
}

Omission omission(const TableDetails& table, std::string name, std::string type, std::string reason) {
  return {std::move(name), std::move(type), table.Table, std::move(reason)};
}

// The unique indexes of `table` that fold the case of `column`.
std::vector<std::string> foldingUniqueIndexes(const std::vector<protocol::SchemaObject>& indexes,
                                              const std::string& table, const std::string& column) {
  std::vector<std::string> names;
  for (const protocol::SchemaObject& index : indexes) {
    // Descriptor.Index may be unset, so it is tested before Unique is read through it.
    if (index.TableName != table || !index.Descriptor.Index || !index.Descriptor.Index->Unique) continue;
    for (const protocol::IndexKey& key : index.Descriptor.Index->Keys) {
      if (key.Transform == "ascii_casefold" && sqlitesource::SameName(key.Column, column)) names.push_back(index.Name);
    }
  }
  return names;
}

// The reason shown for a collation that is lost. Only NOCASE looks at `unique`: the folding
// survives in those indexes although queries on the column no longer fold, and the text says both
// so that neither comes as a surprise.
std::string collationReason(const sqlitesource::ColumnDetail& column, const std::vector<std::string>& unique) {
  if (!sqlitesource::SameName(column.Collation, "NOCASE")) {
    return "COLLATE " + column.Collation + " is not carried: PostgreSQL compares the column's text byte for byte";
  }
  std::string reason = "COLLATE NOCASE is not carried: equality, ordering and LIKE in queries compare exactly";
  if (!unique.empty()) {
    std::string names;
    for (const std::string& name : unique) names += (names.empty() ? "" : ", ") + name;
    reason += "; the unique index " + names + " still folds ASCII case";
  }
  return reason;
}

void listOmissions(const TableDetails& table, const std::vector<protocol::SchemaObject>& indexes,
                   std::vector<Omission>& out) {
  for (const sqlitesource::CheckConstraint& check : table.Checks) {
    // A check without a name is listed under its expression, as in "CHECK (x > 0)", because
    // omissions are sorted and reported by name.
    const std::string name = check.Name.empty() ? "CHECK (" + check.Expression + ")" : check.Name;
    std::string reason = "CHECK (" + check.Expression + ") is not carried";
    if (!check.Column.empty()) reason += platform::Sprintf(" (on column %q)", {check.Column});
    out.push_back(omission(table, name, "check constraint", std::move(reason)));
  }
  for (const sqlitesource::ColumnDetail& column : table.Columns) {
    // The three tests are independent, so one column can give several omissions, for example a
    // generated column that also has a collation.
    if (column.Generated) {
      out.push_back(omission(table, column.Name, "generated column",
                             "its values are carried as plain values; its expression is not"));
    }
    if (!sqlitesource::SameName(column.Collation, "BINARY")) {
      out.push_back(omission(table, column.Name, "collation",
                             collationReason(column, foldingUniqueIndexes(indexes, table.Table, column.Name))));
    }
    // This mirrors the condition under which planTable accepts a default. The two must change
    // together, or a default could be dropped without being listed.
    if (column.Default && !column.Generated && !ConstantOf(column.Name, *column.Default)) {
      out.push_back(omission(table, column.Name, "default",
                             "DEFAULT " + *column.Default + " is not carried: only constants are"));
    }
  }
}

// Gives a column at most one target; a column without an entry in Targets asks for no native type.
// The row id column, the sequence, the foreign keys and the key directions are copied from the
// details as they are.
TablePlan planTable(const TableDetails& table, const PublishChoices& choices, const std::vector<AskedType>& asked) {
  TablePlan plan{.Source = table.Table,
                 .IdentityColumn = table.RowIDColumn,
                 .Sequence = table.Sequence,
                 .ForeignKeys = table.ForeignKeys,
                 .DescendingKeys = table.DescendingKeys};
  for (const sqlitesource::ColumnDetail& column : table.Columns) {
    // When a column is asked for more than once, the first request in command line order is the
    // one used.
    const auto request = std::ranges::find_if(
        asked, [&](const AskedType& a) { return a.Table == table.Table && a.Column == column.Name; });
    // A column with a collation compares as text in SQLite (and its index
    // keys may fold case): it stays text unless asked otherwise.
    const bool native =
        !choices.Exact && column.Name != table.RowIDColumn && sqlitesource::SameName(column.Collation, "BINARY");
    // An explicit request is looked at before `native`, so it holds even with Exact, for the row
    // id column and for a column with a collation.
    if (request != asked.end()) {
      plan.Targets.push_back({column.Name, {NativeKind::Asked, request->Type}});
    } else if (auto target = TargetForDeclaredType(column.DeclaredType, choices.Jsonb); target && native) {
      plan.Targets.push_back({column.Name, *target});
    }
    if (column.Default && !column.Generated) {
      if (auto constant = ConstantOf(column.Name, *column.Default)) plan.Defaults.push_back(*constant);
    }
  }
  return plan;
}

}  // namespace

// Strips outer parentheses, then tries a number, a quoted string and the keywords. "((0))" gives
// the literal 0, and "'it''s'" gives the literal it's. The stripping does not check that the two
// parentheses belong together: "(1)+(2)" becomes "1)+(2", which matches no pattern and so is no
// constant.
std::optional<ConstantDefault> ConstantOf(const std::string& column, const std::string& expression) {
  using Kind = ConstantDefault::Kind;
  // Accepts forms such as "-5", "5.", ".5" and "1e-3". A hexadecimal "0x10" does not match and is
  // therefore listed as not carried.
  static const RE2 number(R"([+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)");
  static const RE2 string(R"('((?:[^']|'')*)')");
  std::string text = expression;
  // SQLite keeps the parentheses of "DEFAULT (0)" in the text.
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
  std::string inner;
  if (RE2::FullMatch(text, number)) return ConstantDefault{column, Kind::Literal, text};
  // `inner` is the text between the outer quotes, with quotes still doubled until the replacement.
  // A quoted 'NULL' is caught here as text, while the bare word becomes Kind::Null below.
  if (RE2::FullMatch(text, string, &inner)) {
    RE2::GlobalReplace(&inner, "''", "'");
    return ConstantDefault{column, Kind::Literal, inner};
  }
  if (sqlitesource::SameName(text, "NULL")) return ConstantDefault{column, Kind::Null, ""};
  // SQLite's TRUE and FALSE are the integers 1 and 0, so the literal is written as a number.
  if (sqlitesource::SameName(text, "TRUE")) return ConstantDefault{column, Kind::Literal, "1"};
  if (sqlitesource::SameName(text, "FALSE")) return ConstantDefault{column, Kind::Literal, "0"};
  if (sqlitesource::SameName(text, "CURRENT_TIMESTAMP")) return ConstantDefault{column, Kind::CurrentTimestamp, ""};
  if (sqlitesource::SameName(text, "CURRENT_DATE")) return ConstantDefault{column, Kind::CurrentDate, ""};
  if (sqlitesource::SameName(text, "CURRENT_TIME")) return ConstantDefault{column, Kind::CurrentTime, ""};
  return std::nullopt;
}

// Sorts the whole list again, so `list` need not be in order beforehand. The sort is stable:
// omissions of the same name keep their order, those already in `list` first. `more` must be
// another vector, since its iterators are read while `list` grows.
void AddOmissions(std::vector<Omission>& list, const std::vector<Omission>& more) {
  list.insert(list.end(), more.begin(), more.end());
  std::ranges::stable_sort(list, {}, &Omission::Name);
}

// NotCarried comes out grouped by table, in the order of the details; it is AddOmissions that
// brings a list into name order.
Result<PublishPlan> PlanPublish(const std::vector<TableDetails>& details,
                                const std::vector<protocol::SchemaObject>& indexes, const PublishChoices& choices) {
  std::vector<AskedType> asked;
  for (const std::string& request : choices.Types) {
    QARN_ASSIGN_OR_RETURN(AskedType type, parseAsked(request, details));
    asked.push_back(std::move(type));
  }
  PublishPlan plan{.KeepSystemColumns = choices.KeepSystemColumns, .StrictKeys = choices.StrictKeys};
  for (const TableDetails& table : details) {
    plan.Tables.push_back(planTable(table, choices, asked));
    listOmissions(table, indexes, plan.NotCarried);
  }
  return plan;
}

}  // namespace qarnstage
