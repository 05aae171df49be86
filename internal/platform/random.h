// The operating system's cryptographically secure random source
// (getrandom(2)), with a seam through which tests make it fail.
#pragma once

#include <cstdint>
#include <span>

#include "internal/platform/error.h"

namespace platform {

using RandomSource = Result<void> (*)(std::span<std::uint8_t> out);

// Fills `out` from the current source. Safe for concurrent use.
Result<void> SecureRandom(std::span<std::uint8_t> out);

// Replaces the source used by SecureRandom and returns the previous one.
// For tests only; not to be called while other threads draw numbers.
RandomSource SetRandomSourceForTesting(RandomSource source);

}  // namespace platform
