/*
 * Checks how SQLite values become PostgreSQL client values, how they come back, and what they add
 * to a digest. convertValue chooses the target from the declared type, and for a few columns from
 * table and column name too; restoreSQLiteValue goes the other way. Values of _params.value travel
 * in a text envelope that records their kind, because the column may hold any of them. The hashing
 * tests hold two shortcuts, from a client value and from a raw COPY field, to the result of
 * restoring or decoding first. Most tests compare printed results, so that values and errors fit
 * one table of cases.
 */
#include "internal/pgstore/projection.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "internal/pgclient/decode.h"

namespace pgstore {
namespace {

using protocol::SQLiteValue;

// Sets just the name and the declared type, the two properties these cases vary; the table is
// passed to the conversion separately.
protocol::Column column(std::string name, std::string declared) {
  protocol::Column c;
  c.Name = std::move(name);
  c.DeclaredType = std::move(declared);
  return c;
}

// A client value or an error, for comparing against a table of cases.
std::string describe(const platform::Result<pgclient::Value>& result) {
  if (!result) return "error: " + result.error().message();
  // SQL NULL prints as <nil> in this form, which the null test compares against literally.
  return platform::Sprintf("%#v", {*result});
}

// The same for the way back. A value prints with its type name and both fields, as in
// protocol.SQLiteValue{Type:"text", Value:"a"}, and some tests spell that text out.
std::string describe(const platform::Result<SQLiteValue>& result) {
  if (!result) return "error: " + result.error().message();
  return platform::Sprintf("%#v", {*result});
}

// The wanted client value is compared together with its type: a BOOLEAN 1 must arrive as int16,
// and an int64 of 1 would not be equal.
struct ProjectionCase {
  std::string table;
  std::string column;
  std::string declared;
  SQLiteValue value;
  pgclient::Value want;
};

// JSON is plain text except in the jsonb column, which takes bytes, and its content is not
// checked: "not json" passes. Leading zeros do not mean octal, so "007" is 7. 9007199254740993 is
// 2^53 + 1, halfway between two doubles, and goes down to the even one; 9007199254740995 goes up
// for the same reason. Base64 AAH/ is the bytes 00 01 ff, also with a line break inside. The byte
// strings give their length because a literal alone would end at its first zero byte.
TEST(ConvertValueTest, AcceptedPairings) {
  static const ProjectionCase kCases[] = {
      {"t", "c", "TEXT", {"text", "hello"}, std::string("hello")},
      {"t", "c", "TEXT", {"text", ""}, std::string("")},
      {"t", "c", "TEXT", {"text", "ZEM-SQLITE-V1:{\"t\":\"text\"}"}, std::string("ZEM-SQLITE-V1:{\"t\":\"text\"}")},
      {"t", "c", "JSON", {"text", "[1]"}, std::string("[1]")},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", {"text", "[\"backup\",\"schema:read\"]"},
       pgclient::Bytes{"[\"backup\",\"schema:read\"]"}},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", {"text", "not json"}, pgclient::Bytes{"not json"}},
      {"t", "c", "INTEGER", {"integer", "9223372036854775807"}, std::int64_t{9223372036854775807}},
      {"t", "c", "INTEGER", {"integer", "-9223372036854775808"}, std::int64_t{INT64_MIN}},
      {"t", "c", "INTEGER", {"integer", "+5"}, std::int64_t{5}},
      {"t", "c", "INTEGER", {"integer", "007"}, std::int64_t{7}},
      {"t", "c", "NUMERIC", {"integer", "12"}, std::int64_t{12}},
      {"t", "c", "BOOLEAN", {"integer", "1"}, std::int16_t{1}},
      {"t", "c", "BOOLEAN", {"integer", "32767"}, std::int16_t{32767}},
      {"t", "c", "BOOLEAN", {"integer", "-32768"}, std::int16_t{-32768}},
      {"t", "c", "REAL", {"integer", "3"}, 3.0},
      {"t", "c", "REAL", {"integer", "9007199254740993"}, 9007199254740992.0},   // tie: to even
      {"t", "c", "REAL", {"integer", "9007199254740995"}, 9007199254740996.0},   // tie: to even
      {"t", "c", "REAL", {"integer", "9223372036854775807"}, 9223372036854775808.0},
      {"t", "c", "REAL", {"real", "3ff8000000000000"}, 1.5},
      {"t", "c", "REAL", {"real", "3FF8000000000000"}, 1.5},
      {"t", "c", "REAL", {"real", "0"}, 0.0},
      {"t", "c", "BLOB", {"blob", "AAH/"}, pgclient::Bytes{std::string("\x00\x01\xff", 3)}},
      {"t", "c", "BLOB", {"blob", "AA\r\nH/"}, pgclient::Bytes{std::string("\x00\x01\xff", 3)}},
      {"t", "c", "BLOB", {"blob", ""}, pgclient::Bytes{""}},
  };
  for (const ProjectionCase& c : kCases) {
    const auto got = convertValue(c.table, column(c.column, c.declared), c.value);
    // Has to stop the test, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << describe(got);
    EXPECT_EQ(*got, c.want) << c.declared << " " << c.value.Type << " " << c.value.Value << ": " << describe(got);
  }
}

// Compares bits and not numbers: -0.0 == 0.0 holds and a NaN equals nothing, so ordinary
// comparison would miss a lost sign and could not confirm a NaN.
TEST(ConvertValueTest, RealKeepsEveryBitIncludingNegativeZeroAndNaN) {
  // This NUMERIC column takes a real, whereas NUMERIC on t.c is an integer column and refuses one.
  // The table and column name make the difference.
  const auto negativeZero = convertValue("qarn_space_rooms", column("rooms_height", "NUMERIC"), {"real", "8000000000000000"});
  ASSERT_TRUE(negativeZero.has_value());
  const double value = std::get<double>(*negativeZero);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(value), 0x8000000000000000u);
  EXPECT_TRUE(std::signbit(value));

  // The lowest bit is set as well, so a NaN replaced by the usual 7ff8000000000000 would show.
  const auto nan = convertValue("t", column("c", "REAL"), {"real", "7ff8000000000001"});
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(*nan)), 0x7ff8000000000001u);
}

// The text beside the kind "null" is ignored, and _params.value gets a plain SQL NULL too, not an
// envelope. The declared type must still be supported: the refusals below include a null in a BOOL
// column.
TEST(ConvertValueTest, NullIsSQLNullInEveryColumn) {
  static const struct Case {
    const char* table;
    const char* column;
    const char* declared;
  } kCases[] = {{"t", "c", "TEXT"},   {"t", "c", "INTEGER"}, {"t", "c", "BOOLEAN"}, {"t", "c", "REAL"},
                {"t", "c", "BLOB"},   {"sys_auth_api_clients", "api_clients_scopes", "JSON"},
                {"_params", "value", "JSON"}};
  for (const Case& c : kCases) {
    const auto got = convertValue(c.table, column(c.column, c.declared), {"null", "anything"});
    EXPECT_EQ(describe(got), "<nil>") << c.declared;
  }
}

// The cases show the order of the checks: first the declared type, then whether the kind fits the
// column, and last the parsing of the text. Kinds are case-sensitive, so "TEXT" and "NULL" are
// refused. The message gives the declared type as received, blanks included. BOOLEAN is held to 16
// bits, so 32768 and -32769 fail where 32767 and -32768 pass. In base64 a trailing blank is an
// error although line breaks are skipped, and "AAH" fails at byte 3, where its text ends too
// early.
TEST(ConvertValueTest, Refusals) {
  static const struct Case {
    std::string table;
    std::string column;
    std::string declared;
    SQLiteValue value;
    std::string error;
  } kCases[] = {
      {"t", "c", "BOOL", {"null", ""}, "unsupported SQLite declared type \"BOOL\" for t.c"},
      {"t", "c", "BOOL", {"integer", "1"}, "unsupported SQLite declared type \"BOOL\" for t.c"},
      {"another_table", "value", "JSON", {"integer", "1000"},
       "SQLite dynamic type \"integer\" is incompatible with projected column another_table.value (JSON)"},
      {"t", "c", "  text ", {"blob", "AA=="},
       "SQLite dynamic type \"blob\" is incompatible with projected column t.c (  text )"},
      {"t", "c", "TEXT", {"TEXT", "x"}, "SQLite dynamic type \"TEXT\" is incompatible with projected column t.c (TEXT)"},
      {"t", "c", "TEXT", {"NULL", ""}, "SQLite dynamic type \"NULL\" is incompatible with projected column t.c (TEXT)"},
      {"t", "c", "TEXT", {"integer", "1"}, "SQLite dynamic type \"integer\" is incompatible with projected column t.c (TEXT)"},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", {"blob", "AA=="},
       "SQLite dynamic type \"blob\" is incompatible with projected column sys_auth_api_clients.api_clients_scopes (JSON)"},
      {"t", "c", "NUMERIC", {"real", "3ff8000000000000"},
       "SQLite dynamic type \"real\" is incompatible with projected column t.c (NUMERIC)"},
      {"t", "c", "INTEGER", {"text", "1"}, "SQLite dynamic type \"text\" is incompatible with projected column t.c (INTEGER)"},
      {"t", "c", "BOOLEAN", {"real", "0"}, "SQLite dynamic type \"real\" is incompatible with projected column t.c (BOOLEAN)"},
      {"t", "c", "REAL", {"text", "1.5"}, "SQLite dynamic type \"text\" is incompatible with projected column t.c (REAL)"},
      {"t", "c", "BLOB", {"text", "AA=="}, "SQLite dynamic type \"text\" is incompatible with projected column t.c (BLOB)"},
      {"t", "c", "INTEGER", {"integer", "9223372036854775808"},
       "parse integer: parsing \"9223372036854775808\": value out of range"},
      {"t", "c", "INTEGER", {"integer", " 5"}, "parse integer: parsing \" 5\": invalid syntax"},
      {"t", "c", "INTEGER", {"integer", "1.0"}, "parse integer: parsing \"1.0\": invalid syntax"},
      {"t", "c", "BOOLEAN", {"integer", "32768"}, "parse integer: parsing \"32768\": value out of range"},
      {"t", "c", "BOOLEAN", {"integer", "-32769"}, "parse integer: parsing \"-32769\": value out of range"},
      {"t", "c", "REAL", {"integer", "x"}, "parse integer: parsing \"x\": invalid syntax"},
      {"t", "c", "REAL", {"real", "0x3ff8000000000000"}, "parse hexadecimal: parsing \"0x3ff8000000000000\": invalid syntax"},
      {"t", "c", "REAL", {"real", "1ffffffffffffffff"}, "parse hexadecimal: parsing \"1ffffffffffffffff\": value out of range"},
      {"t", "c", "BLOB", {"blob", "AAH"}, "illegal base64 data at input byte 3"},
      {"t", "c", "BLOB", {"blob", "AAH/ "}, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : kCases) {
    const auto got = convertValue(c.table, column(c.column, c.declared), c.value);
    EXPECT_EQ(describe(got), "error: " + c.error);
  }
}

// Outside _params the parser's error is returned as it is, with no context and no cause. The
// envelope column differs: there the error is wrapped and the cause is kept.
TEST(ConvertValueTest, ParserErrorsPassUnwrapped) {
  const auto got = convertValue("t", column("c", "INTEGER"), {"integer", "x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().cause(), nullptr);
}

// Shared by the envelope tests. The column alone does not select the envelope; the table name
// "_params" passed beside it is needed too.
const protocol::Column kParams = column("value", "JSON");

TEST(ParamsEnvelopeTest, EveryKindRoundTripsThroughTheEnvelope) {
  static const struct Case {
    SQLiteValue value;
    std::string stored;
  } kCases[] = {
      {{"integer", "1000"}, R"(ZEM-SQLITE-V1:{"t":"integer","v":"1000"})"},
      {{"integer", "+007"}, R"(ZEM-SQLITE-V1:{"t":"integer","v":"+007"})"},
      {{"real", "3ff8000000000000"}, R"(ZEM-SQLITE-V1:{"t":"real","v":"3ff8000000000000"})"},
      {{"real", "0"}, R"(ZEM-SQLITE-V1:{"t":"real","v":"0"})"},
      {{"text", "{\"meta\":{\"appName\":\"QARN\"}}"},
       R"(ZEM-SQLITE-V1:{"t":"text","v":"{\"meta\":{\"appName\":\"QARN\"}}"})"},
      {{"text", ""}, R"(ZEM-SQLITE-V1:{"t":"text"})"},
      {{"text", "<a & b>\n\u2028\x7f"}, R"(ZEM-SQLITE-V1:{"t":"text","v":"\u003ca \u0026 b\u003e\n\u2028)" "\x7f\"}"},
      {{"blob", "AAH/"}, R"(ZEM-SQLITE-V1:{"t":"blob","v":"AAH/"})"},
      {{"blob", ""}, R"(ZEM-SQLITE-V1:{"t":"blob"})"},
  };
  for (const auto& c : kCases) {
    const auto projected = convertValue("_params", kParams, c.value);
    // The stored text is compared exactly, since a round trip alone would also pass if both
    // directions changed together.
    ASSERT_EQ(describe(projected), platform::Sprintf("%#v", {pgclient::Value(c.stored)}));
    const auto restored = restoreSQLiteValue("_params", kParams, *projected);
    ASSERT_TRUE(restored.has_value()) << describe(restored);
    // Equality covers kind and text, so the envelope has to return precisely what was sent and not
    // an equivalent spelling.
    EXPECT_EQ(*restored, c.value);
  }
}

// Table and column must match exactly, case included; just the declared type is trimmed and
// folded. Trimming follows Unicode, so a no-break space (U+00A0) and an ideographic space (U+3000)
// go as well. A longer type such as JSONB does not count.
TEST(ParamsEnvelopeTest, RecognisedByTableColumnAndTrimmedCaseFoldedJSON) {
  static const struct Case {
    const char* table;
    const char* column;
    const char* declared;
    bool params;
  } kCases[] = {
      {"_params", "value", "JSON", true},
      {"_params", "value", "json", true},
      {"_params", "value", " Json\t", true},
      {"_params", "value", "\u00a0JSON\u3000", true},
      {"_params", "value", "j\u017fon", true},   // long s folds to s
      {"_params", "value", "JSONB", false},
      {"_params", "value", "TEXT", false},
      {"_params", "value", "", false},
      {"_params", "Value", "JSON", false},
      {"_Params", "value", "JSON", false},
      {"params", "value", "JSON", false},
      {"_params", "value", "J\u0131SON", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(isParamsJSONValue(c.table, column(c.column, c.declared)), c.params)
        << c.table << "." << c.column << " " << c.declared;
  }
}

// Two stages can refuse a value. The first checks kind and text and says "invalid"; the second
// builds the JSON and says "encode", which is where text that is not UTF-8 fails. A lone byte e9
// and the encoded surrogate ed a0 80 are both refused, although an ordinary TEXT column lets
// invalid UTF-8 through. An unknown kind is named at the end of the message, so an empty kind
// leaves it ending in a blank.
TEST(ParamsEnvelopeTest, ProjectionRefusals) {
  static const struct Case {
    SQLiteValue value;
    std::string error;
  } kCases[] = {
      {{"integer", "x"}, "invalid SQLite value for _params.value: parse integer: parsing \"x\": invalid syntax"},
      {{"real", "-0"}, "invalid SQLite value for _params.value: parse hexadecimal: parsing \"-0\": invalid syntax"},
      {{"blob", "AAH"}, "invalid SQLite value for _params.value: illegal base64 data at input byte 3"},
      {{"TEXT", "a"}, "invalid SQLite value for _params.value: unsupported SQLite value type: TEXT"},
      {{"", ""}, "invalid SQLite value for _params.value: unsupported SQLite value type: "},
      {{"text", "caf\xe9"}, "encode SQLite value for _params.value: value text is not valid UTF-8"},
      {{"text", "\xed\xa0\x80"}, "encode SQLite value for _params.value: value text is not valid UTF-8"},
  };
  for (const auto& c : kCases) {
    const auto got = convertValue("_params", kParams, c.value);
    ASSERT_EQ(describe(got), "error: " + c.error);
    // The wrapped error must carry its cause, which the next line dereferences.
    ASSERT_NE(got.error().cause(), nullptr) << c.error;
    // Cuts the message after its first ": " and appends the cause's own text, which must give the
    // whole again. For the integer "x" that is "invalid SQLite value for _params.value: " plus
    // "parse integer: parsing "x": invalid syntax". The first separator is the right one because
    // the parser's text contains more of them.
    EXPECT_EQ("error: " + c.error, "error: " + c.error.substr(0, c.error.find(": ") + 2) + got.error().cause()->message());
  }
}

// The steps in order: the client value must be text, the prefix must match including case, the
// JSON must decode, the kind must not be null, and the value must be valid for its kind. A null
// envelope is refused because convertValue stores a null as SQL NULL and does not write one. A
// bare JSON null decodes to an object with nothing set, so it fails later, on its empty kind.
TEST(ParamsEnvelopeTest, RestorationRefusals) {
  static const struct Case {
    pgclient::Value stored;
    std::string error;
  } kCases[] = {
      {std::string("1000"), "missing SQLite value envelope for _params.value"},
      {std::string("zem-sqlite-v1:{\"t\":\"text\"}"), "missing SQLite value envelope for _params.value"},
      {std::string("ZEM-SQLITE-V1:{"), "decode SQLite value envelope for _params.value: unexpected end of JSON input"},
      {std::string("ZEM-SQLITE-V1:"), "decode SQLite value envelope for _params.value: unexpected end of JSON input"},
      {std::string("ZEM-SQLITE-V1:{\"t\":\"null\"}"), "unexpected null SQLite value envelope for _params.value"},
      {std::string("ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"x\"}"),
       "invalid SQLite value envelope for _params.value: parse integer: parsing \"x\": invalid syntax"},
      {std::string("ZEM-SQLITE-V1:null"),
       "invalid SQLite value envelope for _params.value: unsupported SQLite value type: "},
      {std::string("ZEM-SQLITE-V1:{\"t\":1}"),
       "decode SQLite value envelope for _params.value: value of key \"t\" is not a string"},
      {std::int64_t{1}, "unexpected PostgreSQL text value int64 for _params.value"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(describe(restoreSQLiteValue("_params", kParams, c.stored)), "error: " + c.error);
  }
}

// Keys match whatever their case, and unknown keys are skipped.
TEST(ParamsEnvelopeTest, LenientReadingOfTheStoredObject) {
  const auto restored =
      restoreSQLiteValue("_params", kParams, std::string("ZEM-SQLITE-V1:{\"T\":\"text\",\"V\":\"a\",\"extra\":1}"));
  EXPECT_EQ(describe(restored), "protocol.SQLiteValue{Type:\"text\", Value:\"a\"}");
  // Bytes are read like text, and blanks around the object do no harm. The value "00F" is valid
  // hexadecimal and is returned without being normalised.
  const auto asBytes = restoreSQLiteValue("_params", kParams, pgclient::Bytes{"ZEM-SQLITE-V1: {\"t\":\"real\",\"v\":\"00F\"} "});
  EXPECT_EQ(describe(asBytes), "protocol.SQLiteValue{Type:\"real\", Value:\"00F\"}") << "kept exactly as decoded";
}

// The kind comes from the column, not from the width of the client value: an int16, int32 or int64
// restores as integer, and a BOOLEAN column returns even 70000, which convertValue would not
// accept. A float is widened to double first, so 0.1f gives 3fb99999a0000000, the bits of the
// rounded float. Reals are written as hexadecimal bits without leading zeros, which makes 0.0 just
// "0". Text that looks like an envelope stays text unless the column is the JSON value of _params.
TEST(RestoreSQLiteValueTest, AcceptedValues) {
  static const struct Case {
    std::string table;
    std::string column;
    std::string declared;
    pgclient::Value value;
    SQLiteValue want;
  } kCases[] = {
      {"t", "c", "TEXT", std::string("hi"), {"text", "hi"}},
      {"t", "c", "TEXT", std::string(""), {"text", ""}},
      {"t", "c", "TEXT", pgclient::Bytes{"raw"}, {"text", "raw"}},
      {"t", "c", "TEXT", std::string("ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"1\"}"),
       {"text", "ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"1\"}"}},
      {"_params", "value", "TEXT", std::string("ZEM-SQLITE-V1:x"), {"text", "ZEM-SQLITE-V1:x"}},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", std::string("[\"backup\", \"schema:read\"]"),
       {"text", "[\"backup\", \"schema:read\"]"}},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", pgclient::Bytes{"{}"}, {"text", "{}"}},
      {"t", "c", "BLOB", pgclient::Bytes{std::string("\x00\x01\xff", 3)}, {"blob", "AAH/"}},
      {"t", "c", "BLOB", pgclient::Bytes{""}, {"blob", ""}},
      {"t", "c", "INTEGER", std::int64_t{-42}, {"integer", "-42"}},
      {"t", "c", "INTEGER", std::int64_t{INT64_MIN}, {"integer", "-9223372036854775808"}},
      {"t", "c", "INTEGER", std::int32_t{7}, {"integer", "7"}},
      {"t", "c", "INTEGER", std::int16_t{-3}, {"integer", "-3"}},
      {"t", "c", "BOOLEAN", std::int16_t{1}, {"integer", "1"}},
      {"t", "c", "BOOLEAN", std::int64_t{70000}, {"integer", "70000"}},
      {"t", "c", "REAL", 1.5, {"real", "3ff8000000000000"}},
      {"t", "c", "REAL", 1.5f, {"real", "3ff8000000000000"}},
      {"t", "c", "REAL", 0.1f, {"real", "3fb99999a0000000"}},
      {"t", "c", "REAL", 0.0, {"real", "0"}},
      {"t", "c", "REAL", -0.0, {"real", "8000000000000000"}},
      {"t", "c", "REAL", 3.0, {"real", "4008000000000000"}},
      {"qarn_space_rooms", "rooms_height", "NUMERIC", -0.0, {"real", "8000000000000000"}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(describe(restoreSQLiteValue(c.table, column(c.column, c.declared), c.value)),
              platform::Sprintf("%#v", {c.want}))
        << c.declared;
  }
}

// On the way back the null is recognised before the declared type is looked at. This differs from
// convertValue, which refuses even a null for BOOL.
TEST(RestoreSQLiteValueTest, SQLNullRestoresAsNullEvenWhereTheTypeIsRefused) {
  for (const char* declared : {"TEXT", "INTEGER", "REAL", "BLOB", "JSON", "BOOL", "NUMBER"}) {
    EXPECT_EQ(describe(restoreSQLiteValue("t", column("c", declared), pgclient::Null{})),
              "protocol.SQLiteValue{Type:\"null\", Value:\"\"}");
  }
  // A null in the envelope column needs no envelope either.
  EXPECT_EQ(describe(restoreSQLiteValue("_params", kParams, pgclient::Null{})),
            "protocol.SQLiteValue{Type:\"null\", Value:\"\"}");
}

// The message names the family the column expects and the type that came. Nothing is converted to
// make it fit: a BLOB column refuses text even if it is valid base64, and a REAL column refuses an
// int64, although convertValue turns an integer into a double on the way in.
TEST(RestoreSQLiteValueTest, UnexpectedClientValues) {
  static const struct Case {
    std::string declared;
    pgclient::Value value;
    std::string error;
  } kCases[] = {
      {"BOOL", std::int64_t{1}, "unsupported SQLite declared type \"BOOL\" for t.c"},
      {"TEXT", std::int64_t{1}, "unexpected PostgreSQL text value int64 for t.c"},
      {"TEXT", 1.5, "unexpected PostgreSQL text value float64 for t.c"},
      {"BLOB", std::string("AAH/"), "unexpected PostgreSQL bytea value text for t.c"},
      {"BLOB", std::int16_t{1}, "unexpected PostgreSQL bytea value int16 for t.c"},
      {"INTEGER", std::string("1"), "unexpected PostgreSQL integer value text for t.c"},
      {"INTEGER", 1.0, "unexpected PostgreSQL integer value float64 for t.c"},
      {"BOOLEAN", 1.0f, "unexpected PostgreSQL integer value float32 for t.c"},
      {"REAL", std::int64_t{1}, "unexpected PostgreSQL real value int64 for t.c"},
      {"REAL", pgclient::Bytes{"1"}, "unexpected PostgreSQL real value bytes for t.c"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(describe(restoreSQLiteValue("t", column("c", c.declared), c.value)), "error: " + c.error);
  }
}

// The round trip keeps the value but not its spelling or, in a double column, its kind. The
// integer "3" sent to REAL is stored as 3.0 and returns as the real 4008000000000000, as nothing
// in the column tells that it was an integer. A plus sign, leading zeros, capital hexadecimal
// digits and line breaks in base64 are lost too. Code that compares values before and after
// storage has to allow for this.
TEST(RoundTripTest, IntegersComeBackCanonicalAndAsRealsInDoubleColumns) {
  static const struct Case {
    const char* declared;
    SQLiteValue sent;
    SQLiteValue back;
  } kCases[] = {
      {"INTEGER", {"integer", "+5"}, {"integer", "5"}},
      {"INTEGER", {"integer", "007"}, {"integer", "7"}},
      {"INTEGER", {"integer", "-0"}, {"integer", "0"}},
      {"BOOLEAN", {"integer", "1"}, {"integer", "1"}},
      {"REAL", {"integer", "3"}, {"real", "4008000000000000"}},
      {"REAL", {"real", "0003FF8000000000000"}, {"real", "3ff8000000000000"}},
      {"REAL", {"real", "8000000000000000"}, {"real", "8000000000000000"}},
      {"BLOB", {"blob", "AA\nH/"}, {"blob", "AAH/"}},
      {"TEXT", {"text", ""}, {"text", ""}},
  };
  for (const auto& c : kCases) {
    const protocol::Column col = column("c", c.declared);
    const auto projected = convertValue("t", col, c.sent);
    ASSERT_TRUE(projected.has_value()) << describe(projected);
    // Feeds the converted value straight back, so the client's wire format plays no part in the
    // result.
    EXPECT_EQ(describe(restoreSQLiteValue("t", col, *projected)), platform::Sprintf("%#v", {c.back}));
  }
}

// The kind is quoted, so its newline appears as \n, while the declared type is inserted raw and
// keeps its blank and its tab.
TEST(TypeMismatchTest, NamesKindTableColumnAndDeclaredTypeAsReceived) {
  const platform::Error error = typeMismatch("tbl", column("col", " Json\t"), {"real\n", "1"});
  EXPECT_EQ(error.message(), "SQLite dynamic type \"real\\n\" is incompatible with projected column tbl.col ( Json\t)");
}

// The digest bytes (or the error) that a restored value contributes.
std::string restoredDigest(std::string_view table, const protocol::Column& c, const pgclient::Value& value,
                           bool direct) {
  protocol::Hasher hasher;
  // The direct way hashes from the client value without building a SQLiteValue; the other restores
  // first and hashes the result. Both must give the same digest or the same error text.
  if (direct) {
    // The direct call expects a ready projection, so an unsupported type such as BOOL fails here.
    // The other way reports it from restoreSQLiteValue, and the two messages must agree.
    auto projection = projectColumn(table, c);
    if (!projection) return "error: " + projection.error().message();
    if (auto hashed = hashRestoredValue(hasher, table, c, *projection, value); !hashed) {
      return "error: " + hashed.error().message();
    }
  } else {
    auto restored = restoreSQLiteValue(table, c, value);
    if (!restored) return "error: " + restored.error().message();
    if (auto hashed = protocol::HashSQLiteValue(hasher, *restored); !hashed) return "error: " + hashed.error().message();
  }
  return protocol::SumHex(hasher);
}

// Values that restore are mixed with ones that fail, as the shortcut must match in both. The real
// 7ff4000000000001 is a signalling NaN, whose bits could change if it were handled as a number.
// The envelope with "+0100" must be hashed with its sign and zeros, as that is what restoring
// returns.
TEST(HashRestoredValueTest, WritesWhatHashingTheRestoredValueWrites) {
  static const struct Case {
    std::string table;
    std::string column;
    std::string declared;
    pgclient::Value value;
  } kCases[] = {
      {"t", "c", "TEXT", std::string("hi")},
      {"t", "c", "TEXT", std::string("")},
      {"t", "c", "TEXT", pgclient::Bytes{"raw"}},
      {"t", "c", "TEXT", std::int64_t{1}},
      {"t", "c", "TEXT", pgclient::Null{}},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", std::string("[\"backup\", \"schema:read\"]")},
      {"t", "c", "BLOB", pgclient::Bytes{std::string("\x00\x01\xff", 3)}},
      {"t", "c", "BLOB", pgclient::Bytes{""}},
      {"t", "c", "BLOB", std::string("AAH/")},
      {"t", "c", "INTEGER", std::int64_t{INT64_MIN}},
      {"t", "c", "INTEGER", std::int32_t{7}},
      {"t", "c", "BOOLEAN", std::int16_t{-3}},
      {"t", "c", "INTEGER", 1.0},
      {"t", "c", "REAL", -0.0},
      {"t", "c", "REAL", 0.1f},
      {"t", "c", "REAL", std::bit_cast<double>(std::uint64_t{0x7ff4000000000001})},
      {"t", "c", "REAL", std::int64_t{1}},
      {"t", "c", "BOOL", std::int64_t{1}},
      {"_params", "value", "JSON", std::string("ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"+0100\"}")},
      {"_params", "value", "JSON", std::string("ZEM-SQLITE-V1:{\"t\":\"blob\",\"v\":\"AAH/\"}")},
      {"_params", "value", "JSON", std::string("1000")},
      {"_params", "value", "JSON", std::string("ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"x\"}")},
      {"_params", "value", "JSON", pgclient::Null{}},
  };
  for (const auto& c : kCases) {
    const protocol::Column col = column(c.column, c.declared);
    EXPECT_EQ(restoredDigest(c.table, col, c.value, true), restoredDigest(c.table, col, c.value, false))
        << c.table << "." << c.column << " " << c.declared << " " << platform::Sprintf("%#v", {c.value});
  }
}

}  // namespace
}  // namespace pgstore

namespace pgstore {
namespace {

// A field hashes as its decoded value does: the same bytes or the same error.
TEST(HashRestoredField, HashesLikeTheDecodedValue) {
  using namespace pgclient::typeoid;
  using namespace std::string_literals;
  // Fields are in PostgreSQL's binary form, big-endian: ff fe as kInt2 is -2, and 80 followed by
  // seven zero bytes is the smallest int64, or -0.0 as kFloat8. The s suffix keeps the zero bytes,
  // at which a plain literal would end. Some cases give a field the wrong length, such as two
  // bytes for kInt8, and others pair a column with a type it does not take; there the error is
  // what has to match.
  static const struct Case {
    const char* table;
    const char* column;
    const char* declared;
    // The type the field was sent as, which is independent of the declared type: a TEXT column may
    // arrive as kBytea or kVarchar and still hash as text.
    unsigned oid;
    std::string bytes;  // "NULL" for SQL NULL
  } kCases[] = {
      {"t", "note", "TEXT", kText, "some text"},
      {"t", "note", "TEXT", kText, ""},
      {"t", "note", "TEXT", kText, "NULL"},
      {"sys_auth_api_clients", "api_clients_scopes", "JSON", kText, "[\"a\", \"b\"]"},
      {"t", "note", "TEXT", kBytea, "bytes as text"},
      {"t", "note", "TEXT", kVarchar, "varchar"},
      {"t", "payload", "BLOB", kBytea, "\0\x01\xff"s},
      {"t", "id", "INTEGER", kInt8, "\x80\0\0\0\0\0\0\0"s},
      {"t", "flag", "BOOLEAN", kInt2, "\0\x01"s},
      {"t", "amount", "REAL", kFloat8, "\x80\0\0\0\0\0\0\0"s},
      {"_params", "value", "JSON", kText, "ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"7\"}"},
      {"_params", "value", "JSON", kText, "no envelope"},
      {"t", "note", "TEXT", kInt4, "\0\0\0\x05"s},
      {"t", "payload", "BLOB", kText, "text in bytea"},
      {"t", "id", "INTEGER", kInt8, "\0\x01"s},
      {"t", "id", "INTEGER", 1700, "\0\0"s},
      {"t", "id", "INTEGER", kInt8, "\x7f\xff\xff\xff\xff\xff\xff\xfe"s},
      {"t", "id", "INTEGER", kInt2, "\xff\xfe"s},
      {"t", "id", "INTEGER", kFloat8, "\x3f\xf0\0\0\0\0\0\0"s},
      {"t", "flag", "BOOLEAN", kInt2, "\x80\0"s},
      {"t", "flag", "BOOLEAN", kInt2, "\0\0\0\x01"s},
      {"t", "flag", "BOOLEAN", kInt8, "\0\0\0\0\0\0\0\x01"s},
      {"t", "amount", "REAL", kFloat8, "\x7f\xf4\0\0\0\0\0\x01"s},
      {"t", "amount", "REAL", kFloat8, "\x3f\xf0\0\0"s},
      {"t", "amount", "REAL", kFloat4, "\x3d\xcc\xcc\xcd"s},
      {"t", "amount", "REAL", kInt8, "\0\0\0\0\0\0\0\x01"s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.column) + " oid " + std::to_string(c.oid) + " " + c.bytes);
    const protocol::Column col = column(c.column, c.declared);
    const ColumnProjection projection = projectColumn(c.table, col).value();
    // The marker stands for SQL NULL, so no case can use these four letters as real text.
    const bool null = c.bytes == "NULL";
    // A length of -1 marks SQL NULL, as in the binary COPY format; an empty field has length 0 and
    // is a value. The pointer refers into the static case table, which outlives both hashes.
    const pgclient::CopyField field{null ? nullptr : c.bytes.data(), null ? -1 : static_cast<std::int32_t>(c.bytes.size())};

    // Each way gets a fresh hasher, so the digest holds what this one field contributed and
    // nothing from earlier cases.
    protocol::Hasher fromField;
    const auto fieldResult = hashRestoredField(fromField, c.table, col, projection, c.oid, field);
    protocol::Hasher fromValue;
    platform::Result<void> valueResult;
    if (null) {
      // A null has no bytes to decode, so it skips DecodeValue and goes in as the client's null
      // value.
      valueResult = hashRestoredValue(fromValue, c.table, col, projection, pgclient::Null{});
    } else if (auto decoded = pgclient::DecodeValue(c.oid, c.bytes.data(), static_cast<int>(c.bytes.size()))) {
      valueResult = hashRestoredValue(fromValue, c.table, col, projection, *decoded);
    } else {
      // A field that does not decode counts as a failure of this way, and hashRestoredField has to
      // report the decoder's message unchanged.
      valueResult = platform::Fail(decoded.error());
    }
    // Must stop the test on a difference: the branches below look at fieldResult alone and read
    // the error of both.
    ASSERT_EQ(fieldResult.has_value(), valueResult.has_value());
    if (fieldResult) {
      // Digests are compared after success only; what a failing call may already have written to
      // its hasher is not held to anything.
      EXPECT_EQ(protocol::SumHex(fromField), protocol::SumHex(fromValue));
    } else {
      EXPECT_EQ(fieldResult.error().message(), valueResult.error().message());
    }
  }
}

}  // namespace
}  // namespace pgstore
