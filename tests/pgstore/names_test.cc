/*
 * Checks the names used on the PostgreSQL side: quoting identifiers for SQL text, shortening or
 * replacing source names that cannot be used directly, and making staging names from a kind, the
 * current second and a random suffix. Staging names are read back through the pattern from
 * controlledStageName, so generator and recognizer have to agree. The last tests swap the
 * process-wide random source for a failing one to reach the clock and counter fallback, and must
 * put the old source back.
 */
#include "internal/pgstore/names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/platform/random.h"

namespace pgstore {
namespace {

// Quotes inside the name are doubled, NUL bytes are dropped and the whole is wrapped in quotes.
// For NUL, quote, NUL the one remaining quote becomes two, and the wrapping makes four. Other
// bytes, including dots and UTF-8 text, pass unchanged.
TEST(QuoteIdentifierTest, Cases) {
  static const struct Case {
    std::string input;
    std::string want;
  } kCases[] = {
      {"plain", "\"plain\""},
      {"MixedCase", "\"MixedCase\""},
      {"", "\"\""},
      {"a.b", "\"a.b\""},
      {"x\"; DROP SCHEMA public; --", "\"x\"\"; DROP SCHEMA public; --\""},
      {std::string("a\0b", 3), "\"ab\""},
      {std::string("\0\"\0", 3), "\"\"\"\""},
      {"\"\"", "\"\"\"\"\"\""},
      {"ünï cödé", "\"ünï cödé\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(QuoteIdentifier(c.input), c.want) << c.input;
}

// The three extra characters are the doubled inner quote and the two outer ones: 26 + 1 + 2 = 29.
TEST(QuoteIdentifierTest, InjectionExampleGrowsFrom26To29Characters) {
  const std::string input = "x\"; DROP SCHEMA public; --";
  ASSERT_EQ(input.size(), 26u);
  EXPECT_EQ(QuoteIdentifier(input).size(), 29u);
}

// The parts are quoted separately and then joined, so only the dot between them separates schema
// from name.
TEST(QuoteQualifiedTest, DotInsideANameStaysInOneIdentifier) {
  EXPECT_EQ(QuoteQualified("qarn_backup", "a.b"), "\"qarn_backup\".\"a.b\"");
  EXPECT_EQ(QuoteQualified("", ""), "\"\".\"\"");
  EXPECT_EQ(QuoteQualified("s\"", std::string("n\0", 2)), "\"s\"\"\".\"n\"");
}

// A name is kept if it fits in 63 bytes, PostgreSQL's usual identifier limit, and does not start
// with _zem_backup_. The limit counts bytes, not characters: 32 two-byte letters make 64 bytes and
// are replaced, while 31 of them make 62 and stay. The prefix test is case-sensitive and needs the
// final underscore.
TEST(PhysicalNameTest, Cases) {
  const std::string twoByteChars = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  static const struct Case {
    std::string source;
    bool unchanged;
  } kCases[] = {
      {"", true},
      {"qarn_space_rooms", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {twoByteChars, false},
      {twoByteChars.substr(0, 62), true},
      {"_zem_backup_x", false},
      {"_zem_backup_", false},
      {"_zem_backup", true},
      {"_ZEM_BACKUP_x", true},
      {"src_0123456789abcdef0123456789abcdef", true},
  };
  for (const Case& c : kCases) {
    const std::string name = physicalName(c.source);
    if (c.unchanged) {
      EXPECT_EQ(name, c.source);
    } else {
      // Four characters of src_ and 32 hex digits make 36, well within the limit.
      EXPECT_EQ(name.size(), 36u) << c.source;
      EXPECT_TRUE(name.starts_with("src_")) << name;
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 4), std::string::npos) << name;
    }
  }
}

// Pins the exact digest, because a changed hash would give the same source a different name from
// one build to the next.
TEST(PhysicalNameTest, SixtyFourLettersAHashToAFixedName) {
  EXPECT_EQ(physicalName(std::string(64, 'a')), "src_ffe054fe7ae0cb6dc65c3af9b61d5209");
  EXPECT_EQ(physicalName(std::string(64, 'a')), "src_ffe054fe7ae0cb6dc65c3af9b61d5209");
}

// The two runs of a share their first 63 bytes, so simply cutting names to the limit would make
// them collide.
TEST(PhysicalNameTest, DistinctLongNamesGetDistinctNames) {
  EXPECT_NE(physicalName(std::string(64, 'a')), physicalName(std::string(65, 'a')));
  EXPECT_NE(physicalName("_zem_backup_x"), physicalName("_zem_backup_y"));
}

// An empty string passes too, so callers check the length as well.
bool isLowerHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// The length is the 18-character prefix, the kind, an underscore, 10 digits of seconds, an
// underscore and 16 hex digits: 18 + 5 + 1 + 10 + 1 + 16 = 51 for table, and one more for chunks.
TEST(StageNameTest, ShapeOfEveryKind) {
  static const struct Case {
    const char* kind;
    std::size_t length;
  } kCases[] = {{"table", 51}, {"files", 51}, {"chunks", 52}};
  for (const Case& c : kCases) {
    // Clock readings before and after the call bracket the time in the name, so the check holds
    // even if the second changes in between.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string name = stageName(c.kind);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(name.size(), c.length) << name;
    std::string kind, seconds, suffix;
    ASSERT_TRUE(re2::RE2::FullMatch(name, controlledStageName(), &kind, &seconds, &suffix)) << name;
    EXPECT_EQ(kind, c.kind);
    EXPECT_GE(std::stoll(seconds), before);
    EXPECT_LE(std::stoll(seconds), after);
    EXPECT_EQ(suffix.size(), 16u);
  }
}

TEST(StageNameTest, NamesOfOneSecondShareAllButTheSuffix) {
  // Retried so that a tick of the clock between the two names cannot fail the test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string a = stageName("table");
    const std::string b = stageName("table");
    // The first 34 characters run through the last digit of the seconds, so a difference here
    // means the clock ticked and the pair proves nothing.
    if (a.substr(0, 34) != b.substr(0, 34)) continue;
    EXPECT_EQ(a.substr(0, 35), b.substr(0, 35));
    EXPECT_NE(a.substr(35), b.substr(35));
    return;
  }
  FAIL() << "the seconds field changed on every attempt";
}

TEST(ControlledStageNameTest, Patterns) {
  static const struct Case {
    const char* name;
    bool accepted;
  } kCases[] = {
      {"_zem_backup_stage_table_1700000000_0123456789abcdef", true},
      {"_zem_backup_stage_files_0000000000_ffffffffffffffff", true},
      {"_zem_backup_stage_chunks_9999999999_0000000000000000", true},
      {"_zem_backup_stage_index_1700000000_0123456789abcdef", false},
      {"_zem_backup_stage_table_170000000_0123456789abcdef", false},
      {"_zem_backup_stage_table_17000000000_0123456789abcdef", false},
      {"_zem_backup_stage_table_1700000000_0123456789ABCDEF", false},
      {"_zem_backup_stage_table_1700000000_0123456789abcde", false},
      {"_zem_backup_stage_table_1700000000_0123456789abcdef\n", false},
      {"x_zem_backup_stage_table_1700000000_0123456789abcdef", false},
  };
  ASSERT_TRUE(controlledStageName().ok());
  EXPECT_EQ(controlledStageName().NumberOfCapturingGroups(), 3);
  // PartialMatch would accept a match inside a longer string, so the pattern has to carry its own
  // anchors. That is what rejects the leading x and the trailing newline.
  for (const Case& c : kCases) EXPECT_EQ(re2::RE2::PartialMatch(c.name, controlledStageName()), c.accepted) << c.name;
}

TEST(RandomSuffixTest, SixteenLowerHexDigitsThatDiffer) {
  const std::string a = randomSuffix();
  const std::string b = randomSuffix();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_TRUE(isLowerHex(a)) << a;
  EXPECT_NE(a, b);
}

// Leaves the buffer untouched and reports an error, which drives randomSuffix into its fallback.
platform::Result<void> failingSource(std::span<std::uint8_t>) { return platform::Fail("no entropy"); }

TEST(RandomSuffixTest, FallsBackToClockAndCounterWhenTheSourceFails) {
  const platform::RandomSource previous = platform::SetRandomSourceForTesting(&failingSource);
  // Taken as a baseline because the counter is shared and other tests may already have raised it.
  const std::uint64_t before = suffixFallback.load();
  const std::string first = randomSuffix();
  const std::string second = randomSuffix();
  const std::string name = stageName("files");
  // Restored before the checks, so that later tests get real randomness again.
  platform::SetRandomSourceForTesting(previous);

  // Two direct suffixes and the one inside stageName make three fallbacks.
  EXPECT_EQ(suffixFallback.load(), before + 3);
  for (const std::string& suffix : {first, second}) {
    EXPECT_EQ(suffix.size(), 16u) << suffix;
    EXPECT_TRUE(isLowerHex(suffix)) << suffix;
  }
  EXPECT_NE(first, second);
  EXPECT_TRUE(re2::RE2::FullMatch(name, controlledStageName())) << name;
}

TEST(RandomSuffixTest, FallbackMixesTheNewCounterValueIntoTheClock) {
  const platform::RandomSource previous = platform::SetRandomSourceForTesting(&failingSource);
  const auto clockBefore = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  // The fallback mixes in the counter after raising it, hence the + 1. This holds only while
  // nothing else draws a fallback suffix in between.
  const std::uint64_t counter = suffixFallback.load() + 1;
  const std::string suffix = randomSuffix();
  platform::SetRandomSourceForTesting(previous);

  // XOR with the same number undoes itself: with a counter of 4 the suffix is clock ^ 4, and
  // applying ^ 4 again gives the clock back.
  const std::uint64_t clock = std::stoull(suffix, nullptr, 16) ^ counter;
  EXPECT_GE(clock, clockBefore);
  EXPECT_LT(clock - clockBefore, std::uint64_t{60'000'000'000}) << "within a minute of the clock";
}

}  // namespace
}  // namespace pgstore
