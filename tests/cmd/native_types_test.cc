// The native type a declared type asks for, the formats of dates and times,
// the type names allowed into SQL, the constants among DEFAULT clauses and the
// key directions of index statements: each a table of cases.

#include <gtest/gtest.h>

#include "cmd/qarn-stage/index_statement.h"
#include "cmd/qarn-stage/native_types.h"
#include "cmd/qarn-stage/publish_plan.h"
#include "internal/platform/text.h"

namespace qarnstage {
namespace {

// The flag matters for JSON alone. A numeric with only a precision gets scale 0, so decimal(5)
// becomes numeric(5,0), while a bare DECIMAL or a scale above the precision, as in DECIMAL(2,3),
// gets no native type.
TEST(NativeTypes, DeclaredTypesAskForTheirNativeType) {
  struct Case {
    std::string declared;
    bool jsonb;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"BOOLEAN", false, "boolean"},        {" bool ", false, "boolean"},
      {"DECIMAL(10,2)", false, "numeric(10,2)"}, {"numeric( 12 , 0 )", false, "numeric(12,0)"},
      {"decimal(5)", false, "numeric(5,0)"},  {"DECIMAL(2,3)", false, std::nullopt},
      {"DECIMAL", false, std::nullopt},       {"DATE", false, "date"},
      {"datetime", false, "timestamp"},       {"DATETIME(6)", false, "timestamp"},
      {"TIMESTAMP", false, "timestamp"},      {"uuid", false, "uuid"},
      {"JSON", false, std::nullopt},          {"JSON", true, "jsonb"},
      {"TEXT", true, std::nullopt},           {"INTEGER", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto target = TargetForDeclaredType(c.declared, c.jsonb);
    // Reducing the target to an optional type name lets one comparison cover both outcomes, a
    // wrong type and a missing target.
    EXPECT_EQ(target ? std::optional(target->Type) : std::nullopt, c.type) << c.declared;
  }
}

// The pattern copies the value's own shape: the separator, whether seconds are present, the form
// of the offset and the count of fraction digits. So ".5" gives FF1 and ".123456" gives FF6, while
// seven digits have no pattern. A closing Z is quoted as literal text, yet counts as an offset.
TEST(NativeTypes, OneValueGivesTheFormatOfItsColumn) {
  struct Case {
    std::string value;
    std::optional<std::string> pattern;
    bool offset;
  };
  const Case cases[] = {
      {"2024-01-05 10:00:00", "YYYY-MM-DD HH24:MI:SS", false},
      {"2024-01-05T10:00", "YYYY-MM-DD\"T\"HH24:MI", false},
      {"2024-01-05 10:00:00.123456", "YYYY-MM-DD HH24:MI:SS.FF6", false},
      {"2024-01-05T10:00:00.5Z", "YYYY-MM-DD\"T\"HH24:MI:SS.FF1\"Z\"", true},
      {"2024-01-05 10:00:00+02:00", "YYYY-MM-DD HH24:MI:SSTZH:TZM", true},
      {"2024-01-05 10:00:00-0130", "YYYY-MM-DD HH24:MI:SSTZHTZM", true},
      {"2024-01-05 10:00:00+02", "YYYY-MM-DD HH24:MI:SSTZH", true},
      {"2024-01-05", std::nullopt, false},
      {"05/01/2024 10:00", std::nullopt, false},
      {"2024-01-05 10:00:00.1234567", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto format = TimestampFormatOf(c.value);
    EXPECT_EQ(format ? std::optional(format->Pattern) : std::nullopt, c.pattern) << c.value;
    if (format) {
      EXPECT_EQ(format->WithOffset, c.offset) << c.value;
    }
  }
  EXPECT_EQ(DateFormatOf("2024-01-05")->Pattern, "YYYY-MM-DD");
  // Month and day need two digits each, and a value with a time part is no date.
  EXPECT_FALSE(DateFormatOf("2024-1-5"));
  EXPECT_FALSE(DateFormatOf("2024-01-05 10:00:00"));
}

// PostgreSQL takes no bound parameter in place of a type name, so the name has to be part of the
// statement's text. Words, up to two numbers in parentheses and an array suffix pass; quotes,
// semicolons, comments and dots do not.
TEST(NativeTypes, OnlyTypeNamesReachSQL) {
  for (const char* good : {"integer", "numeric(10,2)", "numeric(10, -2)", "timestamp with time zone", "text[]",
                           "double precision", "varchar(20)", "int8"}) {
    EXPECT_TRUE(CheckTypeName(good)) << good;
  }
  for (const char* bad : {"", "text; DROP TABLE t", "int) USING 1; --", "\"quoted\"", "text -- x", "int4'",
                          "numeric(1,2,3)", "a.b"}) {
    auto checked = CheckTypeName(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message(), "type " + platform::Quote(bad) + " is not a PostgreSQL type name");
  }
}

// Outer parentheses come off only when they are a pair: "(42)" is 42, but "(1) + (2)" starts and
// ends with parentheses that do not match each other. Keywords are known in either case, and true
// becomes the text 1.
TEST(NativeTypes, ConstantDefaultsAreKnownAndOthersAreNot) {
  using Kind = ConstantDefault::Kind;
  struct Case {
    std::string expression;
    std::optional<Kind> kind;
    std::string text;
  };
  const Case cases[] = {
      {"0", Kind::Literal, "0"},
      {"-1.5e3", Kind::Literal, "-1.5e3"},
      {"(42)", Kind::Literal, "42"},
      {"'it''s'", Kind::Literal, "it's"},
      {"''", Kind::Literal, ""},
      {"NULL", Kind::Null, ""},
      {"true", Kind::Literal, "1"},
      {"CURRENT_TIMESTAMP", Kind::CurrentTimestamp, ""},
      {"current_date", Kind::CurrentDate, ""},
      {"CURRENT_TIME", Kind::CurrentTime, ""},
      {"(datetime('now'))", std::nullopt, ""},
      {"'a' || 'b'", std::nullopt, ""},
      {"(1) + (2)", std::nullopt, ""},
      {"X'00'", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto constant = ConstantOf("c", c.expression);
    // NULL and the empty string literal both have an empty Text, so only the kind tells them
    // apart.
    EXPECT_EQ(constant ? std::optional(constant->Which) : std::nullopt, c.kind) << c.expression;
    if (constant) {
      EXPECT_EQ(constant->Text, c.text) << c.expression;
    }
  }
}

// The names hold quotes, the second key is an expression with commas and parentheses, and the
// predicate's value contains ") DESC". A direction placed by searching the finished SQL for such
// marks would land in the wrong spot.
TEST(IndexStatements, CarryKeyDirectionsThroughTheStoresQuoting) {
  protocol::SchemaObject index{.Name = "i\"x", .ObjectType = "index", .TableName = "t"};
  index.Descriptor.Index = protocol::IndexDescriptor{
      .Unique = true,
      .Keys = {{"a\"b", "identity"}, {"c", "ascii_casefold"}},
      .Predicates = {{"d", "eq", {"text", "x) DESC"}}}};
  struct Case {
    std::vector<bool> descending;
    std::string want;
  };
  // An empty list leaves all keys ascending. Otherwise each entry belongs to the key at its
  // position, and DESC follows the whole key, after the closing parenthesis of translate.
  const Case cases[] = {
      {{}, "CREATE UNIQUE INDEX \"i\"\"x\" ON \"s\".\"t\" (\"a\"\"b\",translate(\"c\", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', "
           "'abcdefghijklmnopqrstuvwxyz')) WHERE \"d\" = 'x) DESC'"},
      {{true, false}, "CREATE UNIQUE INDEX \"i\"\"x\" ON \"s\".\"t\" (\"a\"\"b\" DESC,translate(\"c\", "
                      "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz')) WHERE \"d\" = 'x) DESC'"},
      {{false, true}, "CREATE UNIQUE INDEX \"i\"\"x\" ON \"s\".\"t\" (\"a\"\"b\",translate(\"c\", "
                      "'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') DESC) WHERE \"d\" = 'x) DESC'"},
  };
  for (const Case& c : cases) {
    auto sql = IndexStatement("s", index, c.descending);
    ASSERT_TRUE(sql) << sql.error().message();
    EXPECT_EQ(*sql, c.want);
  }
  // One direction for two keys is refused instead of being filled up with a default, so a list
  // that is not empty must have one entry per key.
  auto mismatched = IndexStatement("s", index, {true});
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "index key directions do not match its keys");
}

}  // namespace
}  // namespace qarnstage
