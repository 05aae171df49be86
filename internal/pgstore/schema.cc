/*
 * Turns index and view descriptors into PostgreSQL DDL text, building each statement from parts
 * that are quoted or checked on the way. createIndexSQL renders keys and predicates through small
 * helpers; createViewSQL sends its columns, join conditions and filter through
 * compileViewExpression, which walks the tree by mutual recursion of compileAt and compileForm.
 * Nothing is shared between calls, and the first error ends the compilation. The order of the
 * checks decides which error is reported when a descriptor has several faults.
 */
#include "internal/pgstore/schema.h"

#include <cstddef>
#include <optional>
#include <vector>

#include "internal/pgstore/names.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace pgstore {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

// Bounds the recursion of compileAt and compileForm, and with it the call stack a descriptor can
// use up.
constexpr int kMaxExpressionDepth = 1000;

// What QuoteIdentifier makes of an empty name or one of NUL bytes only; PostgreSQL refuses it.
constexpr std::string_view kEmptyIdentifier = "\"\"";

// QuoteIdentifier(name), or none when that is kEmptyIdentifier.
std::optional<std::string> quotedName(std::string_view name) {
  std::string quoted = QuoteIdentifier(name);
  if (quoted == kEmptyIdentifier) return std::nullopt;
  return quoted;
}

// The quoted physical name of a source table or object; none as quotedName.
std::optional<std::string> quotedPhysicalName(std::string_view source) {
  // Tables, indexes and views are named through physicalName; columns and aliases go straight to
  // quotedName and keep their source names.
  return quotedName(physicalName(source));
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// --- index ---

Result<std::string> indexKey(const protocol::IndexKey& key) {
  const bool casefold = key.Transform == "ascii_casefold";
  if (!casefold && key.Transform != "identity") {
    return Fail(Errorf("unsupported index transform %q", {key.Transform}));
  }
  const std::optional<std::string> column = quotedName(key.Column);
  if (!column) return Fail("index key has no column");
  if (!casefold) return *column;
  // translate maps just the 26 ASCII letters, whatever the collation, where lower() would follow
  // the locale: "ÀB" becomes "Àb". As a function call it can stand as an index key without
  // parentheses of its own.
  return "translate(" + *column + ", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')";
}

Result<std::string> indexPredicate(const protocol::IndexPredicate& predicate) {
  std::string_view symbol;
  if (predicate.Operator == "eq") {
    symbol = "=";
  } else if (predicate.Operator == "ne") {
    symbol = "<>";
  } else {
    return Fail(Errorf("unsupported index predicate %q", {predicate.Operator}));
  }
  if (predicate.Value.Type != "text") {
    return Fail(Errorf("unsupported index literal type %q", {predicate.Value.Type}));
  }
  const std::optional<std::string> column = quotedName(predicate.Column);
  if (!column) return Fail("index predicate has no column");
  // For column kind, operator ne and value x this gives "kind" <> 'x'. A row whose column is NULL
  // satisfies neither operator, so the partial index leaves it out.
  return *column + " " + std::string(symbol) + " " + quoteLiteral(predicate.Value.Value);
}

// --- expressions ---

using Operands = std::vector<std::string>;

// One operator: its name in the descriptor, its operand count, and the function that puts the
// compiled operands together. render indexes its operands unchecked, so arity must cover the
// highest index it uses.
struct Form {
  std::string_view op;
  std::size_t arity;
  std::string (*render)(const Operands& a);
};

// Operators put parentheses around their own result, so an operand can be inserted anywhere
// without regard to precedence. An "and" of an eq and an is_null gives (("t"."a" = 'x') AND
// ("t"."b" IS NULL)).
constexpr Form kForms[] = {
    {"eq", 2, [](const Operands& a) { return "(" + a[0] + " = " + a[1] + ")"; }},
    {"ne", 2, [](const Operands& a) { return "(" + a[0] + " <> " + a[1] + ")"; }},
    {"and", 2, [](const Operands& a) { return "(" + a[0] + " AND " + a[1] + ")"; }},
    {"coalesce", 2, [](const Operands& a) { return "COALESCE(" + a[0] + "," + a[1] + ")"; }},
    {"is_null", 1, [](const Operands& a) { return "(" + a[0] + " IS NULL)"; }},
    {"if", 3,
     [](const Operands& a) {
       // A NULL condition counts as not true in CASE, so it selects a[2].
       return "(CASE WHEN " + a[0] + " THEN " + a[1] + " ELSE " + a[2] + " END)";
     }},
    {"json_text_array_contains", 2,
     [](const Operands& a) {
       // Unpacks the jsonb array a[0] into text rows and looks for one equal to a[1]. An empty or
       // NULL array yields no rows, hence false rather than NULL. The alias carries the prefix of
       // generated names because it would hide an outer alias of the same name inside a[1].
       return "EXISTS(SELECT 1 FROM jsonb_array_elements_text(" + a[0] +
              ") AS _zem_backup_json_member(value) WHERE _zem_backup_json_member.value=" + a[1] +
              ")";
     }},
};

Result<std::string> compileLiteral(const protocol::Expression& expression) {
  if (!expression.Literal.has_value()) return Fail("literal expression is missing value");
  const protocol::Literal& literal = *expression.Literal;
  if (literal.Type == "text") return quoteLiteral(literal.Value);
  if (literal.Type == "integer") {
    // The number goes into the statement without quotes, so text that does not parse as a 64-bit
    // integer is refused. What passes is copied as spelled, not reformatted.
    if (!platform::ParseInt(literal.Value, 64).has_value()) return Fail("invalid integer literal");
    return literal.Value;
  }
  return Fail(Errorf("unsupported literal type %q", {literal.Type}));
}

// Declared ahead because compileForm and compileAt call each other.
Result<std::string> compileAt(const protocol::Expression& expression, int depth);

Result<std::string> compileForm(const Form& form, const protocol::Expression& expression,
                                int depth) {
  // Must come before render, which reads a fixed number of operands: an "if" with two arguments
  // would make it read a[2] past the end.
  if (expression.Args.size() != form.arity) {
    return Fail(Errorf("expression %q expects %d arguments", {expression.Op, form.arity}));
  }
  Operands operands;
  operands.reserve(form.arity);
  for (const protocol::Expression& arg : expression.Args) {
    // Arguments compile from left to right, each one level deeper than this node; the first to
    // fail ends the whole expression.
    QARN_ASSIGN_OR_RETURN(std::string text, compileAt(arg, depth + 1));
    operands.push_back(std::move(text));
  }
  return form.render(operands);
}

Result<std::string> compileAt(const protocol::Expression& expression, int depth) {
  // The root enters at depth 1, so level 1000 still compiles and level 1001 fails.
  if (depth > kMaxExpressionDepth) {
    return Fail(Errorf("view expression nests deeper than %d levels", {kMaxExpressionDepth}));
  }
  if (expression.Op == "column") {
    // The table is quoted as given, without physicalName or schema, so it has to be an alias set
    // by the view's source or one of its joins. Whether that alias exists is not checked here.
    const std::optional<std::string> table = quotedName(expression.Table);
    const std::optional<std::string> column = quotedName(expression.Column);
    if (!table || !column) return Fail("invalid column expression");
    return *table + "." + *column;
  }
  if (expression.Op == "literal") return compileLiteral(expression);
  for (const Form& form : kForms) {
    if (expression.Op == form.op) return compileForm(form, expression, depth);
  }
  return Fail(Errorf("unsupported view expression %q", {expression.Op}));
}

// --- view ---

// "<table> AS <alias>" of a view's source or join; none when either would be "".
std::optional<std::string> tableReference(std::string_view quotedSchema,
                                          const protocol::TableReference& reference) {
  const std::optional<std::string> table = quotedPhysicalName(reference.Table);
  const std::optional<std::string> alias = quotedName(reference.Alias);
  if (!table || !alias) return std::nullopt;
  return std::string(quotedSchema) + "." + *table + " AS " + *alias;
}

Result<std::string> viewJoin(std::string_view quotedSchema, const protocol::SchemaObject& object,
                             const protocol::ViewJoin& join) {
  if (join.Kind != "left") return Fail(Errorf("unsupported view join kind %q", {join.Kind}));
  const std::optional<std::string> table = tableReference(quotedSchema, join.Table);
  if (!table) return Fail("view has invalid join table");
  Result<std::string> on = compileViewExpression(join.On);
  if (!on.has_value()) return Fail(Errorf("compile view %q join: %w", {object.Name, on.error()}));
  // The leading space lets createViewSQL append joins directly after the source table and after
  // one another.
  return " LEFT JOIN " + *table + " ON " + *on;
}

}  // namespace

std::string quoteLiteral(std::string_view value) {
  const bool escaped = value.find('\\') != std::string_view::npos;
  std::string out;
  out.reserve(value.size() + 3);
  if (escaped) out += 'E';
  out += '\'';
  for (char c : value) {
    // Doubles a quote in either form, but a backslash only in the escape form: it's becomes
    // 'it''s', and a\b becomes E'a\\b'.
    if (c == '\'' || (escaped && c == '\\')) out += c;
    out += c;
  }
  out += '\'';
  return out;
}

Result<std::string> createIndexSQL(std::string_view schema, const protocol::SchemaObject& object) {
  if (object.ObjectType != "index" || !object.Descriptor.Index.has_value()) {
    return Fail("not an index schema object");
  }
  const protocol::IndexDescriptor& index = *object.Descriptor.Index;
  if (index.Keys.empty()) return Fail("index has no keys");
  std::vector<std::string> keys;
  for (const protocol::IndexKey& key : index.Keys) {
    QARN_ASSIGN_OR_RETURN(std::string text, indexKey(key));
    keys.push_back(std::move(text));
  }
  std::vector<std::string> predicates;
  for (const protocol::IndexPredicate& predicate : index.Predicates) {
    QARN_ASSIGN_OR_RETURN(std::string text, indexPredicate(predicate));
    predicates.push_back(std::move(text));
  }
  const std::optional<std::string> name = quotedPhysicalName(object.Name);
  if (!name) return Fail("index has no name");
  const std::optional<std::string> table = quotedPhysicalName(object.TableName);
  if (!table) return Fail("index has no table name");
  const std::string quotedSchema = QuoteIdentifier(schema);
  if (quotedSchema == kEmptyIdentifier) return Fail("target schema has no name");
  std::string sql = index.Unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  // The index name takes no schema: PostgreSQL puts an index in the schema of its table and
  // refuses a qualified name here.
  sql += *name + " ON " + quotedSchema + "." + *table;
  sql += " (" + joined(keys, ",") + ")";
  // Each predicate is a single comparison, so AND can join them without parentheses. With no
  // predicates the index covers the whole table.
  if (!predicates.empty()) sql += " WHERE " + joined(predicates, " AND ");
  return sql;
}

Result<std::string> createViewSQL(std::string_view schema, const protocol::SchemaObject& object) {
  if (object.ObjectType != "view" || !object.Descriptor.View.has_value()) {
    return Fail("not a view schema object");
  }
  const protocol::ViewDescriptor& view = *object.Descriptor.View;
  std::vector<std::string> columns;
  for (const protocol::ViewColumn& column : view.Columns) {
    Result<std::string> text = compileViewExpression(column.Expression);
    if (!text.has_value()) {
      return Fail(Errorf("compile view %q column %q: %w", {object.Name, column.Name, text.error()}));
    }
    const std::optional<std::string> name = quotedName(column.Name);
    if (!name) return Fail("view column has no name");
    columns.push_back(*text + " AS " + *name);
  }
  if (columns.empty()) return Fail("view has no projected columns");
  // Needed already for the source and the joins, but tested for emptiness after the filter, so a
  // faulty join is reported ahead of a missing schema name.
  const std::string quotedSchema = QuoteIdentifier(schema);  // checked last
  const std::optional<std::string> from = tableReference(quotedSchema, view.From);
  if (!from) return Fail("view has invalid source table");
  std::string joins;
  // Joins keep the descriptor's order, since a join condition may refer to aliases introduced
  // before it.
  for (const protocol::ViewJoin& join : view.Joins) {
    QARN_ASSIGN_OR_RETURN(std::string text, viewJoin(quotedSchema, object, join));
    joins += text;
  }
  // The WHERE clause is always written, so each view needs a filter expression that compiles, even
  // one meant to keep all rows.
  Result<std::string> where = compileViewExpression(view.Where);
  if (!where.has_value()) {
    return Fail(Errorf("compile view %q where: %w", {object.Name, where.error()}));
  }
  const std::optional<std::string> name = quotedPhysicalName(object.Name);
  if (!name) return Fail("view has no name");
  if (quotedSchema == kEmptyIdentifier) return Fail("target schema has no name");
  return "CREATE VIEW " + quotedSchema + "." + *name + " AS SELECT " + joined(columns, ",") + " FROM " +
         *from + joins + " WHERE " + *where;
}

Result<std::string> compileViewExpression(const protocol::Expression& expression) {
  // Each column, join condition and filter starts again at level 1, so the depth limit applies to
  // one expression, not to the view as a whole.
  return compileAt(expression, 1);
}

}  // namespace pgstore
