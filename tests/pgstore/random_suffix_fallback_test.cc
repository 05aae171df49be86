// The fallback suffix mixes the counter's new value into the clock, not the
// value it had before. The two differ in the low bits only, by as many bits
// as the old value ends in ones; with 18 of them the difference is half a
// millisecond of clock, far beyond the time one call takes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/pgstore/names.h"
#include "internal/platform/random.h"

namespace pgstore {
namespace {

platform::Result<void> failingSource(std::span<std::uint8_t>) { return platform::Fail("no entropy"); }

std::uint64_t clockNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(RandomSuffixFallbackTest, MixesInTheNewCounterValue) {
  constexpr std::uint64_t kLowOnes = (std::uint64_t{1} << 18) - 1;
  const platform::RandomSource previous = platform::SetRandomSourceForTesting(&failingSource);
  while ((suffixFallback.load() & kLowOnes) != kLowOnes) randomSuffix();
  const std::uint64_t newValue = suffixFallback.load() + 1;
  const std::uint64_t before = clockNanoseconds();
  const std::string suffix = randomSuffix();
  const std::uint64_t after = clockNanoseconds();
  platform::SetRandomSourceForTesting(previous);

  ASSERT_EQ(suffixFallback.load(), newValue);
  const std::uint64_t clock = std::stoull(suffix, nullptr, 16) ^ newValue;
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, after);
}

}  // namespace
}  // namespace pgstore
