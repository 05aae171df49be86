/*
 * Pins the exact text that Quote, Sprintf and Errorf produce. Sprintf takes a format and a braced
 * list of arguments of mixed types, errors and protocol records among them; Errorf formats in the
 * same way and also keeps the argument of %w as the cause of the new error.
 */
#include "internal/platform/format.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/pgclient/value.h"
#include "internal/platform/text.h"
#include "internal/protocol/protocol.h"

namespace platform {
namespace {

TEST(QuoteTest, Cases) {
  static const struct Case {
    std::string text;
    std::string want;
  } kCases[] = {
      {"", R"("")"},
      {"BOOL", R"("BOOL")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3", R"("caf\xc3")"},
      {"\u0085", R"("\u0085")"},
      {"\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
      {"a\u00a0b\u200bc\u202e\u3000\ufeff", R"("a\u00a0b\u200bc\u202e\u3000\ufeff")"},
      {"\U000E0041\U0010FFFD\uFFFF", R"("\U000e0041\U0010fffd\uffff")"},
      {"\u00a1\u2027\u2030\uFFFD", "\"\u00a1\u2027\u2030\uFFFD\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Quote(c.text), c.want) << c.text;
}

TEST(SprintfTest, Verbs) {
  const Error cause("inner failure");
  const std::optional<Error> none;
  EXPECT_EQ(Sprintf("%s|%d|%q", {"a\"b", -42, "a\"b"}), R"(a"b|-42|"a\"b")");
  // The largest unsigned value must not pass through a signed type, which would print -1.
  EXPECT_EQ(Sprintf("%d %d", {std::uint64_t{18446744073709551615u}, std::int16_t{-3}}), "18446744073709551615 -3");
  // An empty optional error prints as <nil>.
  EXPECT_EQ(Sprintf("%v %v %w", {cause, none, cause}), "inner failure <nil> inner failure");
  // %#v adds the type and field names and quotes the strings; plain %v gives the bare values in
  // braces.
  EXPECT_EQ(Sprintf("%#v", {protocol::SQLiteValue{"real", "8000000000000000"}}),
            R"(protocol.SQLiteValue{Type:"real", Value:"8000000000000000"})");
  EXPECT_EQ(Sprintf("%v", {protocol::SQLiteValue{"real", "0"}}), "{real 0}");
  // For a pgclient::Value, %T names the type held inside, not the wrapper.
  EXPECT_EQ(Sprintf("%T %T %T %T", {pgclient::Value(std::int32_t{1}), pgclient::Value(1.5f),
                                    pgclient::Value(pgclient::Bytes{}), pgclient::Value(std::string())}),
            "int32 float32 bytes text");
  EXPECT_EQ(Sprintf("100%% %s", {"done"}), "100% done");
  // An argument too few leaves a marker in the text instead of failing.
  EXPECT_EQ(Sprintf("%s %s", {"one"}), "one %!s(MISSING)");
}

TEST(SprintfTest, BoolsAndCharsInTheirPlainForm) {
  EXPECT_EQ(Sprintf("%v %v %s %T", {true, false, true, false}), "true false true bool");
  EXPECT_EQ(Sprintf("%v%s %T", {'x', ';', 'x'}), "x; char");
  // Other integer types still print as numbers.
  EXPECT_EQ(Sprintf("%v %v", {static_cast<signed char>(65), static_cast<unsigned char>(66)}), "65 66");
}

TEST(ErrorfTest, WrapsTheCauseAndKeepsIt) {
  const Error cause("parse integer: parsing \"x\": invalid syntax");
  const Error error = Errorf("invalid SQLite value for %s.%s: %w", {"_params", "value", cause});
  EXPECT_EQ(error.message(), "invalid SQLite value for _params.value: parse integer: parsing \"x\": invalid syntax");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), cause.message());
  // The outer message is longer than the text asked for; the match is with the wrapped cause.
  EXPECT_TRUE(error.Is(cause.message()));
  EXPECT_EQ(Errorf("no cause %s", {"here"}).cause(), nullptr);
}

}  // namespace
}  // namespace platform
