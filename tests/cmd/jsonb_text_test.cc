// PostgreSQL's jsonb text of a document, computed without a server: the key
// order, the separators, the escapes and numeric's form of numbers, and the
// documents that jsonb cannot hold as they are. The same cases are held
// against the server's own ::jsonb::text in jsonb_text_server_test.cc.

#include "cmd/qarn-stage/jsonb_text.h"

#include <gtest/gtest.h>

#include "tests/cmd/jsonb_cases.h"

namespace cmdtest {
namespace {

// One JsonbText serves all cases, refused ones among them, so anything left over from an earlier
// document would show in a later one.
TEST(JsonbText, WritesDocumentsAsPostgreSQLDoes) {
  qarnstage::JsonbText jsonb;
  for (const JsonbCase& c : JsonbCases()) {
    SCOPED_TRACE(c.document);
    auto text = jsonb.Of(c.document);
    if (c.refusal.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, c.text);
    } else {
      ASSERT_FALSE(text.has_value()) << *text;
      // The cases give only the start of a refusal, such as "not JSON: ". The next test checks
      // whole messages.
      EXPECT_TRUE(text.error().message().starts_with(c.refusal)) << text.error().message();
    }
  }
}

TEST(JsonbText, NamesWhyADocumentIsRefused) {
  // Offsets count bytes from 0: "[1, 2" is five bytes long, so the missing bracket is reported at
  // byte 5. A long number is cut after 40 characters, and a duplicate key is shown decoded and
  // then escaped again, so both spellings of the newline key read the same.
  const struct {
    std::string document;
    std::string message;
  } cases[] = {
      {R"({"role":"admin","role":"guest"})", R"(jsonb drops duplicate key "role")"},
      {R"([{"x":{"k\n":1,"k\u000a":2}}])", R"(jsonb drops duplicate key "k\n")"},
      {R"(["a\u0000b"])", R"(jsonb cannot hold the escape \u0000)"},
      {"12345678901234567890123456789012345678901234567890e131072",
       "number 1234567890123456789012345678901234567890... is beyond jsonb's numeric range"},
      {"", "not JSON: expected a value at byte 0"},
      {"[1, 2", "not JSON: expected \",\" or \"]\" at byte 5"},
      {R"({"a" 1})", "not JSON: expected \":\" at byte 5"},
      {R"({"a":1}x)", "not JSON: text after the value at byte 7"},
      {R"("\ud800x")", "not JSON: high surrogate without a low one at byte 7"},
  };
  qarnstage::JsonbText jsonb;
  for (const auto& c : cases) {
    auto text = jsonb.Of(c.document);
    ASSERT_FALSE(text.has_value()) << c.document;
    EXPECT_EQ(text.error().message(), c.message);
  }
}

TEST(JsonbText, NestsAsDeepAsTheDocumentGoes) {
  // At this depth, a call per nesting level could exhaust the stack. The brackets hold no commas
  // or colons, so the jsonb text equals the input.
  constexpr std::size_t kDepth = 200000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  qarnstage::JsonbText jsonb;
  auto text = jsonb.Of(deep);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, deep);
}

TEST(JsonbText, KeepsNothingOfTheDocumentBefore) {
  qarnstage::JsonbText jsonb;
  ASSERT_TRUE(jsonb.Of(R"({"long key":[1,2,{"x":"y"}],"k":true})").has_value());
  // This refusal comes in the middle of an object, after a member has been read. Neither that
  // member nor the nested values of the first document may appear in the third.
  ASSERT_FALSE(jsonb.Of(R"({"a":1,"a":2})").has_value());
  auto text = jsonb.Of(R"({"b":0,"a":"\u00e9"})");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"a\": \"\xc3\xa9\", \"b\": 0}");
}

}  // namespace
}  // namespace cmdtest
