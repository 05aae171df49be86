// The invariant checks of the fuzz targets. A broken invariant prints what was
// expected and aborts, which libFuzzer reports as a crash and the replay as a
// failed test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition, what)                                                          \
  do {                                                                                       \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, what);                     \
  } while (false)

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, std::string_view what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n  %.*s\n", file, line, condition,
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace fuzz
