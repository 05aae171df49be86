// Environment files: the form of their keys.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace config {

// "^[A-Za-z_][A-Za-z0-9_]*$": an ASCII letter or underscore, then ASCII
// letters, digits or underscores. Compiled once on first use; read-only and
// safe from any thread. Use it with RE2::FullMatch.
const re2::RE2& envKeyPattern();

// Whether the whole of `text` is a key by envKeyPattern; a trailing line break
// or blank is not part of a key.
bool MatchesEnvKeyPattern(std::string_view text);

}  // namespace config
