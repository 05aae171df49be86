/*
 * Pins the JSON form of the protocol records: which keys ToJSON writes and in what order, and what
 * FromJSON tolerates, fills in or refuses. Most written forms are also read back and compared with
 * the record they came from. The later tests turn to bad input, where the text is refused while it
 * is being parsed or when a value does not suit its key, and the exact message shows which of the
 * two it was.
 */
#include "internal/protocol/json.h"
#include "tests/support/expressions.h"

#include <gtest/gtest.h>

#include <string>

namespace protocol {
namespace {

using testsupport::literal;

template <class T>
std::string json(const T& record) {
  const auto text = ToJSON(record);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  // A failure is recorded above and the test goes on with an empty text, since value() would
  // throw.
  return text.value_or("");
}

// Needs a record type with an equality operator. A failed ASSERT leaves this helper but not the
// test that called it.
template <class T>
void expectRoundTrip(const T& record) {
  const auto back = FromJSON<T>(json(record));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, record) << json(record);
}

TEST(SQLiteValueJSONTest, ValueKeyOmittedWhenEmpty) {
  // Leaving out "v" loses nothing, because a missing key reads back as the empty string. "t" is
  // written even when empty.
  static const struct Case {
    SQLiteValue value;
    const char* json;
  } kCases[] = {
      {{"integer", "1000"}, R"({"t":"integer","v":"1000"})"},
      {{"null", ""}, R"({"t":"null"})"},
      {{"text", ""}, R"({"t":"text"})"},
      {{"", ""}, R"({"t":""})"},
      {{"real", "8000000000000000"}, R"({"t":"real","v":"8000000000000000"})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(json(c.value), c.json);
    expectRoundTrip(c.value);
  }
}

TEST(ColumnJSONTest, DefaultValueOmittedOnlyWhenAbsent) {
  Column column;
  column.CID = 3;
  column.Name = "rooms_area";
  column.DeclaredType = "NUMERIC";
  EXPECT_EQ(json(column),
            R"({"cid":3,"name":"rooms_area","declared_type":"NUMERIC","not_null":false,"primary_key_position":0,"hidden":0})");
  expectRoundTrip(column);

  // An empty default is not the same as no default: the optional now holds a value, so the key
  // appears with "" and must still be there after reading.
  column.DefaultValue = "";
  column.NotNull = true;
  column.PrimaryKey = 1;
  column.Hidden = 2;
  EXPECT_EQ(json(column),
            R"({"cid":3,"name":"rooms_area","declared_type":"NUMERIC","not_null":true,"default_value":"","primary_key_position":1,"hidden":2})");
  expectRoundTrip(column);

  EXPECT_EQ(json(Column{}), R"({"cid":0,"name":"","declared_type":"","not_null":false,"primary_key_position":0,"hidden":0})");
}

TEST(ExpressionJSONTest, OnlyTheKeysANodeUses) {
  // The literal inside an expression spells its keys "type" and "value", unlike a value on its
  // own, which uses "t" and "v". An empty text drops "value" but keeps the literal object, so the
  // node still differs from one without a literal.
  static const struct Case {
    Expression expression;
    const char* json;
  } kCases[] = {
      {testsupport::col("r", "rooms_id"), R"({"op":"column","table":"r","column":"rooms_id"})"},
      {literal("text", "x"), R"({"op":"literal","literal":{"type":"text","value":"x"}})"},
      {literal("text", ""), R"({"op":"literal","literal":{"type":"text"}})"},
      {testsupport::op("is_null", {testsupport::col("r", "a")}), R"({"op":"is_null","args":[{"op":"column","table":"r","column":"a"}]})"},
      {Expression{}, R"({"op":""})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(json(c.expression), c.json);
    expectRoundTrip(c.expression);
  }
}

TEST(ViewDescriptorJSONTest, AllFiveKeysAlwaysWritten) {
  // Empty lists are written as [] and not as null, and an unset condition still appears as an
  // object with an empty "op".
  EXPECT_EQ(json(ViewDescriptor{}),
            R"({"columns":[],"from":{"table":"","alias":""},"joins":[],"where":{"op":""},"dependencies":[]})");
  expectRoundTrip(ViewDescriptor{});

  ViewDescriptor view;
  view.Columns = {{"id", testsupport::col("r", "id")}, {"flag", testsupport::op("coalesce", {testsupport::col("r", "f"), literal("integer", "0")})}};
  view.From = {"qarn_space_rooms", "r"};
  view.Joins = {{"left", {"qarn_space_areas", "a"}, testsupport::op("eq", {testsupport::col("r", "area_id"), testsupport::col("a", "id")})}};
  view.Where = testsupport::op("ne", {testsupport::col("r", "state"), literal("text", "deleted")});
  view.Dependencies = {"qarn_space_rooms", "qarn_space_areas"};
  // The text of one join is compared in full; the whole view is covered by its round trip.
  EXPECT_EQ(json(view.Joins[0]),
            R"({"kind":"left","table":{"table":"qarn_space_areas","alias":"a"},"on":{"op":"eq","args":[)"
            R"({"op":"column","table":"r","column":"area_id"},{"op":"column","table":"a","column":"id"}]}})");
  expectRoundTrip(view);
  expectRoundTrip(view.Columns[1]);
  expectRoundTrip(view.Joins[0]);
  expectRoundTrip(view.From);
}

TEST(RecordJSONTest, TextsAreWrittenAsTheyAre) {
  // Just the quote and the line break are escaped here. The characters <, > and & and the
  // non-ASCII letter go out unchanged.
  EXPECT_EQ(json(TableReference{"a\"b<&>\n\u00e9", ""}), "{\"table\":\"a\\\"b<&>\\n\u00e9\",\"alias\":\"\"}");
}

TEST(RecordJSONTest, InvalidUTF8IsRefusedNotAltered) {
  // The byte e9 opens a three-byte sequence in UTF-8, and nothing follows it.
  const auto text = ToJSON(SQLiteValue{"text", "caf\xe9"});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "record text is not valid UTF-8");
}

TEST(RecordJSONTest, ReadingLeniencies) {
  // Missing keys leave the fields at their defaults. The lambda builds the expected column, as
  // just one of its fields is set.
  EXPECT_EQ(FromJSON<Column>(R"({"name":"a"})").value(), [] {
    Column c;
    c.Name = "a";
    return c;
  }());
  // A null counts as a missing key, also for a number, and an unknown key is skipped whatever it
  // holds.
  EXPECT_EQ(FromJSON<Column>(R"({"name":"a","default_value":null,"cid":null,"extra":[1,{}]})").value().DefaultValue,
            std::nullopt);
  EXPECT_EQ(FromJSON<Column>(R"({"default_value":""})").value().DefaultValue, std::optional<std::string>(""));
  EXPECT_EQ(FromJSON<Column>(R"({"cid":-7,"hidden":9223372036854775807})").value().Hidden, INT64_MAX);
  // When a key occurs twice, the later one wins.
  EXPECT_EQ(FromJSON<SQLiteValue>(R"({"t":"integer","t":"real"})").value().Type, "real");
  // A bare null reads as a default record, with white space around it allowed.
  EXPECT_EQ(FromJSON<SQLiteValue>(" null ").value(), SQLiteValue{});
  EXPECT_EQ(FromJSON<ViewDescriptor>(R"({"columns":null,"joins":[]})").value(), ViewDescriptor{});
  EXPECT_EQ(FromJSON<Expression>(R"({"op":"literal","literal":{"type":"text"}})").value(), literal("text", ""));
}

TEST(RecordJSONTest, ReadingRefusals) {
  // Numbers are not converted: 1.0 is refused although it is whole, and 9223372036854775808, one
  // above INT64_MAX, is refused rather than wrapped. For a bad value the message names its key.
  static const struct Case {
    std::string json;
    std::string error;
  } kCases[] = {
      {R"({"cid":"1"})", "value of key \"cid\" is not a 64-bit integer"},
      {R"({"cid":1.0})", "value of key \"cid\" is not a 64-bit integer"},
      {R"({"cid":9223372036854775808})", "value of key \"cid\" is not a 64-bit integer"},
      {R"({"name":1})", "value of key \"name\" is not a string"},
      {R"({"not_null":1})", "value of key \"not_null\" is not a boolean"},
      {R"({"default_value":false})", "value of key \"default_value\" is not a string"},
      {R"([])", "JSON value is not an object"},
      {R"("x")", "JSON value is not an object"},
  };
  for (const auto& c : kCases) {
    const auto got = FromJSON<Column>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_EQ(FromJSON<ViewDescriptor>(R"({"from":[]})").error().message(), "value of key \"from\" is not an object");
  EXPECT_EQ(FromJSON<ViewDescriptor>(R"({"dependencies":[1]})").error().message(),
            "value of key \"dependencies\" is not an array of strings");
  EXPECT_EQ(FromJSON<Expression>(R"({"args":{}})").error().message(), "value of key \"args\" is not an array");
  // A bad element is reported under the key of its array, with the type the element should have
  // had.
  EXPECT_EQ(FromJSON<Expression>(R"({"args":[1]})").error().message(), "value of key \"args\" is not an object");
  // Compared by prefix only, so the rest of the parser's wording may vary.
  EXPECT_TRUE(FromJSON<Column>(R"({"name":"a"} x)").error().message().starts_with("invalid JSON: parse error"));
  EXPECT_TRUE(FromJSON<Column>("{\"name\":\"\xff\"}").error().message().starts_with("invalid JSON: "));
  EXPECT_EQ(FromJSON<Column>(R"({"cid":1e400})").error().message(), "invalid JSON: number overflow parsing '1e400'");
  // The number overflows while the text is parsed, so this error comes before the check that the
  // value is an object.
  EXPECT_EQ(FromJSON<SQLiteValue>("1e400").error().message(), "invalid JSON: number overflow parsing '1e400'");
}

TEST(RecordJSONTest, ExactlyOneValueNothingAfterANULByte) {
  using namespace std::string_literals;
  // The s suffix builds strings that keep what follows the NUL; from a plain literal they would
  // end there and the first case would be a valid "{}". The offset counts from 0, so the NUL after
  // the 20 bytes of the first object is at byte 20. It is refused between values and inside a
  // string alike.
  static const struct Case {
    std::string json;
    std::string error;
  } kCases[] = {
      {"{}\0"s, "invalid JSON: NUL byte at input byte 2"},
      {"{\"t\":\"text\",\"v\":\"a\"}\0{\"t\":\"integer\"} anything"s, "invalid JSON: NUL byte at input byte 20"},
      {"\0{}"s, "invalid JSON: NUL byte at input byte 0"},
      {"{\"t\":\"te\0xt\"}"s, "invalid JSON: NUL byte at input byte 8"},
      {"{} {}", "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
                "expected end of input"},
  };
  for (const auto& c : kCases) {
    const auto got = FromJSON<SQLiteValue>(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Nesting is bounded while the text is read, before anything deep is built:
// here the earlier member is never copied when the later key is inserted.
TEST(RecordJSONTest, DeepNestingIsRefusedWhileReading) {
  // Puts the arrays under a key the record does not know, so the depth counts even for a value
  // that would be skipped. The enclosing object is a level of its own: 2047 arrays make 2048
  // levels and pass, one more is refused.
  const auto nestedUnderX = [](int arrays) {
    return R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + R"(,"t":"text"})";
  };
  EXPECT_EQ(FromJSON<SQLiteValue>(nestedUnderX(40000)).error().message(), "JSON records nested too deeply");
  EXPECT_EQ(FromJSON<SQLiteValue>(nestedUnderX(2048)).error().message(), "JSON records nested too deeply");
  EXPECT_EQ(FromJSON<SQLiteValue>(nestedUnderX(2047)).value(), (SQLiteValue{"text", ""}));
  // The brackets are not closed and the value is not an object, but the depth is reported first.
  EXPECT_EQ(FromJSON<Column>(std::string(100000, '[')).error().message(), "JSON records nested too deeply");
}

TEST(RecordJSONTest, DeepExpressionTreesAreRefused) {
  std::string deep;
  // A round adds two levels, the object and its "args" array, so 5000 rounds reach 10000, well
  // past the 2048 that are accepted.
  for (int i = 0; i < 5000; ++i) deep += R"({"op":"is_null","args":[)";
  deep += R"({"op":"column"})";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  const auto got = FromJSON<Expression>(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "JSON records nested too deeply");
}

}  // namespace
}  // namespace protocol
