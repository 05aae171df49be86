/*
 * Checks how a SQLite value, a kind tag plus its text, is written as a small JSON object under the
 * keys t and v and read back. The encoder tests compare exact bytes, then decode them again; the
 * decoder tests turn a result into one string through describe, so that success and refusal are
 * compared the same way. The encoder is strict about UTF-8 while the decoder is lenient, and one
 * table holds the decoder to the same answers as the general record reader.
 */
#include "internal/pgstore/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/format.h"
#include "internal/protocol/json.h"

namespace pgstore {
namespace {

using protocol::SQLiteValue;

// Folds both outcomes into one string, so a table row can expect a value or an error without
// branching. The "error: " prefix keeps a refusal from being mistaken for a decoded value.
std::string describe(const platform::Result<SQLiteValue>& result) {
  if (!result) return "error: " + result.error().message();
  // The %#v form spells out the type and field names, as in protocol.SQLiteValue{Type:"text",
  // Value:""}, so a mismatch shows which field differs.
  return platform::Sprintf("%#v", {*result});
}

TEST(EncodeEnvelopeJSONTest, Escaping) {
  static const struct Case {
    SQLiteValue value;
    std::string json;
  } kCases[] = {
      {{"null", ""}, R"({"t":"null"})"},
      {{"text", ""}, R"({"t":"text"})"},
      {{"integer", "1000"}, R"({"t":"integer","v":"1000"})"},
      {{"text", "\"\\/"}, R"({"t":"text","v":"\"\\/"})"},
      {{"text", "\b\f\n\r\t"}, R"({"t":"text","v":"\b\f\n\r\t"})"},
      {{"text", std::string("\x00\x01\x0b\x1f", 4)}, R"({"t":"text","v":"\u0000\u0001\u000b\u001f"})"},
      {{"text", "<>&"}, R"({"t":"text","v":"\u003c\u003e\u0026"})"},
      {{"text", "\u2028\u2029"}, R"({"t":"text","v":"\u2028\u2029"})"},
      {{"text", "\x7f"}, "{\"t\":\"text\",\"v\":\"\x7f\"}"},
      {{"text", "\u0085\u00e9\u20ac\U0001F600\uFFFD"}, "{\"t\":\"text\",\"v\":\"\u0085\u00e9\u20ac\U0001F600\uFFFD\"}"},
      {{"text", "a'b c"}, R"({"t":"text","v":"a'b c"})"},
  };
  for (const auto& c : kCases) {
    const auto json = encodeEnvelopeJSON(c.value);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(json.has_value()) << json.error().message();
    EXPECT_EQ(*json, c.json);
    // The round trip shows that dropping v loses nothing: {"t":"null"} reads back with an empty
    // value.
    EXPECT_EQ(decodeEnvelopeJSON(*json).value(), c.value) << "reads back";
  }
}

// The encoder refuses malformed bytes instead of replacing them, since a replacement could not be
// read back as the original. The rows cover a byte that cannot start a character, a sequence cut
// short after \xc3, and three sequences that are well shaped but decode to forbidden code points;
// \xf4\x90\x80\x80, for one, would be U+110000. The message tells whether the tag or the text was
// at fault.
TEST(EncodeEnvelopeJSONTest, RefusesTextThatIsNotValidUTF8) {
  static const struct Case {
    SQLiteValue value;
    const char* error;
  } kCases[] = {
      {{"text", "\xff"}, "value text is not valid UTF-8"},
      {{"text", "ok\xc3"}, "value text is not valid UTF-8"},
      {{"text", "\xc0\xaf"}, "value text is not valid UTF-8"},        // overlong
      {{"text", "\xed\xb0\x80"}, "value text is not valid UTF-8"},    // surrogate
      {{"text", "\xf4\x90\x80\x80"}, "value text is not valid UTF-8"},// beyond U+10FFFF
      {{"te\x80xt", ""}, "value kind tag is not valid UTF-8"},
  };
  for (const auto& c : kCases) {
    const auto json = encodeEnvelopeJSON(c.value);
    ASSERT_FALSE(json.has_value()) << *json;
    EXPECT_EQ(json.error().message(), c.error);
  }
}

TEST(DecodeEnvelopeJSONTest, AcceptedTexts) {
  static const struct Case {
    std::string json;
    SQLiteValue want;
  } kCases[] = {
      {R"({"t":"text","v":"a"})", {"text", "a"}},
      {" \t\r\n{ \"t\" : \"text\" , \"v\" : \"a\" } \n", {"text", "a"}},
      {R"({"T":"text","V":"a","extra":1})", {"text", "a"}},
      {R"({"v":"a","t":"text"})", {"text", "a"}},
      {R"({"t":"integer","t":"real"})", {"real", ""}},
      {R"({"t":"integer","T":"real"})", {"real", ""}},
      {R"({"T":"real","t":"integer"})", {"integer", ""}},
      {R"({"t":"text","v":null})", {"text", ""}},
      {R"({"t":null})", {"", ""}},
      {R"({"t":"text","v":"a","v":null})", {"text", "a"}},
      {R"({})", {"", ""}},
      {"null", {"", ""}},
      {" null ", {"", ""}},
      {R"({"tt":"x","vv":[1,{"a":[true,false,null,-1.5e+3]}],"":{}})", {"", ""}},
      {R"({"\u0074":"\u0062lob","\u0056":"AA=="})", {"blob", "AA=="}},
      {R"({"t":"text","v":"\"\\\/\b\f\n\r\t"})", {"text", "\"\\/\b\f\n\r\t"}},
      {R"({"t":"text","v":"\u00e9\u20AC\ud83d\ude00"})", {"text", "\u00e9\u20ac\U0001F600"}},
      {R"({"t":"text","v":"\ud83d"})", {"text", "\uFFFD"}},
      {R"({"t":"text","v":"\ude00x"})", {"text", "\uFFFDx"}},
      {R"({"t":"text","v":"\ud83d\ud83d\ude00"})", {"text", "\uFFFD\U0001F600"}},
      {R"({"t":"text","v":"\ud83d\u0041"})", {"text", "\uFFFDA"}},
      {"{\"t\":\"text\",\"v\":\"caf\xe9!\"}", {"text", "caf\uFFFD!"}},
      {"{\"t\":\"text\",\"v\":\"\xe2\x82\"}", {"text", "\uFFFD\uFFFD"}},
      {"{\"t\":\"text\",\"v\":\"\x7f\u2028\"}", {"text", "\x7f\u2028"}},
      {"{\"t\":\"text\",\"x\":\"\xff\"}", {"text", ""}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(describe(decodeEnvelopeJSON(c.json)), platform::Sprintf("%#v", {c.want})) << c.json;
  }
}

// Positions count bytes from 0 and point at the offending byte: in nullx the x is byte 4. Text
// that merely stops early has no such byte, so its message carries no position. Syntax errors win
// over type errors: {"t":1,"v":} is refused for the brace at byte 11, not for the number under t,
// so a type mismatch must not end the scan early.
TEST(DecodeEnvelopeJSONTest, RefusedTexts) {
  static const struct Case {
    std::string json;
    std::string error;
  } kCases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"t":"text")", "unexpected end of JSON input"},
      {R"({"t":"te)", "unexpected end of JSON input"},
      {R"({"t":"text"} x)", "invalid character \"x\" after top-level value at input byte 13"},
      {R"({"t":"text"}{})", "invalid character \"{\" after top-level value at input byte 12"},
      {R"(nullx)", "invalid character \"x\" after top-level value at input byte 4"},
      {R"({"t":"text",})", "invalid character \"}\" looking for beginning of object key string at input byte 12"},
      {R"({t:"text"})", "invalid character \"t\" looking for beginning of object key string at input byte 1"},
      {R"({'t':"text"})", "invalid character \"'\" looking for beginning of object key string at input byte 1"},
      {R"({"t" "text"})", "invalid character \"\\\"\" after object key at input byte 5"},
      {R"({"t":"text" "v":"a"})", "invalid character \"\\\"\" after object key:value pair at input byte 12"},
      {R"({"t":"a\x"})", "invalid character \"x\" in string escape code at input byte 8"},
      {R"({"t":"\u12"})", "invalid character \"\\\"\" in \\u hexadecimal character escape at input byte 10"},
      {R"({"t":"\u12G4"})", "invalid character \"G\" in \\u hexadecimal character escape at input byte 10"},
      {"{\"t\":\"a\tb\"}", "invalid character \"\\t\" in string literal at input byte 7"},
      {R"({"x":[1,]})", "invalid character \"]\" looking for beginning of value at input byte 8"},
      {R"({"x":[1 2]})", "invalid character \"2\" after array element at input byte 8"},
      {R"({"x":01})", "invalid character \"1\" after object key:value pair at input byte 6"},
      {R"({"x":1.})", "invalid character \"}\" in numeric literal at input byte 7"},
      {R"({"x":-})", "invalid character \"}\" in numeric literal at input byte 6"},
      {R"({"x":tru})", "invalid character \"}\" in literal at input byte 8"},
      {R"({"x":{"a" 1}})", "invalid character \"1\" after object key at input byte 10"},
      {R"({"t":1})", "value of key \"t\" is not a string"},
      {R"({"V":true})", "value of key \"V\" is not a string"},
      {R"({"t":["text"]})", "value of key \"t\" is not a string"},
      {R"({"t":1,"v":})", "invalid character \"}\" looking for beginning of value at input byte 11"},
      {R"("text")", "JSON value is not an object"},
      {R"([])", "JSON value is not an object"},
      {R"(1)", "JSON value is not an object"},
      {R"(true)", "JSON value is not an object"},
      {R"([} )", "invalid character \"}\" looking for beginning of value at input byte 1"},
  };
  for (const auto& c : kCases) EXPECT_EQ(describe(decodeEnvelopeJSON(c.json)), "error: " + c.error) << c.json;
}

// The envelope and the record reader read one record by one rule: of repeated
// keys the later wins, and a null leaves the field as an earlier key set it.
TEST(DecodeEnvelopeJSONTest, RepeatedKeysReadAsTheRecordReaderReadsThem) {
  static const struct Case {
    std::string json;
    SQLiteValue want;
  } kCases[] = {
      {R"({"t":"integer","v":"5","v":null})", {"integer", "5"}},
      {R"({"t":"integer","v":"5","v":"6"})", {"integer", "6"}},
      {R"({"t":null,"t":"text","t":null})", {"text", ""}},
      {R"({"v":null,"t":"blob","v":"AA=="})", {"blob", "AA=="}},
  };
  for (const Case& c : kCases) {
    // The wanted value converts to a successful result here, so both sides pass through describe.
    // Checking the two readers separately against it shows which one drifted.
    EXPECT_EQ(describe(decodeEnvelopeJSON(c.json)), describe(c.want)) << "envelope: " << c.json;
    EXPECT_EQ(describe(protocol::FromJSON<SQLiteValue>(c.json)), describe(c.want)) << "record: " << c.json;
  }
}

// A reader that called itself for each bracket would need 200000 nested frames and could exhaust
// the stack, which would crash the test program rather than fail one check.
TEST(DecodeEnvelopeJSONTest, DeepNestingIsSkippedWithoutRecursion) {
  // The t key comes after the nested arrays, so the decoder has to find the exact end of the
  // skipped value and carry on from there.
  const std::string deep = "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"t\":\"text\"}";
  EXPECT_EQ(describe(decodeEnvelopeJSON(deep)), "protocol.SQLiteValue{Type:\"text\", Value:\"\"}");
}

}  // namespace
}  // namespace pgstore
