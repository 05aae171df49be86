// Quoting and names. A quoted identifier is one token that reads back as the
// name without its NUL bytes; a quoted literal is one token that reads back as
// the text; a physical name is the name itself or the "src_" form, never with
// the reserved prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_input.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/schema.h"

namespace {

// The content of the quoted token that is all of `quoted`, doubled quotes
// undone (and, in an E'...' literal, backslash escapes); fails unless the
// token spans the whole text.
std::string unquoted(std::string_view quoted, char quote, bool backslashEscapes) {
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == quote && quoted.back() == quote, "quotes enclose the token");
  std::string content;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (backslashEscapes && quoted[i] == '\\') {
      ++i;
    } else if (quoted[i] == quote) {
      FUZZ_CHECK(i + 2 < quoted.size() && quoted[i + 1] == quote, "a quote inside the token is doubled");
      ++i;
    }
    content += quoted[i];
  }
  return content;
}

std::string withoutNUL(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\0') out += c;
  }
  return out;
}

bool isHexDigits(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string schema = in.Text();
  const std::string name = in.Rest();

  const std::string identifier = pgstore::QuoteIdentifier(name);
  FUZZ_CHECK(unquoted(identifier, '"', false) == withoutNUL(name), "a quoted identifier reads back without NUL bytes");
  FUZZ_CHECK(pgstore::QuoteQualified(schema, name) == pgstore::QuoteIdentifier(schema) + "." + identifier,
             "a qualified name is two quoted identifiers joined by a dot");

  const std::string literal = pgstore::quoteLiteral(name);
  const bool escapeForm = literal.starts_with("E'");
  FUZZ_CHECK(escapeForm == (name.find('\\') != std::string::npos), "the escape form is used exactly for backslashes");
  FUZZ_CHECK(unquoted(escapeForm ? std::string_view(literal).substr(1) : literal, '\'', escapeForm) == name,
             "a quoted literal reads back as the text");

  const std::string physical = pgstore::physicalName(name);
  const bool kept = name.size() <= 63 && !name.starts_with(pgstore::kReservedPrefix);
  if (kept) {
    FUZZ_CHECK(physical == name, "a short ordinary name is its own physical name");
  } else {
    FUZZ_CHECK(physical.size() == 36 && physical.starts_with("src_") && isHexDigits(physical.substr(4)),
               "a long or reserved name becomes src_ and 32 hexadecimal digits");
  }
  FUZZ_CHECK(!physical.starts_with(pgstore::kReservedPrefix), "no physical name has the reserved prefix");
  return 0;
}
