/*
 * Makes the names that go into SQL and leaves their quoting to pgclient. Source names pass through
 * physicalName, which keeps or hashes them, while stageName joins a kind, the clock's seconds and
 * randomSuffix into a fresh name. controlledStageName recognises that same layout, so the two must
 * be changed together.
 */
#include "internal/pgstore/names.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/pgclient/identifier.h"
#include "internal/platform/numbers.h"
#include "internal/platform/random.h"
#include "internal/platform/sha256.h"

namespace pgstore {

std::atomic<std::uint64_t> suffixFallback{0};

namespace {

// PostgreSQL truncates identifiers beyond 63 bytes, which could make two long names the same.
constexpr std::size_t kMaxUnchangedName = 63;
constexpr std::size_t kHashedNameBytes = 16;

}  // namespace

std::string QuoteIdentifier(std::string_view value) { return pgclient::QuoteIdentifier(value); }

std::string QuoteQualified(std::string_view schema, std::string_view name) {
  return pgclient::QuoteQualified(schema, name);
}

std::string physicalName(std::string_view source) {
  if (source.size() <= kMaxUnchangedName && !source.starts_with(kReservedPrefix)) {
    return std::string(source);
  }
  const platform::Sha256Digest digest = platform::Sha256Of(source);
  return "src_" + platform::HexBytes(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                      kHashedNameBytes));
}

std::string stageName(std::string_view kind) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string suffix = randomSuffix();
  char digits[32];
  // Zeros pad to ten digits, the exact count controlledStageName demands.
  std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(seconds));
  std::string name(kStagePrefix);
  name.append(kind).append("_").append(digits).append("_").append(suffix);
  return name;
}

std::string randomSuffix() {
  std::array<std::uint8_t, 8> bytes{};
  if (platform::SecureRandom(bytes).has_value()) {
    return platform::HexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const auto nanoseconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Two calls that read the same clock value still differ, because each XORs in its own counter
  // value.
  const std::uint64_t counter = suffixFallback.fetch_add(1) + 1;
  char digits[17];
  // Padding to sixteen digits keeps the shape of the random suffix; the buffer's last byte is for
  // the NUL.
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(nanoseconds ^ counter));
  return digits;
}

const re2::RE2& controlledStageName() {
  // Built on first use and never destroyed, so that it outlives every user.
  static const re2::RE2& pattern = *[] {
    // The prefix goes in unescaped, so it must hold no regular expression metacharacters.
    auto* compiled = new re2::RE2("^" + std::string(kStagePrefix) + "(table|files|chunks)_([0-9]{10})_([0-9a-f]{16})$");
    if (!compiled->ok()) std::abort();
    return compiled;
  }();
  return pattern;
}

}  // namespace pgstore
