#include "internal/platform/numbers.h"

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  constexpr std::string_view kFunction = "parse integer";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(syntaxError(kFunction, text));
  const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(syntaxError(kFunction, text));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow || magnitude > limit) return Fail(rangeError(kFunction, text));
  if (negative) return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Result<std::uint64_t> ParseHexUint64(std::string_view text) {
  constexpr std::string_view kFunction = "parse hexadecimal";
  if (text.empty()) return Fail(syntaxError(kFunction, text));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    const int digit = hexValue(c);
    if (digit < 0) return Fail(syntaxError(kFunction, text));
    if (value >> 60 != 0) overflow = true;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  if (overflow) return Fail(rangeError(kFunction, text));
  return value;
}

std::string FormatHex(std::uint64_t value) {
  char buffer[16];
  int length = 0;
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
