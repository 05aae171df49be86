# Results throughout the library are std::expected (C++23). GCC 12 and newer
# have it; Debian's clang 14 with GCC 12's standard library does not. Refuse
# such a compiler here, with one line, rather than with pages of errors.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#include <expected>
std::expected<int, int> half(int n) {
  if (n % 2 != 0) return std::unexpected(n);
  return n / 2;
}
int main() { return half(4).value_or(1) == 2 ? 0 : 1; }
]] QARN_PGSTORE_HAS_STD_EXPECTED)
if(NOT QARN_PGSTORE_HAS_STD_EXPECTED)
  message(FATAL_ERROR
    "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}) cannot compile "
    "std::expected in C++23; qarn_pgstore needs a compiler that can, such as GCC 12 or newer. "
    "After changing the compiler, configure into a new build folder.")
endif()
