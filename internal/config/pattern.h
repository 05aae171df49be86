// Fixed patterns of the configuration package, compiled once.
#pragma once

#include <string_view>

namespace re2 {
class RE2;
}

namespace config {

// `pattern` compiled by RE2; aborts the process if it does not compile, which
// can only be a programming error since every caller passes a constant. The
// object is never freed, so it outlives every other static.
const re2::RE2* compileFixedPattern(std::string_view pattern);

}  // namespace config
