// Standard base64 (RFC 4648 alphabet, '=' padding). Decoding is strict:
// padding is required, carriage returns and line feeds are skipped, and any
// other character outside the alphabet is an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

// The number of bytes DecodeBase64 gives for `text`, or exactly its error.
// Allocates nothing.
Result<std::size_t> DecodedBase64Size(std::string_view text);

// Hands the bytes of `text`, which DecodedBase64Size accepted, to
// `sink(std::string_view)` in pieces, without a copy on the heap.
template <class Sink>
void DecodeCheckedBase64(std::string_view text, Sink&& sink);

namespace base64_internal {

inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::int8_t kNotInAlphabet = -1;

inline constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

Error illegalData(std::size_t offset);

// The one decoding loop: calls `quantum(group, bytes)` for every quantum of
// four symbols, with its 24 bits and the 1 to 3 bytes it holds, and returns
// the number of bytes or the error at the first bad symbol. The last quantum
// may end in one or two '='; the bits below its bytes need not be zero.
template <class Quantum>
Result<std::size_t> decode(std::string_view text, Quantum&& quantum) {
  std::size_t size = 0;
  std::uint32_t group = 0;
  int symbols = 0;
  int padding = 0;
  bool finished = false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Four symbols of the alphabet at the start of a quantum: all at once.
    while (symbols == 0 && !finished && i + 4 <= text.size()) {
      const std::int8_t a = kDecodeTable[bytes[i]], b = kDecodeTable[bytes[i + 1]];
      const std::int8_t c = kDecodeTable[bytes[i + 2]], d = kDecodeTable[bytes[i + 3]];
      if ((a | b | c | d) < 0) break;
      quantum(static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d), 3);
      size += 3;
      i += 4;
    }
    if (i == text.size()) break;
    const auto c = bytes[i];
    if (c == '\r' || c == '\n') continue;
    if (finished) return Fail(illegalData(i));
    const std::int8_t symbol = kDecodeTable[c];
    if (c == '=') {
      if (symbols < 2) return Fail(illegalData(i));
      ++padding;
    } else if (padding > 0 || symbol == kNotInAlphabet) {
      return Fail(illegalData(i));
    }
    group = (group << 6) | static_cast<std::uint32_t>(c == '=' ? 0 : symbol);
    if (++symbols < 4) continue;
    const int bytes = 3 - padding;
    quantum(group, bytes);
    size += static_cast<std::size_t>(bytes);
    finished = padding > 0;
    group = 0;
    symbols = 0;
  }
  if (symbols != 0) return Fail(illegalData(text.size()));
  return size;
}

}  // namespace base64_internal

template <class Sink>
void DecodeCheckedBase64(std::string_view text, Sink&& sink) {
  char buffer[3 * 256];
  std::size_t used = 0;
  (void)base64_internal::decode(text, [&](std::uint32_t group, int bytes) {
    if (used + 3 > sizeof buffer) {
      sink(std::string_view(buffer, used));
      used = 0;
    }
    buffer[used] = static_cast<char>(group >> 16);
    buffer[used + 1] = static_cast<char>((group >> 8) & 0xFF);
    buffer[used + 2] = static_cast<char>(group & 0xFF);
    used += static_cast<std::size_t>(bytes);
  });
  if (used > 0) sink(std::string_view(buffer, used));
}

}  // namespace platform
