// The offline checks: type mapping, the index and view compilers, value
// projection and restoration, the value envelope, physical names and quoting.
// Every fixture is built inside its check; the functions under check are pure.

#include <cmath>
#include <string>
#include <string_view>
#include <variant>

#include "internal/pgclient/value.h"
#include "internal/pgstore/checks.h"
#include "internal/pgstore/mapping.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/projection.h"
#include "internal/pgstore/schema.h"
#include "internal/protocol/protocol.h"

namespace pgstore {
namespace {

// A column fixture: only Name and DeclaredType are set.
protocol::Column column(std::string_view name, std::string_view declaredType) {
  protocol::Column fixture;
  fixture.Name = name;
  fixture.DeclaredType = declaredType;
  return fixture;
}

protocol::Expression columnReference(std::string_view table, std::string_view name) {
  protocol::Expression expression;
  expression.Op = "column";
  expression.Table = table;
  expression.Column = name;
  return expression;
}

protocol::Expression textLiteral(std::string_view value) {
  protocol::Expression expression;
  expression.Op = "literal";
  expression.Literal = protocol::Literal{"text", std::string(value)};
  return expression;
}

// The result's value, or the type's zero value when it failed.
template <class T>
T valueOf(const platform::Result<T>& result) {
  // A default T lets a failure be printed, or compared with an expected value, without
  // dereferencing a failed result.
  return result ? *result : T{};
}

// The result's error, or nullptr (printed "<nil>") when it succeeded.
template <class T>
const platform::Error* errorOf(const platform::Result<T>& result) {
  return result ? nullptr : &result.error();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string stringsRepeat(std::string_view value, std::size_t count) {
  std::string repeated;
  for (std::size_t i = 0; i < count; ++i) repeated += value;
  return repeated;
}

}  // namespace

// Runs the keys of businessJSONB through postgresType, then one JSON column outside that set. The
// keys are written out again, so that dropping or renaming one in the set makes the check fail.
const checks::Definition TestBusinessJSONAndInternalJSONMappings = checks::Define([](checks::Check& t) {
  static const struct {
    const char* table;
    const char* column;
  } kBusinessJSON[] = {
      {"qarn_space_room_virtuals", "room_virtuals_members"},
      {"sys_auth_api_clients", "api_clients_hotel_groups"},
      {"sys_auth_api_clients", "api_clients_hotels"},
      {"sys_auth_api_clients", "api_clients_ip_allowlist"},
      {"sys_auth_api_clients", "api_clients_scopes"},
  };
  for (const auto& pair : kBusinessJSON) {
    const platform::Result<std::string> mapped = postgresType(pair.table, column(pair.column, "JSON"));
    if (!mapped || *mapped != "jsonb") {
      t.Fatalf("%s.%s=%s err=%v", pair.table, pair.column, valueOf(mapped), errorOf(mapped));
    }
  }
  const platform::Result<std::string> internal = postgresType("_collections", column("fields", "JSON"));
  // A failed mapping gives the empty string here, which also differs from "text", so this one test
  // covers both cases.
  if (valueOf(internal) != "text") t.Fatalf("internal=%s", valueOf(internal));
});

// Puts quote characters into the column, index and table names and into a literal, then looks in
// the generated DDL for the doubled forms of the column name and the literal. The index is
// described by structure, so the quoting has to come from createIndexSQL.
const checks::Definition TestStructuredIndexDDLQuotesIdentifiersAndLiterals = checks::Define([](checks::Check& t) {
  protocol::IndexDescriptor index;
  index.Unique = true;
  index.Keys.push_back({R"(column"name)", "identity"});
  index.Predicates.push_back({"status", "eq", protocol::Literal{"text", "x'; DROP TABLE users; --"}});
  protocol::SchemaObject object;
  object.Name = R"(idx"; DROP SCHEMA public; --)";
  object.ObjectType = "index";
  object.TableName = R"(table"name)";
  object.Descriptor.Index = index;

  const platform::Result<std::string> sql = createIndexSQL("qarn_backup", object);
  if (!sql) t.Fatal(sql.error());
  // Inside an identifier a double quote is doubled, inside a literal a single one, so the rest of
  // each text stays within its quotes.
  if (!contains(*sql, R"("column""name")") || !contains(*sql, "'x''; DROP TABLE users; --'")) {
    t.Fatalf("DDL is not safely quoted: %s", *sql);
  }
});

// Builds a view as an expression tree: one column r.id, source rooms under alias r, and a
// condition that compares r.status with a text literal. createViewSQL has to turn it into SQL with
// the names quoted and the literal escaped.
const checks::Definition TestStructuredViewASTCompilesWithoutSQLiteDDL = checks::Define([](checks::Check& t) {
  protocol::Expression where;
  where.Op = "eq";
  where.Args = {columnReference("r", "status"), textLiteral("active'; DROP TABLE rooms; --")};
  protocol::ViewDescriptor view;
  view.Columns.push_back({"id", columnReference("r", "id")});
  view.From = {"rooms", "r"};
  view.Where = where;
  protocol::SchemaObject object;
  object.Name = "safe_view";
  object.ObjectType = "view";
  object.Descriptor.View = view;

  const platform::Result<std::string> sql = createViewSQL("qarn_backup", object);
  if (!sql) t.Fatal(sql.error());
  if (!contains(*sql, R"("r"."id" AS "id")") || !contains(*sql, "'active''; DROP TABLE rooms; --'")) {
    t.Fatalf("view AST was not safely compiled: %s", *sql);
  }
});

// A real travels as the 16 hexadecimal digits of its IEEE 754 bits; here only the sign bit is set.
// The column is declared NUMERIC but listed in floatingNumbers, so the value must come out as a
// double.
const checks::Definition TestRealNegativeZeroIsPreserved = checks::Define([](checks::Check& t) {
  const platform::Result<pgclient::Value> projected =
      convertValue("qarn_space_rooms", column("rooms_height", "NUMERIC"), {"real", "8000000000000000"});
  if (!projected) t.Fatal(projected.error());
  const double* number = std::get_if<double>(&*projected);
  // Tests the sign bit because -0.0 == 0.0 holds, so a comparison of values would miss the loss.
  if (number == nullptr || !std::signbit(*number)) t.Fatal("negative zero sign lost");
});

// Goes from PostgreSQL values back to source values: the JSON text must return byte for byte, and
// the double as its bits.
const checks::Definition TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation = checks::Define([](checks::Check& t) {
  const std::string published = R"(["backup", "schema:read"])";
  const platform::Result<protocol::SQLiteValue> json =
      restoreSQLiteValue("sys_auth_api_clients", column("api_clients_scopes", "JSON"), pgclient::Value(published));
  if (!json || *json != protocol::SQLiteValue{"text", published}) {
    t.Fatalf("json restore value=%#v err=%v", valueOf(json), errorOf(json));
  }

  const platform::Result<protocol::SQLiteValue> real =
      restoreSQLiteValue("qarn_space_rooms", column("rooms_height", "NUMERIC"), pgclient::Value(-0.0));
  // The bits are compared as text, so 0000000000000000 would fail although the two zeros are equal
  // as numbers.
  if (!real || *real != protocol::SQLiteValue{"real", "8000000000000000"}) {
    t.Fatalf("real restore value=%#v err=%v", valueOf(real), errorOf(real));
  }
});

// Sends an integer, a real, a text and a blob through the "value" column of _params and back. Kind
// and text must both return unchanged, which bare text could not give: 1000 as integer and as text
// would look alike.
const checks::Definition TestParamsJSONProjectionPreservesSQLiteDynamicTypes = checks::Define([](checks::Check& t) {
  const protocol::Column value = column("value", "JSON");
  const protocol::SQLiteValue sources[] = {
      {"integer", "1000"},
      {"real", "3ff8000000000000"},
      {"text", R"({"meta":{"appName":"QARN"}})"},
      {"blob", "AAH/"},
  };
  for (const protocol::SQLiteValue& source : sources) {
    const platform::Result<pgclient::Value> projected = convertValue("_params", value, source);
    const std::string* text = projected ? std::get_if<std::string>(&*projected) : nullptr;
    // The prefix is spelled out here and not taken from kEnvelopePrefix, so a change of the stored
    // form is noticed.
    if (text == nullptr || !text->starts_with("ZEM-SQLITE-V1:")) {
      t.Fatalf("source=%#v projected=%#v err=%v", source, valueOf(projected), errorOf(projected));
    }
    const platform::Result<protocol::SQLiteValue> restored = restoreSQLiteValue("_params", value, *projected);
    if (!restored || *restored != source) {
      t.Fatalf("source=%#v restored=%#v err=%v", source, valueOf(restored), errorOf(restored));
    }
  }
  // The envelope belongs to _params: the same column and integer under another table name must be
  // refused.
  if (convertValue("another_table", value, {"integer", "1000"})) {
    t.Fatal("unapproved JSON integer projection was accepted");
  }
});

const checks::Definition TestPhysicalNameAndQuotingAreDeterministic = checks::Define([](checks::Check& t) {
  const std::string hostile = R"(x"; DROP SCHEMA public; --)";
  if (QuoteIdentifier(hostile) != R"("x""; DROP SCHEMA public; --")") t.Fatalf("quote=%s", QuoteIdentifier(hostile));

  // One byte over the 63 that physicalName leaves unchanged, so the result is "src_" and 32
  // hexadecimal digits, 36 bytes in all.
  const std::string longName = stringsRepeat("a", 64);
  const std::string first = physicalName(longName);
  const std::string second = physicalName(longName);
  if (first != second || first.size() >= 64) t.Fatal("physical name unstable");
});

}  // namespace pgstore
