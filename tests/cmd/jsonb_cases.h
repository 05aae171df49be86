// Documents with the text PostgreSQL gives them as jsonb, or the start of the
// reason JsonbText refuses them; shared by the tests without a server and the
// test that holds each case against the server.
#pragma once

#include <string>
#include <vector>

namespace cmdtest {

struct JsonbCase {
  std::string document;
  std::string text;     // ::jsonb::text, when the document is held as it is
  std::string refusal;  // else: how JsonbText's refusal begins
  bool serverHolds = false;  // refused, yet PostgreSQL takes it (and changes it)
};

inline std::vector<JsonbCase> JsonbCases() {
  const auto held = [](std::string document, std::string text) { return JsonbCase{document, text, "", true}; };
  const auto notJSON = [](std::string document) { return JsonbCase{document, "", "not JSON: ", false}; };
  return {
      // Separators and blanks.
      held(R"(["backup","schema:read"])", R"(["backup", "schema:read"])"),
      held(" \t\r\n[ 1 ,2\n] ", "[1, 2]"),
      held("{}", "{}"),
      held("[]", "[]"),
      held("{ }", "{}"),
      held("[[],{},[[]]]", "[[], {}, [[]]]"),
      held(R"({"a" : 1 , "b":[true,false,null]})", R"({"a": 1, "b": [true, false, null]})"),
      // Scalars at the top.
      held("1", "1"),
      held(R"("x")", R"("x")"),
      held(" true ", "true"),
      held("false", "false"),
      held("null", "null"),
      // Keys: shorter first, then bytewise (upper case before lower, UTF-8 after ASCII).
      held(R"({"b":1,"a":2,"aa":3,"B":4})", R"({"B": 4, "a": 2, "b": 1, "aa": 3})"),
      held("{\"\xc3\xa9\":1,\"z\":2,\"\":3}", "{\"\": 3, \"z\": 2, \"\xc3\xa9\": 1}"),
      held(R"({"a":{"c":[1,{"e":null,"d":true}],"b":"x"}})", R"({"a": {"b": "x", "c": [1, {"d": true, "e": null}]}})"),
      held(R"({"10":1,"9":2,"1":3})", R"({"1": 3, "9": 2, "10": 1})"),
      held("{\"\xc3\xa9\":1,\"ab\":2,\"~~\":3}", "{\"ab\": 2, \"~~\": 3, \"\xc3\xa9\": 1}"),
      held(R"({"\u0062":1,"a":2})", R"({"a": 2, "b": 1})"),
      // Strings: escapes decoded, then written again the way PostgreSQL writes them.
      held(R"("a\"b\\c\/d")", R"("a\"b\\c/d")"),
      held(R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"),
      held(R"("\u0001\u001F\u001b")", R"("\u0001\u001f\u001b")"),
      held(R"("\u00e9\u20AC")", "\"\xc3\xa9\xe2\x82\xac\""),
      held(R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""),
      held("\"\xc3\xa9 \xf0\x9f\x98\x80\"", "\"\xc3\xa9 \xf0\x9f\x98\x80\""),
      held(R"("\u007f<>&\u2028\u2029")", "\"\x7f<>&\xe2\x80\xa8\xe2\x80\xa9\""),
      held(R"({"\n\u0007":"\t"})", R"({"\n\u0007": "\t"})"),
      held(R"("\uFFFF\uDBFF\uDFFF")", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""),
      // Numbers as numeric writes them: no exponent, the input's scale kept.
      held("1.50", "1.50"),
      held("1e2", "100"),
      held("1E+2", "100"),
      held("1.0e-5", "0.000010"),
      held("-0", "0"),
      held("-0.0", "0.0"),
      held("0e5", "0"),
      held("0.000e2", "0.0"),
      held("-0.00e-2", "0.0000"),
      held("12.5e-1", "1.25"),
      held("1.5e3", "1500"),
      held("-1.5e-3", "-0.0015"),
      held("100e-2", "1.00"),
      held("1.23e1", "12.3"),
      held("5e0", "5"),
      held("5e-0", "5"),
      held("0.1", "0.1"),
      held("-12.340", "-12.340"),
      held("1e-3", "0.001"),
      held("123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"),
      held("9007199254740993", "9007199254740993"),
      held("-9223372036854775809", "-9223372036854775809"),
      held("1e100", "1" + std::string(100, '0')),
      held("1e-100", "0." + std::string(99, '0') + "1"),
      held("4.2E-0012", "0.0000000000042"),
      held("1e1000", "1" + std::string(1000, '0')),
      held("9.9e131071", "99" + std::string(131070, '0')),
      held("1e-16383", "0." + std::string(16382, '0') + "1"),
      held("-0e-16383", "0." + std::string(16383, '0')),
      held("[1.0,2.50,-3e1]", "[1.0, 2.50, -30]"),
      // What jsonb cannot hold as it is.
      {R"({"role":"admin","role":"guest"})", "", "jsonb drops duplicate key \"role\"", true},
      {R"({"a":1,"\u0061":2})", "", "jsonb drops duplicate key \"a\"", true},
      {R"([{"x":{"k":1,"j":0,"k":2}}])", "", "jsonb drops duplicate key \"k\"", true},
      {R"("\u0000")", "", "jsonb cannot hold the escape \\u0000", false},
      // numeric's limits: 131072 digits before the point, 16383 after it.
      {"1e131072", "", "number 1e131072 is beyond jsonb's numeric range", false},
      {"1e-16384", "", "number 1e-16384 is beyond jsonb's numeric range", false},
      {"0e-16384", "", "number 0e-16384 is beyond jsonb's numeric range", false},
      {"1.5e-16383", "", "number 1.5e-16383 is beyond jsonb's numeric range", false},
      notJSON(""),
      notJSON(" "),
      notJSON(R"({"a":1,})"),
      notJSON("[1,]"),
      notJSON("[1 2]"),
      notJSON("[1]]"),
      notJSON(R"({"a"})"),
      notJSON(R"({"a":1}x)"),
      notJSON("{1:2}"),
      notJSON("01"),
      notJSON("1."),
      notJSON(".5"),
      notJSON("+1"),
      notJSON("-"),
      notJSON("--1"),
      notJSON("1e"),
      notJSON("1e+"),
      notJSON("0x10"),
      notJSON("NaN"),
      notJSON("Infinity"),
      notJSON("tru"),
      notJSON("truex"),
      notJSON("nul"),
      notJSON("True"),
      notJSON("'a'"),
      notJSON(R"("a)"),
      notJSON(R"("\x")"),
      notJSON(R"("\u12")"),
      notJSON(R"("\ud800")"),
      notJSON(R"("\ud800\u0041")"),
      notJSON(R"("\udc00")"),
      notJSON("\"tab\there\""),
      notJSON("\"line\nbreak\""),
      notJSON("\xef\xbb\xbf[]"),
      notJSON("[1]\f"),
  };
}

}  // namespace cmdtest
