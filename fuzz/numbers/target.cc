// The integer parsers against std::from_chars: a decimal text is accepted
// exactly when it is an optional sign and digits whose value fits the width,
// a hexadecimal one when it is digits of either case that fit 64 bits; the
// formatters read back.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "internal/platform/numbers.h"

namespace {

// One text goes to both integer parsers, and each check first works out the expected result in
// want, where empty stands for a refusal. allOf screens the characters beforehand, because
// from_chars stops at the first foreign one and still reports success for what came before. It is
// false for an empty text, so a lone sign is refused as well. A last step turns leading bytes of
// the text into a number and sends it through decimal text and back.
bool allOf(std::string_view text, std::string_view alphabet) {
  return !text.empty() && text.find_first_not_of(alphabet) == std::string_view::npos;
}

void checkDecimal(std::string_view text, int bits) {
  std::string_view digits = text;
  // Only one sign is dropped: "+-5" leaves "-5", which allOf then rejects.
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  std::optional<std::int64_t> want;
  if (allOf(digits, "0123456789")) {
    // from_chars reads a leading minus but not a plus, so only the plus is cut off.
    const std::string_view number = text.starts_with('+') ? text.substr(1) : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // For 16 bits this is 32767, and the lower bound below is -32767 - 1. With 64 bits the formula
    // itself would overflow, so that limit is given directly.
    const std::int64_t limit = bits == 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1;
    if (error == std::errc() && end == number.data() + number.size() && value <= limit && value >= -limit - 1) {
      want = value;
    }
  }
  const platform::Result<std::int64_t> got = platform::ParseInt(text, bits);
  FUZZ_CHECK(got.has_value() == want.has_value(), "ParseInt accepts exactly the decimal texts that fit");
  if (got) FUZZ_CHECK(*got == *want, "ParseInt reads the value from_chars reads");
}

void checkHex(std::string_view text) {
  std::optional<std::uint64_t> want;
  // Neither a sign nor a "0x" prefix gets through, since 'x' and '-' are outside the alphabet.
  if (allOf(text, "0123456789abcdefABCDEF")) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error == std::errc() && end == text.data() + text.size()) want = value;
  }
  const platform::Result<std::uint64_t> got = platform::ParseHexUint64(text);
  FUZZ_CHECK(got.has_value() == want.has_value(), "ParseHexUint64 accepts exactly the hexadecimal texts that fit");
  if (!got) return;
  FUZZ_CHECK(*got == *want, "ParseHexUint64 reads the value from_chars reads");
  // The number is compared, not the text, because the input may have had upper-case digits or
  // leading zeros.
  const platform::Result<std::uint64_t> back = platform::ParseHexUint64(platform::FormatHex(*got));
  FUZZ_CHECK(back.has_value() && *back == *got, "FormatHex reads back");
}

}  // namespace

// The first byte picks the width of ParseInt; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kBits[] = {16, 32, 64};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkDecimal(text, kBits[data[0] % 3]);
  checkHex(text);
  std::uint64_t bits = 0;
  // At most eight bytes are copied; a shorter text leaves the other bytes of bits zero.
  std::memcpy(&bits, text.data(), std::min(text.size(), sizeof bits));
  const auto value = static_cast<std::int64_t>(bits);
  const platform::Result<std::int64_t> decimal = platform::ParseInt(std::to_string(value));
  FUZZ_CHECK(decimal.has_value() && *decimal == value, "a 64-bit integer's decimal text reads back");
  return 0;
}
