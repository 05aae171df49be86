/*
 * Pins the exact SQL text, or the exact error message, that the index, view, expression and
 * literal compilers give, without a database. Small builders assemble schema objects, most cases
 * change one detail of an object that would compile, and outcome() turns the result into one
 * string to compare. Cases with two faults at once fix the order of the checks, because only the
 * first fault found may be reported. Further tests put empty and NUL-filled names into each role a
 * name can have, and check that wrapped view errors keep their cause.
 */
#include "internal/pgstore/schema.h"
#include "tests/support/expressions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pgstore {
namespace {

using protocol::Expression;
using protocol::IndexDescriptor;
using protocol::IndexKey;
using protocol::IndexPredicate;
using protocol::SchemaObject;
using protocol::TableReference;
using protocol::ViewColumn;
using protocol::ViewDescriptor;
using protocol::ViewJoin;

// "ok: <sql>" or "error: <message>", so that a case states its whole outcome.
std::string outcome(const platform::Result<std::string>& result) {
  // The prefix keeps the two outcomes apart, so an error whose text looks like SQL can't pass for
  // a success.
  return result.has_value() ? "ok: " + *result : "error: " + result.error().message();
}

// PostgreSQL keeps at most 63 bytes of an identifier. 64 is thus the shortest length that has to
// be replaced and 63 the longest that stays; the two letters show that different long names get
// different replacements.
const std::string kA64(64, 'a');
const std::string kA63(63, 'a');
const std::string kB64(64, 'b');

// --- expression builders ---

using testsupport::col;
using testsupport::integer;
using testsupport::literal;
using testsupport::op;
using testsupport::text;

// The empty table name is what makes it fail. Cases put it where the compiler must not look, or
// behind an earlier fault that has to be reported first.
const Expression kBroken = col("", "x");  // fails with "invalid column expression"

// --- quoteLiteral ---

TEST(QuoteLiteral, DoublesQuotesAndEscapesBackslashes) {
  // A single quote is doubled in every value. A backslash also switches the literal to the E''
  // form, where it is doubled too: the three characters a\b become E'a\\b'. Other bytes pass
  // unchanged, line breaks and NUL included. The NUL case gives explicit lengths, 3 bytes in and 5
  // out with the quotes, since a plain C string would end at the NUL.
  static const struct Case {
    std::string value;
    std::string want;
  } kCases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "'it''s'"},
      {"x'; DROP TABLE users; --", "'x''; DROP TABLE users; --'"},
      {"''", "''''''"},
      {"line\nbreak", "'line\nbreak'"},
      {std::string("a\0b", 3), std::string("'a\0b'", 5)},
      {"a\\b", "E'a\\\\b'"},
      {"\\", "E'\\\\'"},
      {"\\'; DROP TABLE x; --", "E'\\\\''; DROP TABLE x; --'"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(quoteLiteral(c.value), c.want) << c.value;
  }
}

// --- index compiler ---

IndexKey key(std::string column, std::string transform) {
  return {.Column = std::move(column), .Transform = std::move(transform)};
}

// All four arguments are strings, so swapped ones still compile; the order is column, operator,
// literal type, literal value. Nothing is checked here, which lets cases pass operators and types
// the compiler refuses.
IndexPredicate pred(std::string column, std::string op, std::string type, std::string value) {
  return {.Column = std::move(column),
          .Operator = std::move(op),
          .Value = {.Type = std::move(type), .Value = std::move(value)}};
}

// Sets both things that make an object an index, the type name and the index descriptor. The
// compiler wants the two together, and cases below take away one at a time.
SchemaObject indexObject(std::string name, std::string table, bool unique,
                         std::vector<IndexKey> keys, std::vector<IndexPredicate> predicates) {
  SchemaObject object;
  object.Name = std::move(name);
  object.ObjectType = "index";
  object.TableName = std::move(table);
  object.Descriptor.Index =
      IndexDescriptor{.Unique = unique, .Keys = std::move(keys), .Predicates = std::move(predicates)};
  return object;
}

// The fixed names explain why most accepted cases start with CREATE INDEX "ix" and name the table
// "t".
SchemaObject simpleIndex(std::vector<IndexKey> keys, std::vector<IndexPredicate> predicates) {
  return indexObject("ix", "t", false, std::move(keys), std::move(predicates));
}

// Works on its own copy and leaves the descriptor in place, so a refusal can only be due to the
// type name.
SchemaObject withType(SchemaObject object, std::string type) {
  object.ObjectType = std::move(type);
  return object;
}

// The counterpart of withType: the type name stays and the descriptors go, so a refusal can only
// be due to the missing descriptor.
SchemaObject withoutDescriptors(SchemaObject object) {
  object.Descriptor = {};
  return object;
}

TEST(CreateIndexSQL, CompilesOrRefusesInOrder) {
  // Index name, table and key column each contain a double quote and the predicate value a single
  // one. The expected SQL doubles each of them, so the text after the quote stays inside the
  // identifier or literal.
  const SchemaObject fixture =
      indexObject("idx\"; DROP SCHEMA public; --", "table\"name", true,
                  {key("column\"name", "identity")},
                  {pred("status", "eq", "text", "x'; DROP TABLE users; --")});
  const IndexKey a = key("a", "identity");
  // Still carries its index descriptor; the type name alone must get it refused.
  SchemaObject asView = fixture;
  asView.ObjectType = "view";

  // The order these cases fix is: type and descriptor, then at least one key, then the keys, then
  // the predicates. Within a key the transform is checked before the column, within a predicate
  // the operator, then the literal type, then the column. So a key with the transform "lower" and
  // an empty column reports the transform. Type names, transforms and operators match by exact
  // case. Index and table names that are too long or start with _zem_backup_ become src_ and 32
  // hex digits, while a 64-byte column name is written as it is.
  static const struct Case {
    std::string name;
    std::string schema;
    SchemaObject object;
    std::string want;
  } kCases[] = {
      {"quoting fixture", "qarn_backup", fixture,
       R"(ok: CREATE UNIQUE INDEX "idx""; DROP SCHEMA public; --" ON "qarn_backup"."table""name" ("column""name") WHERE "status" = 'x''; DROP TABLE users; --')"},
      {"two keys, two predicates", "s",
       simpleIndex({key("a", "ascii_casefold"), key("b", "identity")},
                   {pred("c", "ne", "text", "1"), pred("d", "eq", "text", "y")}),
       R"(ok: CREATE INDEX "ix" ON "s"."t" (translate("a", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'),"b") WHERE "c" <> '1' AND "d" = 'y')"},
      {"no predicates", "s", simpleIndex({a}, {}), R"(ok: CREATE INDEX "ix" ON "s"."t" ("a"))"},
      {"backslash in literal", "s", simpleIndex({a}, {pred("c", "eq", "text", "a\\'b")}),
       R"(ok: CREATE INDEX "ix" ON "s"."t" ("a") WHERE "c" = E'a\\''b')"},
      {"long names hashed", "s", indexObject(kA64, kB64, false, {key(kA64, "identity")}, {}),
       R"(ok: CREATE INDEX "src_ffe054fe7ae0cb6dc65c3af9b61d5209" ON "s"."src_a0fab1377f49a759b57f63318262ebe8" ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"))"},
      {"reserved prefix hashed, 63 bytes kept", "s",
       indexObject("_zem_backup_x", kA63, false, {a}, {}),
       R"(ok: CREATE INDEX "src_31d101da65f6b3097da402be5216e266" ON "s".")" + kA63 + R"(" ("a"))"},
      {"upper-case type", "s", withType(simpleIndex({a}, {}), "INDEX"),
       "error: not an index schema object"},
      {"view type", "s", asView, "error: not an index schema object"},
      {"no descriptor", "s", withoutDescriptors(simpleIndex({a}, {})),
       "error: not an index schema object"},
      {"no keys", "s", simpleIndex({}, {}), "error: index has no keys"},
      {"no keys before bad predicate", "s", simpleIndex({}, {pred("c", "EQ", "text", "")}),
       "error: index has no keys"},
      {"empty transform", "s", simpleIndex({key("a", "")}, {}),
       R"(error: unsupported index transform "")"},
      {"transform case", "s", simpleIndex({key("a", "Identity")}, {}),
       R"(error: unsupported index transform "Identity")"},
      {"first bad key wins", "s", simpleIndex({a, key("b", "lower"), key("c", "upper")}, {}),
       R"(error: unsupported index transform "lower")"},
      {"bad key before bad predicate", "s",
       simpleIndex({key("a", "lower")}, {pred("c", "EQ", "text", "")}),
       R"(error: unsupported index transform "lower")"},
      {"casefold key, bad operator", "s",
       simpleIndex({key("a", "ascii_casefold")}, {pred("c", "EQ", "text", "")}),
       R"(error: unsupported index predicate "EQ")"},
      {"empty operator", "s", simpleIndex({a}, {pred("c", "", "text", "")}),
       R"(error: unsupported index predicate "")"},
      {"integer literal", "s", simpleIndex({a}, {pred("c", "ne", "integer", "1")}),
       R"(error: unsupported index literal type "integer")"},
      {"padded literal type", "s", simpleIndex({a}, {pred("c", "eq", " text", "1")}),
       R"(error: unsupported index literal type " text")"},
      {"operator before literal type", "s", simpleIndex({a}, {pred("c", "gt", "real", "1")}),
       R"(error: unsupported index predicate "gt")"},
      {"first bad predicate wins", "s",
       simpleIndex({a}, {pred("c", "eq", "text", ""), pred("d", "lt", "text", ""),
                         pred("e", "gt", "text", "")}),
       R"(error: unsupported index predicate "lt")"},
      {"empty key column", "s", simpleIndex({key("", "identity")}, {}),
       "error: index key has no column"},
      {"transform before empty key column", "s", simpleIndex({key("", "lower")}, {}),
       R"(error: unsupported index transform "lower")"},
      {"empty predicate column", "s", simpleIndex({a}, {pred("", "eq", "text", "")}),
       "error: index predicate has no column"},
      {"literal type before empty predicate column", "s",
       simpleIndex({a}, {pred("", "eq", "blob", "")}),
       R"(error: unsupported index literal type "blob")"},
  };
  // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; the case name
  // tells them apart.
  for (const Case& c : kCases) {
    EXPECT_EQ(outcome(createIndexSQL(c.schema, c.object)), c.want) << c.name;
  }
}

// Names that QuoteIdentifier writes as the zero-length identifier "".
const std::string kEmptyWrittenNames[] = {"", std::string(1, '\0'), std::string(2, '\0'), std::string(63, '\0')};

// Each role is tried with each empty-written name, 24 objects in all, and each object has just
// that one name broken. The longest name is 63 NUL bytes, because one more byte would have an
// index or table name hashed instead of refused.
TEST(CreateIndexSQL, RefusesEveryNameWrittenEmpty) {
  // The lambdas capture nothing and so convert to plain function pointers. The plain key role
  // changes the second key, which shows that the check goes past the first; the casefold role
  // replaces the first, where the column would end up inside translate().
  static const struct Role {
    const char* name;
    void (*set)(std::string& schema, SchemaObject& object, const std::string& value);
    const char* error;
  } kRoles[] = {
      {"key column", [](std::string&, SchemaObject& o, const std::string& v) { o.Descriptor.Index->Keys[1].Column = v; },
       "index key has no column"},
      {"casefold key column",
       [](std::string&, SchemaObject& o, const std::string& v) {
         o.Descriptor.Index->Keys[0] = key(v, "ascii_casefold");
       },
       "index key has no column"},
      {"predicate column",
       [](std::string&, SchemaObject& o, const std::string& v) { o.Descriptor.Index->Predicates[0].Column = v; },
       "index predicate has no column"},
      {"index name", [](std::string&, SchemaObject& o, const std::string& v) { o.Name = v; }, "index has no name"},
      {"indexed table", [](std::string&, SchemaObject& o, const std::string& v) { o.TableName = v; },
       "index has no table name"},
      {"schema", [](std::string& s, SchemaObject&, const std::string& v) { s = v; }, "target schema has no name"},
  };
  for (const Role& role : kRoles) {
    for (const std::string& value : kEmptyWrittenNames) {
      // Built afresh for each pair, since the setter overwrites it. A reused object would keep the
      // empty name of an earlier role and could fail with that role's error.
      std::string schema = "s";
      SchemaObject object = simpleIndex({key("a", "identity"), key("b", "identity")}, {pred("c", "ne", "text", "x")});
      role.set(schema, object, value);
      EXPECT_EQ(outcome(createIndexSQL(schema, object)), std::string("error: ") + role.error)
          << role.name << ", " << value.size() << " NUL bytes";
    }
  }
}

// NUL bytes vanish from a name that has other characters, so "i\0x" is written "ix". The table
// name is nothing but NULs, yet at 64 bytes it is over the limit and gets a hashed name, where 63
// NULs would be refused. The explicit lengths keep the NULs in the strings.
TEST(CreateIndexSQL, NULBytesAreDroppedFromNamesThatKeepOthers) {
  SchemaObject object = indexObject(std::string("i\0x", 3), std::string(64, '\0'), false,
                                    {key(std::string("\0a", 2), "identity")}, {pred(std::string("c\0", 2), "eq", "text", "")});
  EXPECT_EQ(outcome(createIndexSQL(std::string("s\0", 2), object)),
            R"(ok: CREATE INDEX "ix" ON "s"."src_f5a5fd42d16a20302798ef6ed309979b" ("a") WHERE "c" = '')");
}

// --- expression compiler ---

Expression nested(int levels) {
  // The column itself counts as the first level, so the loop adds levels - 1 wrappers. nested(3)
  // compiles to (("a"."x" IS NULL) IS NULL).
  Expression e = col("a", "x");
  for (int level = 1; level < levels; ++level) {
    Expression outer;
    outer.Op = "is_null";
    // The tree so far moves into the new node before that node takes its place in e. Copying
    // instead would duplicate the whole tree at every level.
    outer.Args.push_back(std::move(e));
    e = std::move(outer);
  }
  return e;
}

TEST(CompileViewExpression, CompilesOrRefuses) {
  // The argument would fail if it were compiled, so a success shows that a column expression
  // doesn't look at its arguments.
  Expression columnWithArgs = col("a", "x");
  columnWithArgs.Args = {kBroken};
  // A table name means something for a column only; on an operator it must leave no trace in the
  // SQL.
  Expression eqWithTable = op("eq", {col("a", "x"), integer("1")});
  eqWithTable.Table = "ignored";
  // Has the literal operator but no value, which is a different error from a value of an
  // unsupported type.
  Expression missingLiteral;
  missingLiteral.Op = "literal";

  // Integers are checked against the signed 64-bit range but written as given, so "+5" and "007"
  // keep their form, while spaces, underscores and hex are refused. The argument count is checked
  // before the arguments: "and" with three broken ones reports the count. Then the first bad
  // argument wins, and its error comes up unchanged from any depth tried here. Names aren't hashed
  // in expressions, not even long or reserved ones. Most operators put parentheses around their
  // result, so nesting can't change how it is read.
  static const struct Case {
    std::string name;
    Expression expression;
    std::string want;
  } kCases[] = {
      {"column", col("a", "id"), R"(ok: "a"."id")"},
      {"column quotes", col("a\"b", "c\"d"), R"(ok: "a""b"."c""d")"},
      {"column keeps long and reserved names", col(kA64, "_zem_backup_x"),
       "ok: \"" + kA64 + "\".\"_zem_backup_x\""},
      {"column ignores args", columnWithArgs, R"(ok: "a"."x")"},
      {"column without table", col("", "x"), "error: invalid column expression"},
      {"column without column", col("a", ""), "error: invalid column expression"},
      {"text", text("it's"), "ok: 'it''s'"},
      {"empty text", text(""), "ok: ''"},
      {"text with backslash", text("\\"), R"(ok: E'\\')"},
      {"negative integer", integer("-5"), "ok: -5"},
      {"plus integer", integer("+5"), "ok: +5"},
      {"leading zeros", integer("007"), "ok: 007"},
      {"largest integer", integer("9223372036854775807"), "ok: 9223372036854775807"},
      {"smallest integer", integer("-9223372036854775808"), "ok: -9223372036854775808"},
      {"integer overflow", integer("9223372036854775808"), "error: invalid integer literal"},
      {"integer underflow", integer("-9223372036854775809"), "error: invalid integer literal"},
      {"empty integer", integer(""), "error: invalid integer literal"},
      {"sign only", integer("-"), "error: invalid integer literal"},
      {"leading space", integer(" 5"), "error: invalid integer literal"},
      {"trailing space", integer("5 "), "error: invalid integer literal"},
      {"underscore", integer("1_000"), "error: invalid integer literal"},
      {"hex prefix", integer("0x10"), "error: invalid integer literal"},
      {"missing literal", missingLiteral, "error: literal expression is missing value"},
      {"real literal", literal("real", "0"), R"(error: unsupported literal type "real")"},
      {"upper-case type", literal("TEXT", "x"), R"(error: unsupported literal type "TEXT")"},
      {"eq", op("eq", {col("a", "x"), integer("1")}), R"(ok: ("a"."x" = 1))"},
      {"eq ignores table", eqWithTable, R"(ok: ("a"."x" = 1))"},
      {"ne", op("ne", {col("a", "x"), text("y")}), R"(ok: ("a"."x" <> 'y'))"},
      {"and", op("and", {col("a", "x"), col("a", "y")}), R"(ok: ("a"."x" AND "a"."y"))"},
      {"coalesce", op("coalesce", {col("b", "name"), text("none")}),
       R"(ok: COALESCE("b"."name",'none'))"},
      {"is_null", op("is_null", {col("a", "x")}), R"(ok: ("a"."x" IS NULL))"},
      {"if", op("if", {op("is_null", {col("a", "x")}), integer("0"), col("a", "x")}),
       R"(ok: (CASE WHEN ("a"."x" IS NULL) THEN 0 ELSE "a"."x" END))"},
      {"json member", op("json_text_array_contains", {col("a", "tags"), text("x")}),
       R"(ok: EXISTS(SELECT 1 FROM jsonb_array_elements_text("a"."tags") AS _zem_backup_json_member(value) WHERE _zem_backup_json_member.value='x'))"},
      {"and with three", op("and", {col("a", "x"), col("a", "y"), col("a", "z")}),
       R"(error: expression "and" expects 2 arguments)"},
      {"coalesce with one", op("coalesce", {col("a", "x")}),
       R"(error: expression "coalesce" expects 2 arguments)"},
      {"is_null with two", op("is_null", {col("a", "x"), col("a", "y")}),
       R"(error: expression "is_null" expects 1 arguments)"},
      {"if with two", op("if", {col("a", "x"), col("a", "y")}),
       R"(error: expression "if" expects 3 arguments)"},
      {"eq with none", op("eq", {}), R"(error: expression "eq" expects 2 arguments)"},
      {"json with one", op("json_text_array_contains", {col("a", "x")}),
       R"(error: expression "json_text_array_contains" expects 2 arguments)"},
      {"count before arguments", op("and", {kBroken, kBroken, kBroken}),
       R"(error: expression "and" expects 2 arguments)"},
      {"first bad argument wins", op("eq", {integer("1x"), kBroken}),
       "error: invalid integer literal"},
      {"deep error unchanged", op("and", {col("a", "x"), op("ne", {col("a", "y"), literal("blob", "")})}),
       R"(error: unsupported literal type "blob")"},
      {"empty op", Expression{}, R"(error: unsupported view expression "")"},
      {"upper-case op", op("EQ", {col("a", "x"), col("a", "y")}),
       R"(error: unsupported view expression "EQ")"},
      {"unknown op", op("or", {col("a", "x"), col("a", "y")}),
       R"(error: unsupported view expression "or")"},
      {"1000 levels", nested(1000),
       "ok: " + std::string(999, '(') + R"("a"."x")" + [] {
         // Closes what the 999 opening parentheses began: 1000 levels are one column and 999 IS
         // NULL wrappers. One level more is the first depth refused.
         std::string tail;
         for (int i = 0; i < 999; ++i) tail += " IS NULL)";
         return tail;
       }()},
      {"1001 levels", nested(1001), "error: view expression nests deeper than 1000 levels"},
  };
  // The name is what identifies a failure; many cases here expect the same message.
  for (const Case& c : kCases) {
    EXPECT_EQ(outcome(compileViewExpression(c.expression)), c.want) << c.name;
  }
}

// --- view compiler ---

ViewColumn column(std::string name, Expression expression) {
  // The name is what the view calls the column, written after AS. It is separate from the column
  // name inside the expression.
  return {.Name = std::move(name), .Expression = std::move(expression)};
}

// Takes any kind, table and alias without a check, so that cases can build joins the compiler must
// refuse.
ViewJoin join(std::string kind, std::string table, std::string alias, Expression on) {
  return {.Kind = std::move(kind),
          .Table = {.Table = std::move(table), .Alias = std::move(alias)},
          .On = std::move(on)};
}

// Like indexObject, sets the type name and the matching descriptor together. Dependencies stay
// empty in all cases, so none of the expected SQL rests on them.
SchemaObject viewObject(std::string name, std::vector<ViewColumn> columns, TableReference from,
                        std::vector<ViewJoin> joins, Expression where) {
  SchemaObject object;
  object.Name = std::move(name);
  object.ObjectType = "view";
  object.Descriptor.View = ViewDescriptor{.Columns = std::move(columns),
                                          .From = std::move(from),
                                          .Joins = std::move(joins),
                                          .Where = std::move(where),
                                          .Dependencies = {}};
  return object;
}

// The simplest filter that compiles, written as (1 = 1). A view can't go without one: an empty
// expression is refused as an unsupported operator.
const Expression kTrue = op("eq", {integer("1"), integer("1")});

// The fixed name "v" shows up again in the wrapped errors, as in: compile view "v" where. With the
// default filter and no joins, a case spells out just the part it tests.
SchemaObject simpleView(std::vector<ViewColumn> columns, TableReference from,
                        std::vector<ViewJoin> joins = {}, Expression where = kTrue) {
  return viewObject("v", std::move(columns), std::move(from), std::move(joins), std::move(where));
}

TEST(CreateViewSQL, CompilesOrRefusesInOrder) {
  // The quote sits in the filter value this time. The source table is also written with the target
  // schema in front, though the descriptor names the table alone.
  const SchemaObject fixture = viewObject(
      "safe_view", {column("id", col("r", "id"))}, {.Table = "rooms", .Alias = "r"}, {},
      op("eq", {col("r", "status"), text("active'; DROP TABLE rooms; --")}));
  // The one accepted case with a real join condition and operators inside operators; it shows that
  // the pieces are joined with the right commas, spaces and parentheses.
  const SchemaObject joined = viewObject(
      "v",
      {column("a_id", col("a", "id")),
       column("label", op("coalesce", {col("b", "name"), text("none")}))},
      {.Table = "t1", .Alias = "a"},
      {join("left", "t2", "b", op("eq", {col("a", "id"), col("b", "a_id")}))},
      op("and", {op("is_null", {col("a", "deleted")}),
                 op("json_text_array_contains", {col("a", "tags"), text("x")})}));
  const ViewColumn id = column("id", col("a", "id"));
  const TableReference t = {.Table = "t", .Alias = "a"};
  // Keeps its view descriptor, so the type name alone must get it refused.
  SchemaObject asIndex = fixture;
  asIndex.ObjectType = "index";

  // Checks follow the order of the SQL: type and descriptor, columns, source, joins, filter. A
  // column's expression comes before its name, and a join's kind before its table and alias, with
  // the condition last. So a join of kind "inner" with a broken condition reports the kind. Errors
  // from an expression are wrapped with the view's name and the place, and for a column with the
  // column's name. View, source and join table names are hashed when long or reserved; aliases and
  // column names are kept, as the expressions refer to them by those.
  static const struct Case {
    std::string name;
    std::string schema;
    SchemaObject object;
    std::string want;
  } kCases[] = {
      {"quoting fixture", "qarn_backup", fixture,
       R"(ok: CREATE VIEW "qarn_backup"."safe_view" AS SELECT "r"."id" AS "id" FROM "qarn_backup"."rooms" AS "r" WHERE ("r"."status" = 'active''; DROP TABLE rooms; --'))"},
      {"join and nesting", "s", joined,
       R"(ok: CREATE VIEW "s"."v" AS SELECT "a"."id" AS "a_id",COALESCE("b"."name",'none') AS "label" FROM "s"."t1" AS "a" LEFT JOIN "s"."t2" AS "b" ON ("a"."id" = "b"."a_id") WHERE (("a"."deleted" IS NULL) AND EXISTS(SELECT 1 FROM jsonb_array_elements_text("a"."tags") AS _zem_backup_json_member(value) WHERE _zem_backup_json_member.value='x')))"},
      {"long names hashed, aliases and columns kept", "s",
       viewObject(kA64, {column(kA64, col("_zem_backup_a", kA64))},
                  {.Table = "_zem_backup_x", .Alias = "_zem_backup_a"},
                  {join("left", kB64, kB64, kTrue)}, kTrue),
       R"(ok: CREATE VIEW "s"."src_ffe054fe7ae0cb6dc65c3af9b61d5209" AS SELECT "_zem_backup_a".")" +
           kA64 + R"(" AS ")" + kA64 +
           R"(" FROM "s"."src_31d101da65f6b3097da402be5216e266" AS "_zem_backup_a" LEFT JOIN "s"."src_a0fab1377f49a759b57f63318262ebe8" AS ")" +
           kB64 + R"(" ON (1 = 1) WHERE (1 = 1))"},
      {"quotes in names", "s", simpleView({column("o\"k", col("a\"b", "c"))}, {"t\"1", "a\"b"}),
       R"(ok: CREATE VIEW "s"."v" AS SELECT "a""b"."c" AS "o""k" FROM "s"."t""1" AS "a""b" WHERE (1 = 1))"},
      {"upper-case type", "s", withType(simpleView({id}, t), "VIEW"),
       "error: not a view schema object"},
      {"index type", "s", asIndex, "error: not a view schema object"},
      {"no descriptor", "s", withoutDescriptors(simpleView({id}, t)),
       "error: not a view schema object"},
      {"column without table", "s", simpleView({column("c", col("", "x"))}, t),
       R"(error: compile view "v" column "c": invalid column expression)"},
      {"first bad column wins", "s",
       simpleView({id, column("c1", integer("x")), column("c2", kBroken)}, t),
       R"(error: compile view "v" column "c1": invalid integer literal)"},
      {"bad column before bad source", "s", simpleView({column("c", kBroken)}, {"", ""}),
       R"(error: compile view "v" column "c": invalid column expression)"},
      {"column expression before its name", "s", simpleView({column("", kBroken)}, t),
       R"(error: compile view "v" column "": invalid column expression)"},
      {"column without name", "s", simpleView({id, column("", col("a", "x"))}, t),
       "error: view column has no name"},
      {"no columns before source", "s", simpleView({}, {"t", ""}),
       "error: view has no projected columns"},
      {"empty source alias", "s", simpleView({id}, {"t", ""}),
       "error: view has invalid source table"},
      {"empty source table", "s", simpleView({id}, {"", "a"}),
       "error: view has invalid source table"},
      {"source before bad join", "s", simpleView({id}, {"", "a"}, {join("inner", "", "", kBroken)}),
       "error: view has invalid source table"},
      {"upper-case join kind", "s", simpleView({id}, t, {join("LEFT", "t2", "b", kTrue)}),
       R"(error: unsupported view join kind "LEFT")"},
      {"join kind before condition", "s", simpleView({id}, t, {join("inner", "t2", "b", kBroken)}),
       R"(error: unsupported view join kind "inner")"},
      {"join kind before join table", "s", simpleView({id}, t, {join("right", "", "", kTrue)}),
       R"(error: unsupported view join kind "right")"},
      {"empty join alias", "s", simpleView({id}, t, {join("left", "t2", "", kTrue)}),
       "error: view has invalid join table"},
      {"join table before condition", "s", simpleView({id}, t, {join("left", "", "b", kBroken)}),
       "error: view has invalid join table"},
      {"join condition", "s",
       simpleView({id}, t, {join("left", "t2", "b", op("eq", {col("a", "x")}))}),
       R"(error: compile view "v" join: expression "eq" expects 2 arguments)"},
      {"first bad join wins", "s",
       simpleView({id}, t,
                  {join("left", "t2", "b", kTrue), join("left", "t3", "c", kBroken),
                   join("full", "t4", "d", kTrue)}),
       R"(error: compile view "v" join: invalid column expression)"},
      {"join before filter", "s", simpleView({id}, t, {join("full", "t2", "b", kTrue)}, kBroken),
       R"(error: unsupported view join kind "full")"},
      {"empty filter", "s", simpleView({id}, t, {}, Expression{}),
       R"(error: compile view "v" where: unsupported view expression "")"},
      {"deep filter error", "s", simpleView({id}, t, {}, op("eq", {col("a", "x"), integer("1x")})),
       R"(error: compile view "v" where: invalid integer literal)"},
      {"filter too deep", "s", simpleView({id}, t, {}, nested(1001)),
       R"(error: compile view "v" where: view expression nests deeper than 1000 levels)"},
  };
  // Comparing the whole text also catches a fault that is reported with the right message but the
  // wrong place.
  for (const Case& c : kCases) {
    EXPECT_EQ(outcome(createViewSQL(c.schema, c.object)), c.want) << c.name;
  }
}

// The view counterpart of the index test: ten roles with four names each, one broken name at a
// time. Aliases are roles of their own, because they are written as identifiers too.
TEST(CreateViewSQL, RefusesEveryNameWrittenEmpty) {
  using Set = void (*)(std::string& schema, ViewDescriptor& view, SchemaObject& object, const std::string& value);
  // Names inside expressions fail with the wrapped message that tells the place; the others have a
  // message of their own. Source table and source alias share one message, and so do join table
  // and join alias.
  static const struct Role {
    const char* name;
    Set set;
    const char* error;
  } kRoles[] = {
      {"expression table", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.Columns[0].Expression.Table = x; },
       R"(compile view "v" column "id": invalid column expression)"},
      {"expression column", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.Columns[0].Expression.Column = x; },
       R"(compile view "v" column "id": invalid column expression)"},
      {"column name", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.Columns[0].Name = x; },
       "view column has no name"},
      {"source table", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.From.Table = x; },
       "view has invalid source table"},
      {"source alias", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.From.Alias = x; },
       "view has invalid source table"},
      {"join table", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.Joins[0].Table.Table = x; },
       "view has invalid join table"},
      {"join alias", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.Joins[0].Table.Alias = x; },
       "view has invalid join table"},
      {"filter column", [](std::string&, ViewDescriptor& v, SchemaObject&, const std::string& x) { v.Where.Args[0].Column = x; },
       R"(compile view "v" where: invalid column expression)"},
      {"view name", [](std::string&, ViewDescriptor&, SchemaObject& o, const std::string& x) { o.Name = x; },
       "view has no name"},
      {"schema", [](std::string& s, ViewDescriptor&, SchemaObject&, const std::string& x) { s = x; },
       "target schema has no name"},
  };
  for (const Role& role : kRoles) {
    for (const std::string& value : kEmptyWrittenNames) {
      std::string schema = "s";
      // Holds one of everything a setter reaches for: a column, a join, and a filter whose first
      // argument is a column. The default filter wouldn't do, as its arguments are integer
      // literals and have no column name to break.
      SchemaObject object = simpleView({column("id", col("a", "id"))}, {"t", "a"},
                                       {join("left", "u", "b", kTrue)}, op("is_null", {col("a", "x")}));
      // The view is passed as a reference into the same object, so what a setter changes there is
      // what gets compiled.
      role.set(schema, *object.Descriptor.View, object, value);
      EXPECT_EQ(outcome(createViewSQL(schema, object)), std::string("error: ") + role.error)
          << role.name << ", " << value.size() << " NUL bytes";
    }
  }
}

// As for indexes, NULs drop out of names that have other characters, here in schema, column name,
// tables and aliases. The view name of 64 NULs is over the limit and is hashed to the same src_
// name as the index test's table.
TEST(CreateViewSQL, NULBytesAreDroppedFromNamesThatKeepOthers) {
  // Serves both as the source alias and as the table in the expression. Both must lose the NUL
  // alike, or the column would refer to an alias that isn't there.
  const std::string a(std::string("a\0", 2));
  SchemaObject object = viewObject(std::string(64, '\0'), {column(std::string("\0id", 3), col(a, "id"))}, {std::string("t\0", 2), a},
                                   {join("left", "u", std::string("\0b", 2), kTrue)}, kTrue);
  EXPECT_EQ(outcome(createViewSQL(std::string("\0s", 2), object)),
            R"(ok: CREATE VIEW "s"."src_f5a5fd42d16a20302798ef6ed309979b" AS SELECT "a"."id" AS "id" FROM "s"."t" AS "a" LEFT JOIN "s"."u" AS "b" ON (1 = 1) WHERE (1 = 1))");
}

// The wrapped message is checked above; here it is the error underneath, which callers can reach
// without taking the text apart.
TEST(CreateViewSQL, WrappedErrorsKeepTheirCause) {
  // One case for each place that wraps an expression's error: a column, a join condition and the
  // filter.
  static const struct Case {
    std::string name;
    SchemaObject object;
    std::string cause;
  } kCases[] = {
      {"column", simpleView({column("c", kBroken)}, {"t", "a"}), "invalid column expression"},
      {"join", simpleView({column("c", col("a", "x"))}, {"t", "a"}, {join("left", "u", "b", integer("+"))}),
       "invalid integer literal"},
      {"filter", simpleView({column("c", col("a", "x"))}, {"t", "a"}, {}, op("nope", {})),
       R"(unsupported view expression "nope")"},
  };
  for (const Case& c : kCases) {
    const platform::Result<std::string> result = createViewSQL("s", c.object);
    // These two stop the test on failure, since the lines after them read the error and follow the
    // cause pointer.
    ASSERT_FALSE(result.has_value()) << c.name;
    ASSERT_NE(result.error().cause(), nullptr) << c.name;
    EXPECT_EQ(result.error().cause()->message(), c.cause) << c.name;
    // Exactly one layer is added: the cause is the expression's own error and has no cause itself.
    EXPECT_EQ(result.error().cause()->cause(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace pgstore
