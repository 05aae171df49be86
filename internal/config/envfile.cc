/*
 * Tests whether a text has the form of an environment key, using a pattern compiled on first use.
 */
#include "internal/config/envfile.h"

#include <re2/re2.h>

#include "internal/config/pattern.h"

namespace config {

const re2::RE2& envKeyPattern() {
  static const re2::RE2* const pattern = compileFixedPattern("^[A-Za-z_][A-Za-z0-9_]*$");
  return *pattern;
}

bool MatchesEnvKeyPattern(std::string_view text) { return re2::RE2::FullMatch(text, envKeyPattern()); }

}  // namespace config
