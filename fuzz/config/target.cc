// The configuration validator: any record validates or is refused, and neither
// the refusal nor the printed record shows a password of the DSN. The two
// patterns match exactly the texts of their alphabets and lengths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "fuzz/support/fuzz_input.h"
#include "internal/config/config.h"
#include "internal/config/envfile.h"
#include "internal/platform/format.h"

namespace {

// Each input is used twice. First its raw bytes go to both pattern matchers, whose answers are
// compared with the plain loops below. Then the same bytes are decoded into a Config whose DSN
// carries kSecret as its password; it goes through Validate and Describe, and the texts they
// produce are searched for kSecret. Finding it there means a leak only if the input did not supply
// it, so inputs that could are dropped between the two halves.
constexpr std::string_view kSecret = "Zq9xWsecret";

// A DSN with kSecret as its password, in either form, and the rest from the input.
std::string dsnWithSecret(fuzz::FuzzInput& in) {
  const bool url = in.Bool();
  const std::string rest = in.Text();
  return url ? "postgresql://u:" + std::string(kSecret) + "@" + rest : "password=" + std::string(kSecret) + " " + rest;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSchemaName(std::string_view text) {
  // The empty test must come first, because text[0] is read in the same condition. "a_1" passes;
  // "_a", "1a" and "A" fail here on their first character.
  if (text.empty() || text.size() > 48 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '_')) return false;
  }
  return true;
}

bool isEnvKey(std::string_view text) {
  if (text.empty() || isDigit(text[0])) return false;
  for (char c : text) {
    if (!(isLetter(c) || isDigit(c) || c == '_')) return false;
  }
  return true;
}

void checkPatterns(std::string_view text) {
  FUZZ_CHECK(config::MatchesSchemaPattern(text) == isSchemaName(text), "schemaPattern matches exactly schema names");
  FUZZ_CHECK(config::MatchesEnvKeyPattern(text) == isEnvKey(text), "envKeyPattern matches exactly keys");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkPatterns(bytes);
  // A marker after the "@" or the password would be found as part of the host or another setting,
  // though no password leaked; with '%' it could also arrive encoded. The patterns are checked
  // earlier so that they still see such inputs.
  if (bytes.find(kSecret) != std::string_view::npos || bytes.find('%') != std::string_view::npos) return 0;
  fuzz::FuzzInput in(data, size);
  config::Config config;
  config.TargetDatabaseDSN = dsnWithSecret(in);
  config.TargetSchema = in.Choice({"qarn_backup", "Qarn", ""});
  // Going through int8_t makes negative limits common: the byte 0xFF becomes -1.
  config.TargetPGMaxConns = static_cast<std::int8_t>(in.Byte());
  config.TargetPGMinConns = static_cast<std::int8_t>(in.Byte());
  config.TargetPGConnectTimeout = config::Duration(static_cast<std::int64_t>(in.Uint64()));
  config.QARNPageSize = static_cast<std::int64_t>(in.Uint64());
  const platform::Result<void> valid = config.Validate();
  if (!valid) {
    FUZZ_CHECK(valid.error().message().find(kSecret) == std::string::npos,
               "Validate repeats the password: " + valid.error().message());
  }
  // Describe runs whatever Validate answered, so a refused configuration must print without the
  // password too.
  const platform::Formatted shown = config::Describe(config);
  FUZZ_CHECK(shown.plain.find(kSecret) == std::string::npos && shown.source.find(kSecret) == std::string::npos,
             "the printed record shows the password: " + shown.plain);
  return 0;
}
