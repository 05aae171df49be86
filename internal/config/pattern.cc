/*
 * Compiles a pattern with RE2 or ends the process, so callers can use the pointer unchecked.
 */
#include "internal/config/pattern.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace config {

const re2::RE2* compileFixedPattern(std::string_view pattern) {
  auto* compiled = new re2::RE2(pattern);
  if (!compiled->ok()) {
    // The precision bounds the print, since a string_view need not end in NUL.
    std::fprintf(stderr, "config: pattern %.*s does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), compiled->error().c_str());
    std::abort();
  }
  return compiled;
}

}  // namespace config
