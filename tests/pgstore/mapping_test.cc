/*
 * Checks which PostgreSQL type a SQLite column gets from its table, its name and its declared
 * type, or which message refuses it. Most tests are tables of cases run through expectMapping,
 * which builds a column, calls postgresType and compares the type or the error text. Together they
 * fix the order of the rules: JSON, boolean and integer declarations are settled first, then a
 * list of floating columns overrides the rest, and only then do the remaining declared types
 * count. The whitespace trimming is also tested on its own.
 */
#include "internal/pgstore/mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace pgstore {
namespace {

// Sets only the two fields these tests vary; the others keep their defaults.
protocol::Column column(std::string name, std::string declared) {
  protocol::Column c;
  c.Name = std::move(name);
  c.DeclaredType = std::move(declared);
  return c;
}

// One row for expectMapping. The table and column matter even where the declared type decides,
// because refusal messages name them, as in "for t.c".
struct Case {
  std::string table;
  std::string column;
  std::string declared;
  std::string want;  // a mapped type, or the error message
};

// A refusal is compared through its message, so a row expecting a type fails with the error text
// in view. It uses EXPECT, so one bad row does not hide the rows after it.
void expectMapping(const Case& c) {
  const auto mapped = postgresType(c.table, column(c.column, c.declared));
  const std::string got = mapped.has_value() ? *mapped : mapped.error().message();
  EXPECT_EQ(got, c.want) << c.table << "." << c.column << " declared " << c.declared;
}

// Some words match anywhere in the declaration and others only as the whole of it. INT is found
// inside POINT and INTERVAL, which therefore become bigint, and VARCHAR(255) is text despite its
// length. BLOB, JSON, DOUBLE and NUMERIC must stand alone, so LONGBLOB, JSONB, DOUBLE PRECISION
// and NUMERIC(10,2) are refused. Case and surrounding whitespace do not count, and a blank
// declaration is text. The refusal quotes the declaration as given, untrimmed and with unprintable
// bytes escaped: " bool\t" keeps its space and tab.
TEST(PostgresTypeTest, DeclaredTypes) {
  static const Case kCases[] = {
      {"t", "c", "JSON", "text"},
      {"t", "c", "json", "text"},
      {"t", "c", " json ", "text"},
      {"t", "c", "BOOLEAN", "smallint"},
      {"t", "c", "boolean", "smallint"},
      {"t", "c", "INTEGER", "bigint"},
      {"t", "c", "INT", "bigint"},
      {"t", "c", "BIGINT", "bigint"},
      {"t", "c", "SMALLINT", "bigint"},
      {"t", "c", "TINYINT", "bigint"},
      {"t", "c", "MEDIUMINT", "bigint"},
      {"t", "c", "INT8", "bigint"},
      {"t", "c", "UNSIGNED BIG INT", "bigint"},
      {"t", "c", "POINT", "bigint"},
      {"t", "c", "INTERVAL", "bigint"},
      {"t", "c", "REAL", "double precision"},
      {"t", "c", "DOUBLE", "double precision"},
      {"t", "c", "FLOAT", "double precision"},
      {"t", "c", "float", "double precision"},
      {"t", "c", "NUMERIC", "bigint"},
      {"t", "c", "DECIMAL", "bigint"},
      {"t", "c", "BLOB", "bytea"},
      {"t", "c", "blob", "bytea"},
      {"t", "c", "", "text"},
      {"t", "c", " \t\n", "text"},
      {"t", "c", "\u3000\u00a0\u2028", "text"},
      {"t", "c", "TEXT", "text"},
      {"t", "c", "VARCHAR(255)", "text"},
      {"t", "c", "NCHAR(10)", "text"},
      {"t", "c", "CHARACTER VARYING", "text"},
      {"t", "c", "CLOB", "text"},
      {"t", "c", "DATE", "text"},
      {"t", "c", "DATETIME", "text"},
      {"t", "c", "TIMESTAMP", "text"},
      {"t", "c", "time", "text"},
      {"t", "c", "BOOL", "unsupported SQLite declared type \"BOOL\" for t.c"},
      {"t", "c", "DOUBLE PRECISION", "unsupported SQLite declared type \"DOUBLE PRECISION\" for t.c"},
      {"t", "c", "double precision", "unsupported SQLite declared type \"double precision\" for t.c"},
      {"t", "c", "FLOAT8", "unsupported SQLite declared type \"FLOAT8\" for t.c"},
      {"t", "c", "NUMERIC(10,2)", "unsupported SQLite declared type \"NUMERIC(10,2)\" for t.c"},
      {"t", "c", "DECIMAL(10,5)", "unsupported SQLite declared type \"DECIMAL(10,5)\" for t.c"},
      {"t", "c", "NUMBER", "unsupported SQLite declared type \"NUMBER\" for t.c"},
      {"t", "c", "JSONB", "unsupported SQLite declared type \"JSONB\" for t.c"},
      {"t", "c", "LONGBLOB", "unsupported SQLite declared type \"LONGBLOB\" for t.c"},
      {"t", "c", "BINARY", "unsupported SQLite declared type \"BINARY\" for t.c"},
      {"t", "c", " bool\t", "unsupported SQLite declared type \" bool\\t\" for t.c"},
      {"t", "c", "JSON\v", "text"},
      {"t", "c", "JSON\u0085", "text"},
      {"t", "c", "JSON\u200b", "unsupported SQLite declared type \"JSON\\u200b\" for t.c"},
      {"t", "c", "\xffINT", "bigint"},
      {"t", "c", "\xff", "unsupported SQLite declared type \"\\xff\" for t.c"},
  };
  for (const Case& c : kCases) expectMapping(c);
}

TEST(PostgresTypeTest, UnicodeUpperCaseReachesTheWords) {
  static const Case kCases[] = {
      {"t", "c", "\u0131nt", "bigint"},       // dotless i upper-cases to I
      {"t", "c", "j\u017fon", "text"},        // long s upper-cases to S
      {"t", "c", "BLOB\u017f", "unsupported SQLite declared type \"BLOB\u017f\" for t.c"},
      {"t", "c", "t\u0131me", "text"},
      {"t", "c", "\u00e9TEXT", "text"},
      {"t", "c", "\u0130NT", "unsupported SQLite declared type \"\u0130NT\" for t.c"},  // dotted capital I
      {"sys_auth_api_clients", "api_clients_scopes", "\u2003j\u017fon\u2003", "jsonb"},
  };
  for (const Case& c : kCases) expectMapping(c);
}

// A column becomes jsonb only if its table and column are listed and it is declared JSON. The two
// names are compared exactly, so upper case or a trailing space misses the list and gives text,
// while the declared type is still trimmed and case-folded. A listed column declared TEXT stays
// text.
TEST(PostgresTypeTest, BusinessJSONBColumns) {
  static const Case kCases[] = {
      {"qarn_space_room_virtuals", "room_virtuals_members", "JSON", "jsonb"},
      {"sys_auth_api_clients", "api_clients_hotel_groups", "JSON", "jsonb"},
      {"sys_auth_api_clients", "api_clients_hotels", "JSON", "jsonb"},
      {"sys_auth_api_clients", "api_clients_ip_allowlist", "JSON", "jsonb"},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", "jsonb"},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON ", "jsonb"},
      {"sys_auth_api_clients", "api_clients_scopes", "Json", "jsonb"},
      {"sys_auth_api_clients", "api_clients_scopes", "TEXT", "text"},
      {"SYS_AUTH_API_CLIENTS", "api_clients_scopes", "JSON", "text"},
      {"sys_auth_api_clients", "api_clients_scopes ", "JSON", "text"},
      {"_collections", "fields", "JSON", "text"},
      {"_params", "value", "JSON", "text"},
  };
  for (const Case& c : kCases) expectMapping(c);
  // Equals the number of distinct listed pairs in the rows above, so a pair added to the list
  // without a row here fails the test.
  EXPECT_EQ(businessJSONB().size(), 5u);
}

// For a listed column the override also replaces declarations that would otherwise be refused:
// rooms_height as NUMERIC(10,2) becomes double precision. It must not run before the earlier
// rules, or INTEGER, BOOLEAN and JSON would lose their own types. JSON gives text here because
// this column is not among the jsonb ones. The names are matched exactly, so NUMERIC under
// ROOMS_HEIGHT falls back to bigint.
TEST(PostgresTypeTest, FloatingNumbersComeAfterJSONBooleanAndIntegerRules) {
  static const Case kCases[] = {
      {"qarn_space_rooms", "rooms_height", "NUMERIC", "double precision"},
      {"qarn_space_rooms", "rooms_height", "DECIMAL", "double precision"},
      {"qarn_space_rooms", "rooms_height", "TEXT", "double precision"},
      {"qarn_space_rooms", "rooms_height", "BLOB", "double precision"},
      {"qarn_space_rooms", "rooms_height", "", "double precision"},
      {"qarn_space_rooms", "rooms_height", "DOUBLE PRECISION", "double precision"},
      {"qarn_space_rooms", "rooms_height", "NUMERIC(10,2)", "double precision"},
      {"qarn_space_rooms", "rooms_height", "INTEGER", "bigint"},
      {"qarn_space_rooms", "rooms_height", "BIGINT", "bigint"},
      {"qarn_space_rooms", "rooms_height", "BOOLEAN", "smallint"},
      {"qarn_space_rooms", "rooms_height", "JSON", "text"},
      {"qarn_space_rooms_x", "rooms_height", "NUMERIC", "bigint"},
      {"QARN_SPACE_ROOMS", "rooms_height", "NUMERIC", "bigint"},
      {"qarn_space_rooms", "ROOMS_HEIGHT", "NUMERIC", "bigint"},
      {"qarn_device_tree_nodes", "tree_nodes_power", "NUMERIC", "double precision"},
      {"qarn_device_tree_nodes", "tree_nodes_low_power", "NUMERIC", "double precision"},
      {"qarn_space_areas", "areas_area", "NUMERIC", "double precision"},
      {"qarn_space_areas", "areas_height", "NUMERIC", "double precision"},
      {"qarn_space_areas", "areas_insulation", "NUMERIC", "double precision"},
      {"qarn_space_areas", "areas_window_area", "NUMERIC", "double precision"},
      {"qarn_space_room_types", "room_types_height", "NUMERIC", "double precision"},
      {"qarn_space_room_types", "room_types_area", "NUMERIC", "double precision"},
      {"qarn_space_room_types", "room_types_insulation", "NUMERIC", "double precision"},
      {"qarn_space_rooms", "rooms_area", "NUMERIC", "double precision"},
      {"qarn_space_rooms", "rooms_insulation", "NUMERIC", "double precision"},
  };
  for (const Case& c : kCases) expectMapping(c);
  // The rows above name twelve distinct pairs, so the list cannot grow or shrink unnoticed.
  EXPECT_EQ(floatingNumbers().size(), 12u);
}

// Repeats one refused lookup, so that anything kept from the first call would show if it changed
// the second answer.
TEST(PostgresTypeTest, TheSameRefusalOnEveryCall) {
  for (int i = 0; i < 2; ++i) expectMapping({"t", "c", "BOOL", "unsupported SQLite declared type \"BOOL\" for t.c"});
}

// Trims whole characters at both ends and leaves inner spaces alone. U+200B does not count as
// space. The last two rows end or begin with a fragment of a multi-byte space: a lone \xc2 is not
// U+00A0, so trimming stops there and the space beside it survives too.
TEST(TrimUnicodeSpaceTest, Cases) {
  // This local type hides the four-field Case of the enclosing namespace within the test.
  static const struct Case {
    std::string input;
    std::string want;
  } kCases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r", "a"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx", "\u200bx"},
      {"\xc2 x", "\xc2 x"},
      {"x \xe3\x80", "x \xe3\x80"},
  };
  for (const Case& c : kCases) EXPECT_EQ(trimUnicodeSpace(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace pgstore
