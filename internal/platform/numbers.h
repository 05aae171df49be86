// Strict integer parsing and formatting: no blanks, no prefixes, range-checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

// Decimal: an optional '+' or '-', then one or more digits, nothing else. The
// value must fit a signed integer of `bits` bits (16, 32 or 64).
Result<std::int64_t> ParseInt(std::string_view text, int bits = 64);

// Hexadecimal digits of either case, no sign, no prefix; must fit 64 bits.
Result<std::uint64_t> ParseHexUint64(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// Appends the low `digits` hexadecimal digits of `value`, lower case, zero-padded.
void AppendHexDigits(std::string& out, std::uint64_t value, int digits);

// Lower-case hexadecimal without leading zeros ("0" for zero).
std::string FormatHex(std::uint64_t value);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string HexBytes(std::string_view bytes);

}  // namespace platform
