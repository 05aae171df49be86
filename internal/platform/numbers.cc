/*
 * Converts between integers or bytes and their decimal or hexadecimal text. The parsers accumulate
 * an unsigned value, remember overflow in a flag and judge the range only after all the text has
 * been checked, so malformed input is reported as a syntax error even when it is also too large.
 * Decimal parsing takes eight digits at a time where it can and finishes digit by digit.
 */
#include "internal/platform/numbers.h"

#include <array>
#include <bit>
#include <cstring>

#include "internal/platform/format.h"

namespace platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

Error syntaxError(std::string_view function, std::string_view text) {
  return Errorf("%s: parsing %q: invalid syntax", {function, text});
}

Error rangeError(std::string_view function, std::string_view text) {
  return Errorf("%s: parsing %q: value out of range", {function, text});
}

constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  // Bytes that are not hexadecimal digits keep -1, which callers test for.
  values.fill(-1);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = static_cast<std::int8_t>(10 + i);
  return values;
}();



// The value of the eight decimal digits at `p`, eight at a time; false when
// one of the bytes is not a digit.
bool eightDigits(const char* p, std::uint64_t& value) {
  // The arithmetic below relies on the first digit being in the lowest byte. Elsewhere the
  // caller's single-digit loop does all the work.
  if constexpr (std::endian::native != std::endian::little) return false;
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  // Each byte must have high half 3 both before and after adding 6: '9' (0x39) becomes 0x3F and
  // passes, while ':' (0x3A) becomes 0x40 and fails.
  if ((((x & 0xF0F0F0F0F0F0F0F0) | (((x + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4))) != 0x3333333333333333) {
    return false;
  }
  // Neighbouring digits are merged in three steps, since 2561 is 10 * 256 + 1 and the later
  // factors do the same with 100 and 10000: "12345678" becomes 12, 34, 56, 78, then 1234, 5678,
  // then 12345678.
  x = ((x & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  x = ((x & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  value = ((x & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
  return true;
}

}  // namespace

// The cast keeps bytes above 127 from becoming negative indexes where char is signed.
int HexDigitValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

void AppendHexDigits(std::string& out, std::uint64_t value, int digits) {
  // With value 0x1a and four digits the shifts are 12, 8, 4 and 0, giving "001a". More than 16
  // digits would shift past the width of the value, which is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  constexpr std::string_view kFunction = "parse integer";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(syntaxError(kFunction, text));
  // The negative side reaches one further: for 16 bits the limit is 32767, or 32768 after a minus
  // sign.
  const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::uint64_t chunk;
  // A block holding a non-digit is left unconsumed, so the loop below finds the bad byte and
  // reports it.
  while (digits.size() >= 8 && eightDigits(digits.data(), chunk)) {
    overflow |= __builtin_mul_overflow(magnitude, 100'000'000, &magnitude);
    overflow |= __builtin_add_overflow(magnitude, chunk, &magnitude);
    digits.remove_prefix(8);
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(syntaxError(kFunction, text));
    overflow |= __builtin_mul_overflow(magnitude, 10, &magnitude);
    overflow |= __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude);
  }
  if (overflow || magnitude > limit) return Fail(rangeError(kFunction, text));
  // Negating while unsigned keeps the lowest 64-bit value valid; its magnitude, 2^63, does not fit
  // the signed type.
  if (negative) return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Result<std::uint64_t> ParseHexUint64(std::string_view text) {
  constexpr std::string_view kFunction = "parse hexadecimal";
  if (text.empty()) return Fail(syntaxError(kFunction, text));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return Fail(syntaxError(kFunction, text));
    // Checked before the shift, which would push a non-zero top digit out. Leading zeros are
    // harmless, so more than 16 digits can still be accepted.
    if (value >> 60 != 0) overflow = true;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  if (overflow) return Fail(rangeError(kFunction, text));
  return value;
}

std::string FormatHex(std::uint64_t value) {
  char buffer[16];
  int length = 0;
  // The body runs at least once, so zero yields "0". Digits are produced lowest first and reversed
  // below.
  do {
    buffer[length++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string out;
  while (length > 0) out += buffer[--length];
  return out;
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  }
  return out;
}

}  // namespace platform
